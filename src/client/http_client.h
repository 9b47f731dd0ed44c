#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace halvo {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  size_t readLimit = 2 * 1024 * 1024;  // the rest of a longer body is never read
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// A libcurl client with one overall time limit per request. Safe for concurrent use: every
// request runs on a fresh easy handle.
class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  std::chrono::milliseconds timeout() const { return timeout_; }
  Result<HttpResponse> send(const HttpRequest& request) const;

 private:
  std::chrono::milliseconds timeout_;
};

// Call once before any thread starts.
void initHttpGlobals();

}  // namespace halvo
