#include "discovery/agent.h"

namespace halvo {

Agent::Agent(AgentOptions options)
    : options_(std::move(options)), client_(options_.requestTimeout) {}

Agent::~Agent() {
  stopDiscovery();
}

Status Agent::startListener() {
  auto socket = openListener();
  if (!socket) return socket.failure();
  tasks_.emplace_back([this, fd = std::move(*socket)](std::stop_token stop) mutable {
    // Its only failure is a socket that broke for good; discovery then goes on by sweep.
    [[maybe_unused]] auto ended = serveDiscovery(std::move(fd), stop);
    listening_ = false;
  });
  // Listening from the bind on: what arrives before the task runs waits in the socket.
  listening_ = true;
  return Status::success();
}

void Agent::startProber() {
  tasks_.emplace_back([this](std::stop_token stop) { periodicProbe(stop); });
}

void Agent::startSweeper() {
  tasks_.emplace_back([this](std::stop_token stop) { periodicHTTPSweep(stop); });
}

Status Agent::startDiscovery() {
  auto listener = startListener();
  startProber();
  startSweeper();
  return listener;
}

void Agent::stopDiscovery() {
  for (auto& task : tasks_) task.request_stop();
  tasks_.clear();  // joins
}

}  // namespace halvo
