#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"

namespace halvo {

// What is known about a transfer that libcurl ended with an error.
struct TransferFailure {
  CURLcode code = CURLE_OK;
  long osErrno = 0;
  bool connected = false;              // the TCP connection was made
  bool headReceived = false;           // the response head arrived
  bool deadlineHit = false;            // the request's overall limit has run out
  bool stepTimerHit = false;           // the connect limit we armed has run out
  std::chrono::milliseconds limit{0};  // that limit, for the text
  std::string host;                    // the address connected to, else the URL's host
  long port = 0;
  std::string detail;  // libcurl's error buffer
};

// What a handle says of its failed transfer: the code, the system's error, whether it
// connected. The caller adds what only it knows (limits, the head, the host).
TransferFailure failureOf(CURL* handle, CURLcode code);

// The cause part of a transport error: the failed step and the reason.
std::string transferCause(const TransferFailure& failure);
// Unreachable for a timeout, a refused connection or a missing route, ResetDuringRestart for a
// reset or broken connection, TransferFailed for the rest; whoever the peer is.
ErrorKind transferKind(const TransferFailure& failure);

// The peer gave no answer at all: its connection timed out, was refused, found no route, or was
// cut before a response head arrived. Any other failure comes after an answer or is local.
bool noAnswer(const Error& error);

// `Get "URL": cause`: the method with only its first letter upper-case.
Error requestError(std::string_view method, std::string_view url, std::string_view cause,
                   ErrorKind kind);

}  // namespace halvo
