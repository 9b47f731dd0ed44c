// halvoctl: the manager's discovery seen from a terminal.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "client/http_client.h"
#include "discovery/agent.h"

namespace {

constexpr const char* kUsage =
    R"(Usage: halvoctl discover [--seconds N]

Finds Halvo prop controllers on this computer's networks, the way the manager does:
listens for UDP announcements on port 41000, sends one discovery query, and sweeps the
private IPv4 subnets of the up interfaces over HTTP once. After N seconds (default 5)
and the end of the sweep, prints every controller found as one JSON object per line,
in the manager's list order, and exits 0.

Options:
  --seconds N   how long to listen, a whole number from 1 to 3600 (default 5)
  -h, --help    show this text
)";

[[noreturn]] void usageError(const std::string& message) {
  std::cerr << "halvoctl: " << message << " (see halvoctl --help)\n";
  std::exit(2);
}

int parseSeconds(std::string_view text) {
  int value = 0;
  if (text.empty() || text.size() > 4) usageError("--seconds needs a whole number from 1 to 3600");
  for (char c : text) {
    if (c < '0' || c > '9') usageError("--seconds needs a whole number from 1 to 3600");
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 3600) usageError("--seconds needs a whole number from 1 to 3600");
  return value;
}

[[noreturn]] void discover(int seconds) {
  using namespace std::chrono;
  const auto start = steady_clock::now();
  std::signal(SIGPIPE, SIG_IGN);
  halvo::initHttpGlobals();
  static halvo::Agent agent;  // left alive: the listener thread never ends

  std::atomic<bool> listenerEnded{false};
  std::thread([&] {
    agent.listenDiscovery();
    listenerEnded = true;
  }).detach();
  // The query's answers must find the socket bound.
  while (!agent.isListening() && !listenerEnded &&
         steady_clock::now() - start < std::chrono::seconds(1)) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  if (!agent.isListening()) {
    std::cerr << "halvoctl: UDP port " << halvo::kDiscoveryPort
              << " is taken by another program; only the HTTP sweep can find controllers\n";
  }
  agent.sendProbe();
  agent.httpSweep();
  std::this_thread::sleep_until(start + std::chrono::seconds(seconds));

  for (const auto& d : agent.listDevices())
    std::cout << halvo::dumpCompact(halvo::deviceToJson(d)) << '\n';
  std::cout.flush();
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) usageError("missing command");
  if (args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    std::cout << kUsage;
    return 0;
  }
  if (args[0] != "discover") usageError("unknown command '" + std::string(args[0]) + "'");
  int seconds = 5;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-h" || args[i] == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (args[i] == "--seconds" && i + 1 < args.size()) {
      seconds = parseSeconds(args[++i]);
    } else if (args[i].starts_with("--seconds=")) {
      seconds = parseSeconds(args[i].substr(10));
    } else {
      usageError("unexpected argument '" + std::string(args[i]) + "'");
    }
  }
  discover(seconds);
}
