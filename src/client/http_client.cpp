#include "client/http_client.h"

#include <curl/curl.h>

#include <cstdio>
#include <mutex>

#include "client/curl_handles.h"
#include "client/headers.h"
#include "client/request_url.h"
#include "client/transport_error.h"
#include "common/text.h"

namespace halvo {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Large buffers keep big transfers to few system calls and callbacks.
constexpr long kReceiveBuffer = 256 * 1024;
constexpr long kSendBuffer = 256 * 1024;
// A redirect's own body is thrown away; past this much the connection is dropped instead.
constexpr size_t kRedirectBodyLimit = 1024 * 1024;

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// How a redirect changes the method: the three older codes make a form post a fetch, the two
// newer ones repeat the request as it was.
bool redirectDropsBody(long status, const std::string& method) {
  if (status == 303) return method != "GET" && method != "HEAD";
  if (status == 301 || status == 302) return method == "POST";
  return false;
}

std::string_view trimAscii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// One exchange on one connection; filled in by libcurl's callbacks.
struct Hop {
  CURL* h = nullptr;
  ResponseSink* sink = nullptr;
  const std::string* method = nullptr;
  bool followBodyDropping = true;
  bool followRedirects = true;
  int64_t length = -1;
  bool chunked = false;
  std::string location;  // as the header gave it
  long status = 0;
  bool headDone = false;  // the final response's head went to the sink
  bool redirect = false;
  bool stopped = false;  // the sink ended the transfer
  size_t discarded = 0;
};

// End of one response head. Interim (1xx) heads are skipped; a redirect is kept for the
// caller to follow; anything else is the final response.
bool finishHead(Hop& hop) {
  long code = 0;
  curl_easy_getinfo(hop.h, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) return true;
  hop.status = code;
  if (hop.followRedirects && isRedirect(code) && !hop.location.empty() &&
      (hop.followBodyDropping || !redirectDropsBody(code, *hop.method))) {
    hop.redirect = true;
    return true;
  }
  hop.headDone = true;
  if (!hop.sink->head(code, hop.chunked ? -1 : hop.length)) {
    hop.stopped = true;
    return false;
  }
  return true;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (hop.headDone || hop.redirect) return n;  // trailers
  if (line.starts_with("HTTP/")) {
    hop.length = -1;
    hop.chunked = false;
    hop.location.clear();
    return n;
  }
  if (trimAscii(line).empty()) return finishHead(hop) ? n : 0;
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const auto name = trimAscii(line.substr(0, colon));
  const auto value = trimAscii(line.substr(colon + 1));
  if (equalFold(name, "content-length")) {
    int64_t v = 0;
    bool digits = !value.empty();
    for (char c : value) {
      if (c < '0' || c > '9' || v > (INT64_MAX - 9) / 10) {
        digits = false;
        break;
      }
      v = v * 10 + (c - '0');
    }
    hop.length = digits ? v : -1;
  } else if (equalFold(name, "transfer-encoding")) {
    hop.chunked = !equalFold(value, "identity");
  } else if (equalFold(name, "location")) {
    hop.location = value;
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const size_t n = size * count;
  if (hop.redirect) {
    hop.discarded += n;
    return hop.discarded <= kRedirectBodyLimit ? n : 0;
  }
  if (!hop.headDone) return n;
  if (!hop.sink->data(std::string_view(data, n))) {
    hop.stopped = true;
    return 0;
  }
  return n;
}

size_t onRead(char* buf, size_t size, size_t count, void* user) {
  return static_cast<BodySource*>(user)->read(buf, size * count);
}

int onSeek(void* user, curl_off_t offset, int origin) {
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  static_cast<BodySource*>(user)->rewind();
  return CURL_SEEKFUNC_OK;
}

// What one hop sends: the request as it stands after the redirects so far.
struct HopRequest {
  std::string method;
  const RequestUrl* url = nullptr;
  curl_slist* headers = nullptr;
  std::string_view body;
  BodySource* source = nullptr;
  ProxyUse proxy = ProxyUse::system;
  long timeoutMs = 0;
  long connectTimeoutMs = 0;
  bool followBodyDropping = true;
  bool followRedirects = true;
  // The schemes this hop may use: any for the first, for a redirect those the first allows.
  const char* protocols = "http,https";
  const char* redirectProtocols = "http,https";
  const std::string* caFile = nullptr;
};

void configure(CURL* h, const HopRequest& r, Hop& hop, char* errorBuffer) {
  curl_easy_setopt(h, CURLOPT_CURLU, r.url->handle.get());
  // Redirects are followed hop by hop, each hop a new transfer: the limit for redirects is
  // this hop's own protocol limit, and libcurl's redirect limit is set alike for good measure.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, r.protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, r.redirectProtocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (r.caFile != nullptr && !r.caFile->empty())
    curl_easy_setopt(h, CURLOPT_CAINFO, r.caFile->c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // A proxy's answer to CONNECT is not the server's response head.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // An empty proxy overrides the environment's proxy variables.
  if (r.proxy == ProxyUse::never) curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, r.timeoutMs);
  if (r.connectTimeoutMs > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, r.connectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kSendBuffer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, r.headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
  if (r.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (r.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    return;
  }
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  if (r.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  if (r.source != nullptr) {
    r.source->rewind();
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, r.source);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &onSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, r.source);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.source->size()));
  } else {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.empty() ? "" : r.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  }
}

TransferFailure describeFailure(CURL* h, CURLcode code, const Hop& hop, const RequestUrl& url,
                                bool deadlineHit, milliseconds limit, const char* errorBuffer) {
  TransferFailure f = failureOf(h, code);
  f.headReceived = hop.headDone;
  f.deadlineHit = deadlineHit;
  f.limit = limit;
  char* ip = nullptr;
  curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
  long port = 0;
  curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port);
  const bool known = ip != nullptr && *ip != '\0' && port != 0;
  f.host = known ? std::string(ip) : url.host;
  f.port = known ? port : url.port;
  f.detail = errorBuffer;
  return f;
}

CurlSlist buildHeaders(const HttpHeaders& headers, bool sameOrigin, bool bodyDropped) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    const auto key = canonicalHeaderKey(name);
    if (!sameOrigin && isOriginBoundHeader(key)) continue;
    if (bodyDropped && equalFold(key, "content-type")) continue;
    // "Name;" is libcurl's way to send a header with an empty value.
    const auto line = isBlankHeaderValue(value) ? key + ";" : key + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // An embedded controller may never answer "100 Continue"; send the body at once.
  list = curl_slist_append(list, "Expect:");
  return CurlSlist(list);
}

// What one exchange ended with, read from the handle before it goes away.
struct HopOutcome {
  long status = 0;
  int64_t declaredLength = -1;
  bool headDone = false;
  bool redirect = false;
  std::string location;                    // the Location header as it was given
  std::optional<TransferFailure> failure;  // none when the transfer ended well or by the sink
};

HopOutcome performHop(const HopRequest& r, ResponseSink& sink, Clock::time_point deadline,
                      milliseconds limit) {
  HopOutcome out;
  CurlEasy easy(curl_easy_init());
  if (!easy) {
    out.failure = TransferFailure{};
    out.failure->code = CURLE_OUT_OF_MEMORY;
    return out;
  }
  Hop hop;
  hop.h = easy.get();
  hop.sink = &sink;
  hop.method = &r.method;
  hop.followBodyDropping = r.followBodyDropping;
  hop.followRedirects = r.followRedirects;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  configure(easy.get(), r, hop, errorBuffer);
  const auto start = Clock::now();
  const CURLcode code = curl_easy_perform(easy.get());
  const auto took = Clock::now() - start;

  out.status = hop.status;
  out.declaredLength = hop.chunked ? -1 : hop.length;
  out.headDone = hop.headDone;
  out.redirect = hop.redirect;
  out.location = std::move(hop.location);
  if (hop.redirect) return out;
  if (code == CURLE_OK || hop.stopped) return out;
  const bool deadlineHit = Clock::now() >= deadline - milliseconds(1);
  out.failure = describeFailure(easy.get(), code, hop, *r.url, deadlineHit, limit, errorBuffer);
  out.failure->stepTimerHit =
      !deadlineHit && r.connectTimeoutMs > 0 && took >= milliseconds(r.connectTimeoutMs - 1);
  return out;
}

std::string deadlineCause(const RequestUrl& url, milliseconds limit) {
  TransferFailure f;
  f.limit = limit;
  f.code = CURLE_OPERATION_TIMEDOUT;
  f.deadlineHit = true;
  f.host = url.host;
  f.port = url.port;
  return transferCause(f);
}

class CollectSink : public ResponseSink {
 public:
  explicit CollectSink(size_t limit) : limit_(limit) {}
  bool head(long, int64_t) override { return limit_ > 0; }
  bool data(std::string_view bytes) override {
    body_.append(bytes.substr(0, limit_ - body_.size()));
    return body_.size() < limit_;
  }
  std::string take() { return std::move(body_); }

 private:
  size_t limit_;
  std::string body_;
};

}  // namespace

void initHttpGlobals() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isOriginBoundHeader(std::string_view name) {
  return equalFold(name, "X-Admin-Token") || equalFold(name, "X-Api-Key") ||
         equalFold(name, "Authorization") || equalFold(name, "Cookie");
}

HttpClient::HttpClient(std::chrono::milliseconds timeout)
    : HttpClient(HttpClientOptions{timeout, {}, 10}) {}

HttpClient::HttpClient(HttpClientOptions options) : options_(options) {
  initHttpGlobals();
}

Result<HttpStreamed> HttpClient::stream(const HttpRequest& request, ResponseSink& sink) const {
  const auto deadline = Clock::now() + options_.timeout;
  auto parsed = parseRequestUrl(request.url);
  if (!parsed) return parsed.failure();
  RequestUrl url = std::move(*parsed);
  for (const auto& [name, value] : request.headers) {
    if (!isValidHeaderValue(value)) {
      return requestError(request.method, redactedUrl(url),
                          "invalid header field value for \"" + canonicalHeaderKey(name) + "\"",
                          ErrorKind::BadInput);
    }
  }
  const std::string origin = originOf(url);
  const std::string first = redactedUrl(url);
  HopRequest r{request.method, &url, nullptr, request.body, request.source, request.proxy, 0, 0};
  r.followBodyDropping = options_.followBodyDroppingRedirects;
  r.followRedirects = request.followRedirects;
  r.caFile = &options_.caFile;
  // What was asked for over https is never sent on in clear text.
  r.redirectProtocols = url.scheme == "https" ? "https" : "http,https";
  bool bodyDropped = false;
  for (int hops = 0;; ++hops) {
    const auto where = redactedUrl(url);
    if (url.scheme != "http" && url.scheme != "https")
      return requestError(r.method, where, "unsupported protocol scheme \"" + url.scheme + "\"",
                          ErrorKind::BadInput);
    const auto remaining = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0)
      return requestError(r.method, where, deadlineCause(url, options_.timeout),
                          ErrorKind::Unreachable);
    auto headers = buildHeaders(request.headers, originOf(url) == origin, bodyDropped);
    r.url = &url;
    r.headers = headers.get();
    r.timeoutMs = static_cast<long>(remaining.count());
    const auto connectLimit =
        request.connectTimeout.count() > 0 ? request.connectTimeout : options_.connectTimeout;
    r.connectTimeoutMs = connectLimit.count() > 0 && connectLimit < remaining
                             ? static_cast<long>(connectLimit.count())
                             : 0;
    if (hops > 0) r.protocols = r.redirectProtocols;
    auto out = performHop(r, sink, deadline, options_.timeout);

    if (out.redirect) {
      if (hops >= options_.maxRedirects)
        return requestError(r.method, where,
                            "stopped after " + std::to_string(options_.maxRedirects) + " redirects",
                            ErrorKind::TransferFailed);
      // Resolved here rather than by libcurl, which writes spaces in a query as "+".
      auto next = resolveReference(url, out.location);
      if (!next)
        return requestError(r.method, where, "bad redirect: " + next.error(), ErrorKind::BadAnswer);
      if (redirectDropsBody(out.status, r.method)) {
        r.method = "GET";
        r.body = {};
        r.source = nullptr;
        bodyDropped = true;
      }
      url = std::move(*next);
      continue;
    }
    if (!out.failure) {
      HttpStreamed done{out.status, out.declaredLength, std::nullopt, {}};
      if (isRedirect(out.status) && !out.location.empty()) {
        auto target = resolveReference(url, out.location);
        done.redirectTo = target ? redactedUrl(*target) : out.location;
      }
      return done;
    }
    // Only the protocol limit of a redirect hop refuses a scheme that the check above let by.
    if (hops > 0 && out.failure->code == CURLE_UNSUPPORTED_PROTOCOL)
      return requestError(request.method, first,
                          "refused the redirect to " + where +
                              ": a request made over https is not sent on over " + url.scheme,
                          ErrorKind::TransferFailed);
    auto error =
        requestError(r.method, where, transferCause(*out.failure), transferKind(*out.failure));
    if (out.headDone) return HttpStreamed{out.status, out.declaredLength, std::move(error)};
    return error;
  }
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, size_t readLimit) const {
  CollectSink sink(readLimit);
  auto streamed = stream(request, sink);
  if (!streamed) return streamed.failure();
  return HttpResponse{streamed->status, sink.take(), std::move(streamed->bodyError),
                      std::move(streamed->redirectTo)};
}

}  // namespace halvo
