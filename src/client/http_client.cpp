#include "client/http_client.h"

#include <curl/curl.h>

#include <memory>

namespace halvo {
namespace {

struct Body {
  std::string data;
  size_t limit = 0;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  const size_t room = body->limit - body->data.size();
  body->data.append(data, std::min(n, room));
  return n <= room ? n : 0;
}

std::string methodName(const std::string& method) {
  if (method.empty()) return method;
  std::string out = method;
  for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(out[i]));
  return out;
}

}  // namespace

void initHttpGlobals() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return Error{methodName(request.method) + " \"" + request.url + "\": out of memory"};
  Body body{{}, request.readLimit};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers)
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerOwner(headers,
                                                                          &curl_slist_free_all);
  curl_easy_setopt(h.get(), CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
  if (request.method != "GET") {
    curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  }
  const auto code = curl_easy_perform(h.get());
  const bool cut = code == CURLE_WRITE_ERROR && body.data.size() == body.limit;
  if (code != CURLE_OK && !cut)
    return Error{methodName(request.method) + " \"" + request.url +
                 "\": " + curl_easy_strerror(code)};
  HttpResponse response;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(body.data);
  return response;
}

}  // namespace halvo
