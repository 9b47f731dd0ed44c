#include "client/transport_error.h"

#include <cerrno>

#include "client/error_phrases.h"
#include "common/text.h"

namespace halvo {
namespace {

struct ErrnoPhrase {
  long number;
  std::string_view phrase;
};

// Linux numbers, the BSD wording that every platform's tools use for them.
constexpr ErrnoPhrase kErrnoPhrases[] = {
    {ECONNREFUSED, "connection refused"},
    {ECONNRESET, phrase::kConnectionReset},
    {EPIPE, phrase::kBrokenPipe},
    {EHOSTUNREACH, phrase::kNoRouteToHost},
    {ENETUNREACH, phrase::kNetworkUnreachable},
    {ETIMEDOUT, phrase::kConnectionTimedOut},
    {ECONNABORTED, phrase::kConnectionAborted},
    {EHOSTDOWN, "host is down"},
    {ENETDOWN, "network is down"},
    {ENETRESET, "network dropped connection on reset"},
    {EADDRNOTAVAIL, "cannot assign requested address"},
    {EADDRINUSE, "address already in use"},
    {EAFNOSUPPORT, "address family not supported by protocol"},
    {EACCES, "permission denied"},
    {EPERM, "operation not permitted"},
    {EINVAL, "invalid argument"},
    {ENOBUFS, "no buffer space available"},
    {ENOMEM, "cannot allocate memory"},
    {EMFILE, "too many open files"},
    {ENFILE, "too many open files in system"},
    {EPROTO, "protocol error"},
};

std::string reason(const TransferFailure& f) {
  const auto phrase = socketErrorPhrase(f.osErrno);
  if (!phrase.empty()) return std::string(phrase);
  if (f.osErrno != 0) return "errno " + std::to_string(f.osErrno);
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

std::string_view socketErrorPhrase(long osErrno) {
  for (const auto& e : kErrnoPhrases) {
    if (e.number == osErrno) return e.phrase;
  }
  return {};
}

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
      if (!socketErrorPhrase(f.osErrno).empty()) return "read tcp " + peer(f) + ": " + reason(f);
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
      const auto phrase = socketErrorPhrase(f.osErrno);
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
      return ErrorKind::Other;
    default:
      break;
  }
  switch (f.osErrno) {
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ETIMEDOUT:
      return ErrorKind::Unreachable;
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:
      return ErrorKind::ResetDuringRestart;
    default:
      return ErrorKind::Other;
  }
}

Error requestError(std::string_view method, std::string_view url, std::string_view cause,
                   ErrorKind kind) {
  std::string label = toLower(method);
  if (!label.empty() && label[0] >= 'a' && label[0] <= 'z') label[0] = char(label[0] - 32);
  return Error{label + " \"" + std::string(url) + "\": " + std::string(cause), kind};
}

}  // namespace halvo
