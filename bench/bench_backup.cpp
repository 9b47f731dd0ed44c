// Configuration backups on real sockets inside a private network namespace (run as root):
// one backup over a veth pair against the time its four requests spent in the server, and
// Backup All of 50 simulated controllers with its wall time and peak memory.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backup/backup.h"
#include "client/http_client.h"
#include "discovery/agent.h"
#include "sim/sim_process.h"
#include "testkit/devices.h"
#include "testkit/netns.h"
#include "testkit/temp_dir.h"

namespace halvo {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
  return -1;
}

// A controller's answers of typical size: a 4 KiB configuration, 24 events, a persistent log.
std::string configBody() {
  std::string io;
  for (int i = 0; i < 24; ++i) {
    if (i) io += ",";
    io += R"({"pin":)" + std::to_string(i) + R"(,"mode":"input","pull":"up","debounce_ms":30,)" +
          R"("name":"sensor )" + std::to_string(i) + R"("})";
  }
  return R"({"device":"Vault Door","room":"Vault","network":{"dhcp":true},"io":[)" + io +
         R"(],"puzzle":{"steps":4,"timeout_s":600}})";
}

std::string eventsBody() {
  std::string out = R"({"count":24,"events":[)";
  for (int i = 0; i < 24; ++i) {
    if (i) out += ",";
    out += R"({"seq":)" + std::to_string(i) + R"(,"t_ms":)" + std::to_string(1000 * i) +
           R"(,"kind":"input","detail":"pin 3 high"})";
  }
  return out + "]}";
}

std::string persistentBody() {
  std::string out;
  for (int i = 0; i < 24; ++i)
    out += R"({"seq":)" + std::to_string(i) + R"(,"kind":"boot","detail":"power on"})" + "\n";
  return out;
}

// One controller in this process, on the peer end of a veth pair. Each request's server time
// runs from the parsed request to the last byte of the answer written (cpp-httplib calls its
// logger after the write); `work` stands for the controller's own time to build an answer.
class TimedController {
 public:
  TimedController(const std::string& ip, std::chrono::microseconds work) : work_(work) {
    const auto answer = [this](const std::string& body, const char* type) {
      return [this, body, type](const httplib::Request&, httplib::Response& res) {
        if (work_.count() > 0) std::this_thread::sleep_for(work_);
        res.set_content(body, type);
      };
    };
    server_.Get("/api/config", answer(configBody(), "application/json"));
    server_.Get("/api/events/export", answer(eventsBody(), "application/json"));
    server_.Get("/api/events/persistent/export", answer(persistentBody(), "application/x-ndjson"));
    server_.Get("/api/events", answer(eventsBody(), "application/json"));
    server_.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
      started() = Clock::now();
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.set_logger([this](const httplib::Request&, const httplib::Response&) {
      serverNs_ +=
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started()).count();
      ++requests_;
    });
    ok_ = server_.bind_to_port(ip, 80);
    if (ok_) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TimedController() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  void reset() {
    serverNs_ = 0;
    requests_ = 0;
  }
  double serverSeconds() const { return static_cast<double>(serverNs_.load()) / 1e9; }
  int requests() const { return requests_.load(); }

 private:
  // Each connection is served on one thread from start to end.
  static Clock::time_point& started() {
    thread_local Clock::time_point t;
    return t;
  }

  std::chrono::microseconds work_;
  httplib::Server server_;
  std::thread thread_;
  bool ok_ = false;
  std::atomic<int64_t> serverNs_{0};
  std::atomic<int> requests_{0};
};

// Argument: the controller's time to build each answer, in milliseconds.
void BM_BackupOneOverVeth(benchmark::State& state) {
  test::VethPair veth("hvbk0", "hvbk1");
  if (!veth.ok() || !veth.addHostAddress("10.79.0.1/24") || !veth.addPeerAddress("10.79.0.2/24"))
    return state.SkipWithError("no veth pair");
  TimedController controller("10.79.0.2", std::chrono::milliseconds(state.range(0)));
  if (!controller.ok()) return state.SkipWithError("cannot listen on 10.79.0.2:80");
  const test::TempDir root("halvo-bench-backup");
  Agent agent;
  BackupContext context{agent, root.path()};
  const Device device =
      test::makeDevice({.name = "Vault Door", .ip = "10.79.0.2", .chip = "chip-10.79.0.2"});

  double wall = 0, server = 0;
  for (auto _ : state) {
    state.PauseTiming();
    root.clear();
    controller.reset();
    state.ResumeTiming();
    const auto t0 = Clock::now();
    auto saved = backupDeviceConfig(context, backup_action::kManual, "", device);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!saved.ok()) return state.SkipWithError(saved.error().c_str());
    if (controller.requests() != 4) return state.SkipWithError("expected four requests");
    wall += took;
    server += controller.serverSeconds();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["wall_ms"] = wall / n * 1e3;
  state.counters["server_ms"] = server / n * 1e3;
  state.counters["overhead_ms"] = (wall - server) / n * 1e3;
  state.counters["wall_per_server"] = server > 0 ? wall / server : 0;
}
BENCHMARK(BM_BackupOneOverVeth)
    ->Arg(0)
    ->Arg(20)
    ->ArgName("work_ms")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

constexpr int kFleetSize = 50;

std::string fleetAddress(int i) {
  return "127.0.1." + std::to_string(10 + i);
}

// Argument: how many of the 50 simulated controllers are backed up, one after another, as
// Backup All does. peak_growth_KiB is the resident high-water mark of the run above the
// resident size before it.
void BM_BackupAll(benchmark::State& state) {
  test::SimProcess sim;
  json controllers = json::array();
  for (int i = 0; i < kFleetSize; ++i)
    controllers.push_back(
        test::controllerAt(fleetAddress(i), {{"name", "Prop " + std::to_string(i)}}));
  if (!sim.start({{"controllers", controllers}, {"udp", {{"enabled", false}}}}))
    return state.SkipWithError(("halvo-sim did not start: " + sim.stderrText()).c_str());

  const int count = static_cast<int>(state.range(0));
  std::vector<Device> devices;
  for (int i = 0; i < count; ++i)
    devices.push_back(test::makeDevice({.name = "Prop " + std::to_string(i),
                                        .ip = fleetAddress(i),
                                        .chip = "chip-" + fleetAddress(i)}));
  const test::TempDir root("halvo-bench-backup");
  Agent agent;
  BackupContext context{agent, root.path()};

  long growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    root.clear();
    std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak at the current size
    const long before = statusKiB("VmRSS:");
    state.ResumeTiming();
    int ok = 0;
    for (const auto& device : devices)
      ok += backupDeviceConfig(context, backup_action::kManualAll, "", device).ok();
    state.PauseTiming();
    growth = std::max(growth, statusKiB("VmHWM:") - before);
    state.ResumeTiming();
    if (ok != count) return state.SkipWithError("a backup failed");
  }
  state.counters["peak_growth_KiB"] = static_cast<double>(growth);
  state.counters["controllers"] = count;
}
BENCHMARK(BM_BackupAll)
    ->Arg(10)
    ->Arg(kFleetSize)
    ->ArgName("controllers")
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string venueAddress(int i) {
  return "127.1." + std::to_string(i / 240) + "." + std::to_string(10 + i % 240);
}

// Argument: the fleet's size. Backup All of every simulated controller while the registry
// holds all of them, as after discovery; the manager's CPU time (the simulator runs in a
// process of its own) and wall time per controller.
void BM_BackupAllOfAVenue(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  test::SimProcess sim;
  json controllers = json::array();
  for (int i = 0; i < count; ++i)
    controllers.push_back(test::controllerAt(
        venueAddress(i),
        {{"name", "Prop " + std::to_string(i)}, {"chip", "chip-" + venueAddress(i)}}));
  if (!sim.start({{"controllers", controllers}, {"udp", {{"enabled", false}}}}))
    return state.SkipWithError(("halvo-sim did not start: " + sim.stderrText()).c_str());

  // A clock that stands still: no entry expires while the benchmark runs.
  const int64_t heardAt = systemClock()();
  Agent agent(AgentOptions{[heardAt] { return heardAt; }});
  for (int i = 0; i < count; ++i) {
    // Each entry as full as a controller's state answer makes it.
    agent.upsertDeviceFromState({{"device", "Prop " + std::to_string(i)},
                                 {"room", "Room " + std::to_string(i / 10)},
                                 {"hostname", "halvo-prop-" + std::to_string(i)},
                                 {"board", "halvo-io-v2"},
                                 {"fw", "2.4.1"},
                                 {"chip", "chip-" + venueAddress(i)},
                                 {"chip_model", "ESP32-S3"},
                                 {"chip_rev", 3}},
                                venueAddress(i));
  }
  const auto devices = agent.listDevices();
  const test::TempDir root("halvo-bench-backup");
  BackupContext context{agent, root.path()};

  double cpu = 0, wall = 0;
  for (auto _ : state) {
    state.PauseTiming();
    root.clear();
    state.ResumeTiming();
    const double c0 = cpuSeconds();
    const auto t0 = Clock::now();
    int ok = 0;
    for (const auto& device : devices)
      ok += backupDeviceConfig(context, backup_action::kManualAll, "", device).ok();
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
    cpu += cpuSeconds() - c0;
    if (ok != count) return state.SkipWithError("a backup failed");
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["cpu_ms_per_controller"] = cpu / runs / count * 1e3;
  state.counters["wall_ms_per_controller"] = wall / runs / count * 1e3;
}
BENCHMARK(BM_BackupAllOfAVenue)
    ->Arg(100)
    ->Arg(1000)
    ->ArgName("controllers")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace halvo

int main(int argc, char** argv) {
  if (!halvo::test::enterPrivateNetwork()) {
    std::fprintf(stderr, "needs root: it runs in a private network namespace\n");
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  halvo::initHttpGlobals();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
