#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace halvo {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Reports (done, total) byte counts of a transfer; total is -1 when unknown.
using ProgressFn = std::function<void(int64_t done, int64_t total)>;

// A request body that the client pulls while it sends, with a length known up front.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual int64_t size() const = 0;
  // Copies up to n bytes into buf; 0 at the end of the body.
  virtual size_t read(char* buf, size_t n) = 0;
  // Back to the first byte, for a redirect that sends the body again.
  virtual void rewind() = 0;
};

// Whether a request may go through the proxy the system names (libcurl reads http_proxy,
// https_proxy, all_proxy and no_proxy from the environment) or must go direct.
enum class ProxyUse {
  // The maker's web services: the operator's proxy settings for the web apply.
  system,
  // Controllers live on the local network and their requests carry the admin code, so they
  // never go through a proxy the operator set for the web.
  never,
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Names go out in canonical form; an empty or blank value is sent as an empty header.
  HttpHeaders headers;
  std::string body;                   // sent as is when source is null and the method is not GET
  BodySource* source = nullptr;       // streamed with an exact Content-Length, never chunked
  ProxyUse proxy = ProxyUse::system;  // holds for every redirect hop too
  // Limit on each hop's connect step; zero leaves it to the client's options.
  std::chrono::milliseconds connectTimeout{0};
  // False: a redirect is not followed but is the final response, its target in redirectTo.
  bool followRedirects = true;
};

// Receives the final response of a request (redirects already followed, but for those the
// options leave unfollowed): the head once, then the body in pieces as they arrive.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // declaredLength is -1 when the response declares none. False ends the transfer quietly.
  virtual bool head(long status, int64_t declaredLength) = 0;
  // False ends the transfer quietly: the rest of the body is never read.
  virtual bool data(std::string_view bytes) = 0;
};

// The final response after streaming. A transport failure after the head arrived does not
// fail the request: it is kept in bodyError and the caller decides.
struct HttpStreamed {
  long status = 0;
  int64_t declaredLength = -1;
  std::optional<Error> bodyError;
  // An unfollowed redirect's target, absolute (or as the header gave it when unreadable).
  std::string redirectTo{};
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::optional<Error> bodyError;
  std::string redirectTo{};
};

struct HttpClientOptions {
  // Overall limit per request: connecting, sending, waiting, reading the body, redirects.
  std::chrono::milliseconds timeout{50'000};
  // Limit on the connect step alone; zero leaves it to the overall limit.
  std::chrono::milliseconds connectTimeout{0};
  int maxRedirects = 10;
  // False: a redirect that would turn the request into a GET without its body (301 or 302 to
  // a POST, 303 to anything but GET or HEAD) is not followed; it is the final response.
  bool followBodyDroppingRedirects = true;
  // CA certificates to trust in place of the system's; empty: the system's.
  std::string caFile{};
};

// The HTTP/1.1 client behind every controller and cloud request. Safe for concurrent use:
// each request runs on its own libcurl handle and nothing is shared between requests.
// Redirects are followed here, not by libcurl, so that secret headers stay with their origin.
// A request made over https follows redirects over https only.
class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout);
  explicit HttpClient(HttpClientOptions options);

  std::chrono::milliseconds timeout() const { return options_.timeout; }

  // Errors read `Get "URL": cause` (method with only its first letter upper-case).
  Result<HttpStreamed> stream(const HttpRequest& request, ResponseSink& sink) const;
  // Reads at most readLimit bytes of the body; the rest is never read.
  Result<HttpResponse> send(const HttpRequest& request, size_t readLimit) const;

 private:
  HttpClientOptions options_;
};

// Secret headers: sent only to the origin (scheme, host, port) the request was made to.
bool isOriginBoundHeader(std::string_view name);

// Prepares libcurl once per process; safe to call again. Call before any thread starts.
void initHttpGlobals();

}  // namespace halvo
