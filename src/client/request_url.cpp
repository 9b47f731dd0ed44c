#include "client/request_url.h"

#include "common/text.h"

namespace halvo {
namespace {

std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, which, &raw, flags) != CURLUE_OK || raw == nullptr) return {};
  CurlString owned(raw);
  return std::string(raw);
}

}  // namespace

Result<RequestUrl> parseRequestUrl(const std::string& url) {
  RequestUrl out;
  out.text = url;
  out.handle.reset(curl_url());
  if (!out.handle) return Error{"parse \"" + url + "\": out of memory"};
  const auto rc = curl_url_set(out.handle.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return Error{"parse \"" + url + "\": " + toLower(curl_url_strerror(rc))};
  out.scheme = toLower(part(out.handle.get(), CURLUPART_SCHEME));
  out.host = toLower(part(out.handle.get(), CURLUPART_HOST));
  out.port =
      std::strtol(part(out.handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str(), nullptr, 10);
  return out;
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
