#include "client/request_url.h"

#include <algorithm>
#include <string_view>

#include "common/text.h"

namespace halvo {
namespace {

std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, which, &raw, flags) != CURLUE_OK || raw == nullptr) return {};
  CurlString owned(raw);
  return std::string(raw);
}

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isSchemeChar(char c) {
  return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where the part after the host begins: past "scheme:" and "//authority" when present.
size_t afterAuthority(std::string_view ref) {
  size_t at = 0;
  const auto colon = ref.find(':');
  if (colon != std::string_view::npos && colon > 0 && isAlpha(ref[0]) &&
      std::all_of(ref.begin(), ref.begin() + colon, isSchemeChar)) {
    at = colon + 1;
  }
  if (ref.substr(at, 2) != "//") return at;
  return std::min(ref.find_first_of("/?#", at + 2), ref.size());
}

// libcurl's own encoding (CURLU_URLENCODE) writes a space in the query as "+", which only
// form decoders read back as a space; "%20" is a space to every server. Spaces in the host
// are left for libcurl to refuse.
std::string encodeSpaces(std::string_view ref) {
  const auto from = afterAuthority(ref);
  std::string out(ref.substr(0, from));
  for (char c : ref.substr(from)) {
    if (c == ' ')
      out += "%20";
    else
      out += c;
  }
  return out;
}

// Reads ref into out's handle (relative to the address it holds, if any); fills in the rest.
Result<RequestUrl> setUrl(RequestUrl out, const std::string& ref) {
  if (!out.handle) return Error{"parse \"" + ref + "\": out of memory", ErrorKind::LocalFailure};
  // CURLU_URLENCODE also encodes the bytes above 0x7F and leaves "%" alone.
  const auto rc =
      curl_url_set(out.handle.get(), CURLUPART_URL, encodeSpaces(ref).c_str(), CURLU_URLENCODE);
  if (rc != CURLUE_OK)
    return Error{"parse \"" + ref + "\": " + toLower(curl_url_strerror(rc)), ErrorKind::BadInput};
  out.scheme = toLower(part(out.handle.get(), CURLUPART_SCHEME));
  out.host = toLower(part(out.handle.get(), CURLUPART_HOST));
  out.port =
      std::strtol(part(out.handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str(), nullptr, 10);
  return out;
}

}  // namespace

Result<RequestUrl> parseRequestUrl(const std::string& url) {
  RequestUrl out;
  out.text = url;
  out.handle.reset(curl_url());
  return setUrl(std::move(out), url);
}

Result<RequestUrl> resolveReference(const RequestUrl& base, const std::string& reference) {
  RequestUrl out;
  out.handle.reset(curl_url_dup(base.handle.get()));
  auto resolved = setUrl(std::move(out), reference);
  if (resolved) resolved->text = part(resolved->handle.get(), CURLUPART_URL);
  return resolved;
}

std::string originOf(const RequestUrl& url) {
  return url.scheme + "://" + url.host + ":" + std::to_string(url.port);
}

std::string redactedUrl(const RequestUrl& url) {
  if (part(url.handle.get(), CURLUPART_PASSWORD).empty()) return url.text;
  CurlUrl copy(curl_url_dup(url.handle.get()));
  if (!copy || curl_url_set(copy.get(), CURLUPART_PASSWORD, "***", 0) != CURLUE_OK) return {};
  return part(copy.get(), CURLUPART_URL);
}

}  // namespace halvo
