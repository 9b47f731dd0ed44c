#pragma once

#include <string>

#include "client/curl_handles.h"
#include "common/result.h"

namespace halvo {

// A request address checked by libcurl's own parser, so what is checked is what is used.
struct RequestUrl {
  CurlUrl handle;
  std::string text;    // as given
  std::string scheme;  // lower-case
  std::string host;    // lower-case
  long port = 0;       // explicit or the scheme's default
};

// Fails with `parse "URL": reason` when the text is not an absolute URL.
Result<RequestUrl> parseRequestUrl(const std::string& url);

// scheme://host:port, the unit that secret headers are bound to.
std::string originOf(const RequestUrl& url);

// The address for error texts: a password in it is replaced by "***".
std::string redactedUrl(const RequestUrl& url);

}  // namespace halvo
