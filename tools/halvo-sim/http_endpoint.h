#pragma once

#include <httplib.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/json.h"
#include "common/result.h"
#include "request_record.h"

namespace halvo::sim {

// What a handler leaves for the record line and for the moment its answer has been written.
// httplib runs the handler and writes the answer on the same thread, so this is per thread.
struct ExchangeNotes {
  json extra = json::object();        // merged into the record line
  bool recorded = false;              // the line was written already (the connection was reset)
  std::function<void()> afterAnswer;  // runs once the answer has gone out
};
ExchangeNotes& exchangeNotes();

struct EndpointIdentity {
  std::string server;  // "controller" or "cloud"
  std::string name;
  std::string ip;
  int port = 0;
};

// One HTTP server on one address and port that can be stopped and started again (a controller
// that restarts closes its port for a while). Every answered request goes to the record.
class HttpEndpoint {
 public:
  using Routes = std::function<void(httplib::Server&)>;

  // workers: requests served at once; more wait their turn.
  HttpEndpoint(EndpointIdentity id, RequestRecord& record, Routes routes, size_t maxPayload,
               size_t workers);
  ~HttpEndpoint();
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  // Binds and serves. The error names the address and the reason.
  Status start();
  // Closes the port and waits for the server thread. Never call it from a handler.
  void stop();
  // Closes the port at once; requests already accepted still get their answers. Safe in a
  // handler.
  void closePort();

  const EndpointIdentity& identity() const { return id_; }

  // Writes the request's record line before the answer goes out, so a client that has its
  // answer finds the line already written.
  void recordAnswer(const httplib::Request& req, const httplib::Response& res);
  // Writes the request's record line now, for exchanges that end without an answer.
  void recordNow(const httplib::Request& req, const std::string& outcome);

 private:
  json recordLine(const httplib::Request& req) const;
  void configure(httplib::Server& server);

  EndpointIdentity id_;
  RequestRecord& record_;
  Routes routes_;
  size_t maxPayload_;
  size_t workers_;
  std::mutex mu_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

// Ends the TCP connection that carries req with a reset (RST), whatever is in flight.
// False when the connection is not found.
bool resetConnection(const httplib::Request& req);

// The raw query text of the request target, without the "?".
std::string queryOf(const httplib::Request& req);

// Sets a compact JSON body.
void setJson(httplib::Response& res, int status, const json& body);

}  // namespace halvo::sim
