/*
 * Ties the discovery parts together: it runs the UDP listener, the periodic query and the HTTP
 * sweep as tasks, and passes each probe answer to the journal and, when it describes a controller,
 * to the registry. The tasks work on the agent's members, so the destructor ends them first.
 */
#include "discovery/agent.h"

#include "discovery/ipv4.h"

namespace halvo {

Agent::Agent(AgentOptions options)
    : options_(std::move(options)), client_(options_.requestTimeout) {}

Agent::~Agent() {
  stopDiscovery();
}

Status Agent::listenDiscovery(std::stop_token stop) {
  auto socket = udp_.openListener();
  if (!socket) return socket.failure();
  return udp_.serve(std::move(*socket), stop);
}

void Agent::acceptProbeAnswer(const std::string& ip, long status, std::string_view body,
                              FoundBy how, std::string_view noAnswer, std::string_view redirectTo) {
  // An address that does not parse is journalled as 0.
  const uint32_t addr = parseDottedIPv4(ip).value_or(0);
  if (status == 0) return journal_.probeSilent(addr, how, noAnswer);
  auto verdict = readStateAnswer(ip, status, body, redirectTo);
  journal_.probeAnswer(addr, how, status, verdict.reason);
  if (verdict.device) upsertDeviceFromState(std::move(*verdict.device), how);
}

Status Agent::startListener() {
  auto socket = udp_.openListener();
  if (!socket) return socket.failure();
  tasks_.emplace_back([this, fd = std::move(*socket)](std::stop_token stop) mutable {
    // Its only failure is a socket that broke for good; discovery then goes on by sweep.
    [[maybe_unused]] auto ended = udp_.serve(std::move(fd), stop);
  });
  return Status::success();
}

void Agent::startProber() {
  tasks_.emplace_back([this](std::stop_token stop) { udp_.periodicProbe(stop); });
}

void Agent::startSweeper() {
  tasks_.emplace_back([this](std::stop_token stop) { sweep_.periodicSweep(stop); });
}

Status Agent::startDiscovery() {
  auto listener = startListener();
  startProber();
  startSweeper();
  return listener;
}

void Agent::stopDiscovery() {
  // All are asked before the first join, so their shutdown times overlap instead of adding up.
  for (auto& task : tasks_) task.request_stop();
  tasks_.clear();  // joins
}

}  // namespace halvo
