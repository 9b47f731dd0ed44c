// The idle manager: the real halvo-manager program (offscreen) among 50 controllers inside a
// private network, measured for CPU and resident memory once its first sweep is over.
//
// The controllers are played by this program: a veth pair carries the computer's address
// 10.77.0.1/24 on one end and the 50 controller addresses 10.77.0.11 to .60 on the other;
// each controller announces itself over UDP every 3 s from its own address, and a state
// server on port 80 answers the HTTP sweep for every one of them.
//
// Usage: bench_shell_idle [--manager PATH]   (HALVO_IDLE_SECONDS overrides the 60 s window)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/fd.h"
#include "common/json.h"
#include "support/netns.h"
#include "support/test_server.h"

extern char** environ;

namespace halvo {
namespace {

constexpr int kControllers = 50;
std::string gManager;

std::string controllerIP(int i) {
  return "10.77.0." + std::to_string(11 + i);
}

json statePayload(int i) {
  return {{"device", "Prop " + std::to_string(i + 1)},
          {"room", "Room " + std::to_string(i % 5 + 1)},
          {"hostname", "prop-" + std::to_string(i + 1)},
          {"chip", "C" + std::to_string(1000 + i)},
          {"chip_model", "ESP32-S3"},
          {"board", "halvo-io-8"},
          {"fw", i == 3 ? "1.5.0-beta2" : "1.4.2"}};
}

// Every controller announces itself from its own address, as a controller on a LAN does.
void announceLoop(const std::atomic<bool>& stop, std::atomic<long>& sent) {
  std::vector<UniqueFd> sockets;
  for (int i = 0; i < kControllers; ++i) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, controllerIP(i).c_str(), &from.sin_addr);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockets.push_back(std::move(fd));
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(41000);
  inet_pton(AF_INET, "10.77.0.1", &to.sin_addr);
  while (!stop) {
    for (int i = 0; i < kControllers; ++i) {
      json a = statePayload(i);
      a["type"] = "halvo_discovery";
      a["ip"] = controllerIP(i);
      const auto text = dumpCompact(a);
      if (::sendto(sockets[i].get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to) > 0) {
        ++sent;
      }
    }
    for (int t = 0; t < 30 && !stop; ++t)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

double cpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double statusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1));
  }
  return 0;
}

void BM_IdleManagerWith50Controllers(benchmark::State& state) {
  test::VethPair veth("hvi0", "hvi1");
  if (!veth.ok() || !veth.addHostAddress("10.77.0.1/24")) return state.SkipWithError("no veth");
  for (int i = 0; i < kControllers; ++i) veth.addPeerAddress(controllerIP(i) + "/24");

  std::atomic<long> stateRequests{0}, announcements{0};
  test::TestServer server;
  server.server().Get("/api/state", [&](const httplib::Request& req, httplib::Response& res) {
    for (int i = 0; i < kControllers; ++i) {
      if (req.local_addr == controllerIP(i)) {
        ++stateRequests;
        res.set_content(dumpCompact(statePayload(i)), "application/json");
        return;
      }
    }
    res.status = 404;
  });
  if (!server.start("0.0.0.0", 80)) return state.SkipWithError("cannot bind port 80");
  std::atomic<bool> stop{false};
  std::thread announcer([&] { announceLoop(stop, announcements); });

  const char* secondsText = std::getenv("HALVO_IDLE_SECONDS");
  const int seconds = secondsText ? std::atoi(secondsText) : 60;
  for (auto _ : state) {
    char* argv[] = {gManager.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, gManager.c_str(), nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError(("cannot start " + gManager).c_str());
      break;
    }
    // Past start-up and the first sweep, 20 s after start.
    std::this_thread::sleep_for(std::chrono::seconds(25));
    const long requestsBefore = stateRequests;
    const double cpu0 = cpuSecondsOf(pid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = cpuSecondsOf(pid) - cpu0;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(wall);
    state.counters["cpu_percent_of_core"] = 100 * cpu / wall;
    state.counters["rss_MB"] = statusKiB(pid, "VmRSS") / 1024;
    state.counters["peak_rss_MB"] = statusKiB(pid, "VmHWM") / 1024;
    state.counters["sweep_answers_in_window"] = static_cast<double>(stateRequests - requestsBefore);
    state.counters["threads"] = statusKiB(pid, "Threads");
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  state.counters["announcements_sent"] = static_cast<double>(announcements);
  stop = true;
  announcer.join();
}
BENCHMARK(BM_IdleManagerWith50Controllers)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace halvo

int main(int argc, char** argv) {
  if (!halvo::test::enterPrivateNetwork()) {
    std::fprintf(stderr, "bench_shell_idle: needs a private network namespace (run as root)\n");
    return 1;
  }
  namespace fs = std::filesystem;
  halvo::gManager =
      (fs::canonical("/proc/self/exe").parent_path() / "../src/shell/halvo-manager").string();
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--manager") halvo::gManager = argv[i + 1];
  }
  char home[] = "/tmp/halvo-bench-idle-XXXXXX";
  if (!::mkdtemp(home)) return 1;
  ::setenv("HOME", home, 1);
  ::setenv("XDG_CONFIG_HOME", (std::string(home) + "/.config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", home, 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(home);
  return 0;
}
