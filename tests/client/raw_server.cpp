#include "raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "common/socket.h"

namespace halvo::test {
namespace {

UniqueFd bindLoopback(int& port) {
  UniqueFd fd = openSocket(AF_INET, SOCK_STREAM);
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

size_t declaredLength(const std::string& head) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
}

}  // namespace

RawServer::RawServer(Handler handler, int backlog) : handler_(std::move(handler)) {
  listener_ = bindLoopback(port_);
  ::listen(listener_.get(), backlog);
  thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
  stopping_ = true;
  thread_.join();
}

std::string RawServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RawServer::serve() {
  std::vector<std::thread> workers;
  while (!stopping_) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    UniqueFd conn = acceptConnection(listener_.get());
    if (!conn.valid()) continue;
    ++accepted_;
    workers.emplace_back([this, conn = std::move(conn)] { handler_(conn.get()); });
  }
  for (auto& w : workers) w.join();
}

RecordingServer::RecordingServer(Respond respond)
    : respond_(std::move(respond)), server_([this](int fd) {
        const auto request = readRequest(fd);
        {
          std::lock_guard lock(mu_);
          requests_.push_back(request);
        }
        writeAll(fd, respond_ ? respond_(request) : httpAnswer(200));
      }) {}

std::vector<std::string> RecordingServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string httpAnswer(int status, const std::string& body, const std::string& extraHeaders) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         extraHeaders + "\r\n" + body;
}

std::string requestLine(const std::string& request) {
  return request.substr(0, request.find("\r\n"));
}

SynBlackHole::SynBlackHole() {
  listener_ = bindLoopback(port_);
  ::listen(listener_.get(), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  filler_ = openSocket(AF_INET, SOCK_STREAM);
  ::connect(filler_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

std::string readRequest(int fd, size_t bodyLimit) {
  std::string in;
  char buf[65536];
  size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return in;
    in.append(buf, static_cast<size_t>(n));
    headEnd = in.find("\r\n\r\n");
  }
  const size_t want = headEnd + 4 + std::min(declaredLength(in.substr(0, headEnd)), bodyLimit);
  while (in.size() < want) {
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - in.size()), 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  return in;
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, kSendNoSignal);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void resetOnClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void waitForPeerClose(int fd, int limitMs) {
  char buf[4096];
  for (int waited = 0; waited < limitMs; waited += 20) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

int closedPort() {
  int port = 0;
  bindLoopback(port);  // closed again at once
  return port;
}

}  // namespace halvo::test
