#pragma once

#include <string>

#include "client/curl_handles.h"
#include "common/result.h"

namespace halvo {

// A request address checked by libcurl's own parser, so what is checked is what is used.
struct RequestUrl {
  CurlUrl handle;
  std::string text;    // as given; for a redirect target, the absolute address
  std::string scheme;  // lower-case
  std::string host;    // lower-case
  long port = 0;       // explicit or the scheme's default
};

// Fails with `parse "URL": reason` when the text is not an absolute URL. Spaces after the
// host and bytes above 0x7F go out percent-encoded; escapes already in the text stay as
// they are.
Result<RequestUrl> parseRequestUrl(const std::string& url);

// A redirect's Location (absolute or relative) read against the address that answered
// with it, under the same rules; fails with `parse "LOCATION": reason`.
Result<RequestUrl> resolveReference(const RequestUrl& base, const std::string& reference);

// scheme://host:port, the unit that secret headers are bound to.
std::string originOf(const RequestUrl& url);

// The address for error texts: a password in it is replaced by "***".
std::string redactedUrl(const RequestUrl& url);

}  // namespace halvo
