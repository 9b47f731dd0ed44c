#include "http_endpoint.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/fd.h"
#include "common/socket.h"

namespace halvo::sim {
namespace {

constexpr size_t kRecordBodyLimit = 64 * 1024;

std::string endpointText(const EndpointIdentity& id) {
  return id.ip + ":" + std::to_string(id.port);
}

// httplib's bind reports only true or false; a bind of our own finds the reason.
Status probeBind(const EndpointIdentity& id) {
  UniqueFd fd = openSocket(AF_INET, SOCK_STREAM);
  if (!fd.valid())
    return Error{std::string("cannot open a socket: ") + std::strerror(errno),
                 ErrorKind::LocalFailure};
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(id.port));
  ::inet_pton(AF_INET, id.ip.c_str(), &addr.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return {};
  const int err = errno;
  std::string reason;
  switch (err) {
    case EADDRNOTAVAIL:
      reason = "the address is on no interface here (add it first; see --addresses)";
      break;
    case EADDRINUSE:
      reason = "address already in use";
      break;
    case EACCES:
      reason = "permission denied (ports below 1024 need root or CAP_NET_BIND_SERVICE)";
      break;
    default:
      reason = std::strerror(err);
  }
  return Error{"cannot listen on " + endpointText(id) + ": " + reason, ErrorKind::LocalFailure};
}

std::string addressText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return buf;
}

bool isConnection(int fd, const httplib::Request& req) {
  sockaddr_in local{}, peer{};
  socklen_t ll = sizeof local, lp = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      local.sin_family != AF_INET)
    return false;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &lp) != 0) return false;
  return ntohs(local.sin_port) == req.local_port && ntohs(peer.sin_port) == req.remote_port &&
         addressText(local) == req.local_addr && addressText(peer) == req.remote_addr;
}

json headersJson(const httplib::Headers& headers) {
  json out = json::object();
  for (const auto& [name, value] : headers) {
    // httplib files the connection's addresses among the headers; they never were on the wire.
    if (name == "LOCAL_ADDR" || name == "LOCAL_PORT" || name == "REMOTE_ADDR" ||
        name == "REMOTE_PORT")
      continue;
    std::string shown = value;
    if (isSecretHeader(name) && !value.empty()) shown = "<redacted>";
    auto it = out.find(name);
    if (it == out.end()) {
      out[name] = shown;
    } else {
      *it = it->get<std::string>() + ", " + shown;
    }
  }
  return out;
}

}  // namespace

ExchangeNotes& exchangeNotes() {
  thread_local ExchangeNotes notes;
  return notes;
}

HttpEndpoint::HttpEndpoint(EndpointIdentity id, RequestRecord& record, Routes routes,
                           size_t maxPayload, size_t workers)
    : id_(std::move(id)),
      record_(record),
      routes_(std::move(routes)),
      maxPayload_(maxPayload),
      workers_(workers) {}

HttpEndpoint::~HttpEndpoint() {
  stop();
}

void HttpEndpoint::configure(httplib::Server& server) {
  // Only SO_REUSEADDR: httplib's default adds SO_REUSEPORT, which would let a second copy of
  // the simulator share the port silently.
  server.set_socket_options([](socket_t sock) {
    int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  });
  // httplib's default pool is sized for one server per machine, not hundreds.
  server.new_task_queue = [n = workers_] { return new httplib::ThreadPool(n); };
  // One request per connection: no idle connection keeps a worker, so a restart is prompt.
  server.set_keep_alive_max_count(1);
  server.set_read_timeout(10, 0);
  server.set_write_timeout(30, 0);
  server.set_payload_max_length(maxPayload_);
  server.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    exchangeNotes() = ExchangeNotes{};
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty() || res.has_header("Content-Length"))
          return httplib::Server::HandlerResponse::Unhandled;
        const char* text = res.status == 404   ? "not found"
                           : res.status == 413 ? "request too large"
                                               : "bad request";
        setJson(res, res.status, {{"ok", false}, {"error", text}});
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        setJson(res, 500, {{"ok", false}, {"error", "internal error"}});
      });
  // httplib calls the logger after the answer has been written.
  server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    ExchangeNotes notes = std::move(exchangeNotes());
    exchangeNotes() = ExchangeNotes{};
    if (!notes.recorded) {
      json line = recordLine(req);
      line["status"] = res.status;
      line.update(notes.extra);
      record_.write(std::move(line));
    }
    if (notes.afterAnswer) notes.afterAnswer();
  });
}

Status HttpEndpoint::start() {
  std::lock_guard lock(mu_);
  if (server_) return {};
  if (auto st = probeBind(id_); !st) return st;
  auto server = std::make_unique<httplib::Server>();
  configure(*server);
  routes_(*server);
  if (!server->bind_to_port(id_.ip, id_.port))
    return Error{"cannot listen on " + endpointText(id_), ErrorKind::LocalFailure};
  server_ = std::move(server);
  thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
  // stop() before the loop runs would be lost; wait until it does.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!server_->is_running() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void HttpEndpoint::stop() {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    server = std::move(server_);
    thread = std::move(thread_);
  }
  if (!server) return;
  server->stop();
  if (thread.joinable()) thread.join();
}

void HttpEndpoint::closePort() {
  std::lock_guard lock(mu_);
  if (server_) server_->stop();
}

json HttpEndpoint::recordLine(const httplib::Request& req) const {
  json line = {
      {"server", id_.server},
      {"name", id_.name},
      {"address", endpointText(id_)},
      {"peer", req.remote_addr + ":" + std::to_string(req.remote_port)},
      {"method", req.method},
      {"path", req.path},
      {"query", queryOf(req)},
      {"headers", headersJson(req.headers)},
      {"body_bytes", req.body.size()},
  };
  if (!req.body.empty() && req.body.size() <= kRecordBodyLimit) line["body"] = req.body;
  return line;
}

void HttpEndpoint::recordAnswer(const httplib::Request& req, const httplib::Response& res) {
  auto& notes = exchangeNotes();
  if (notes.recorded) return;
  json line = recordLine(req);
  line["status"] = res.status < 0 ? 200 : res.status;
  line.update(notes.extra);
  record_.write(std::move(line));
  notes.recorded = true;
}

void HttpEndpoint::recordNow(const httplib::Request& req, const std::string& outcome) {
  auto& notes = exchangeNotes();
  json line = recordLine(req);
  line["status"] = nullptr;
  line["outcome"] = outcome;
  line.update(notes.extra);
  record_.write(std::move(line));
  notes.recorded = true;
}

bool resetConnection(const httplib::Request& req) {
#ifdef __linux__
  DIR* dir = ::opendir("/proc/self/fd");
#else
  DIR* dir = ::opendir("/dev/fd");
#endif
  if (!dir) return false;
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == ::dirfd(dir)) continue;
    if (isConnection(fd, req)) {
      found = fd;
      break;
    }
  }
  ::closedir(dir);
  if (found < 0) return false;
  // Connecting a TCP socket to AF_UNSPEC disconnects it with a RST (Linux) and leaves the
  // descriptor to its owner, which then closes it as usual. Untried elsewhere (macOS): where
  // the call fails, no reset happens.
  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  return ::connect(found, &unspec, sizeof unspec) == 0;
}

std::string queryOf(const httplib::Request& req) {
  const size_t q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

void setJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dumpCompact(body), "application/json");
}

}  // namespace halvo::sim
