#include "client/transport_error.h"

#include <cerrno>

#include "client/error_phrases.h"
#include "common/errno_text.h"
#include "common/text.h"

namespace halvo {
namespace {

// The classifiers search for these phrases in the texts that the table gives.
static_assert(knownErrnoPhrase(ECONNRESET) == phrase::kConnectionReset);
static_assert(knownErrnoPhrase(EPIPE) == phrase::kBrokenPipe);
static_assert(knownErrnoPhrase(EHOSTUNREACH) == phrase::kNoRouteToHost);
static_assert(knownErrnoPhrase(ENETUNREACH) == phrase::kNetworkUnreachable);
static_assert(knownErrnoPhrase(ETIMEDOUT) == phrase::kConnectionTimedOut);
static_assert(knownErrnoPhrase(ECONNABORTED) == phrase::kConnectionAborted);

std::string reason(const TransferFailure& f) {
  if (f.osErrno != 0) return errnoPhrase(f.osErrno);
  if (!f.detail.empty()) return toLower(f.detail);
  return toLower(curl_easy_strerror(f.code));
}

std::string peer(const TransferFailure& f) {
  return f.host + ":" + std::to_string(f.port);
}

std::string timeoutCause(const TransferFailure& f) {
  // The overall limit runs out at the deadline and the connect limit at its own time; a
  // timeout before either is the system's (the kernel giving up on a connect).
  if (f.deadlineHit) {
    const char* phase = !f.connected      ? "while connecting"
                        : !f.headReceived ? "while awaiting the response"
                                          : "while reading the body";
    const auto ms = f.limit.count();
    const auto limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
    return std::string(phrase::kRequestDeadline) + " (request limit of " + limit + " ran out " +
           phase + ")";
  }
  const std::string step = f.connected ? "read tcp " + peer(f) : "dial tcp " + peer(f);
  if (f.stepTimerHit) return step + ": " + std::string(phrase::kStepTimeout);
  return step + (f.connected ? ": " : ": connect: ") + reason(f);
}

}  // namespace

std::string transferCause(const TransferFailure& f) {
  switch (f.code) {
    case CURLE_OPERATION_TIMEDOUT:
      return timeoutCause(f);
    case CURLE_COULDNT_CONNECT:
      return "dial tcp " + peer(f) + ": connect: " + reason(f);
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dial tcp: lookup " + f.host + ": no such host";
    case CURLE_SEND_ERROR:
      return "write tcp " + peer(f) + ": " + reason(f);
    case CURLE_RECV_ERROR:
      return "read tcp " + peer(f) + ": " + reason(f);
    case CURLE_GOT_NOTHING:
      if (!knownErrnoPhrase(f.osErrno).empty()) return "read tcp " + peer(f) + ": " + reason(f);
      return "server closed the connection without a response (EOF)";
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF (the body ended before its declared length)";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return "tls: " + (f.detail.empty() ? toLower(curl_easy_strerror(f.code)) : toLower(f.detail));
    case CURLE_TOO_MANY_REDIRECTS:
      return "stopped after too many redirects";
    case CURLE_OUT_OF_MEMORY:
      return "out of memory";
    default: {
      std::string text = f.detail.empty() ? std::string(curl_easy_strerror(f.code)) : f.detail;
      const auto phrase = knownErrnoPhrase(f.osErrno);
      if (!phrase.empty()) text += ": " + std::string(phrase);
      return toLower(text);
    }
  }
}

ErrorKind transferKind(const TransferFailure& f) {
  if (f.code == CURLE_OPERATION_TIMEDOUT) return ErrorKind::Unreachable;
  switch (f.code) {
    // Their texts name no socket error.
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_PARTIAL_FILE:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_OUT_OF_MEMORY:
      return ErrorKind::TransferFailed;
    default:
      break;
  }
  switch (f.osErrno) {
    // Nothing listens there (a controller restarting or gone): as unreachable as no route.
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ETIMEDOUT:
      return ErrorKind::Unreachable;
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:
      return ErrorKind::ResetDuringRestart;
    default:
      return ErrorKind::TransferFailed;
  }
}

bool noAnswer(const Error& error) {
  return error.kind == ErrorKind::Unreachable || error.kind == ErrorKind::ResetDuringRestart;
}

Error requestError(std::string_view method, std::string_view url, std::string_view cause,
                   ErrorKind kind) {
  std::string label = toLower(method);
  if (!label.empty() && label[0] >= 'a' && label[0] <= 'z') label[0] = char(label[0] - 32);
  return Error{label + " \"" + std::string(url) + "\": " + std::string(cause), kind};
}

TransferFailure failureOf(CURL* handle, CURLcode code) {
  TransferFailure f;
  f.code = code;
  curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &f.osErrno);
  curl_off_t connectTime = 0;
  curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connectTime);
  f.connected = connectTime > 0;
  return f;
}

}  // namespace halvo
