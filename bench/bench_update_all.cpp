// Update All of simulated controllers inside a private network namespace (run as root): with
// restarts that take no time, wall time, this program's CPU time and how both grow with the
// number of controllers; with restarts of 5 s, one controller at a time against four at once,
// and how many images came from the cloud.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/http_client.h"
#include "discovery/agent.h"
#include "firmware/operations.h"
#include "sim/sim_process.h"
#include "testkit/devices.h"
#include "testkit/netns.h"

namespace halvo {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kFleetSize = 20;
constexpr const char* kCloud = "127.0.2.2";

std::string fleetAddress(int i) {
  return "127.0.2." + std::to_string(10 + i);
}

double cpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Counts the reboot wait's pauses: a poll that still sees the old version, or catches the
// controller while it restarts, costs 1.2 or 1.5 s of the wall time.
struct PauseCounter : UpdateObserver {
  int pauses = 0;
  void waitReport(const WaitEvent& e) override { pauses += e.state != WaitState::BackOnline; }
};

// Argument: how many of the 20 controllers are updated, one after another, as Update All's
// task does with the latest selection. The controllers restart without an offline phase and
// report the new version at once, so the reboot wait ends at its first poll.
void BM_UpdateAll(benchmark::State& state) {
  test::SimProcess sim;
  json controllers = json::array();
  for (int i = 0; i < kFleetSize; ++i)
    controllers.push_back(
        test::controllerAt(fleetAddress(i), {{"name", "Prop " + std::to_string(i)},
                                             {"chip", "chip-" + fleetAddress(i)},
                                             {"fw", "2.0.3"},
                                             {"faults", {{{"kind", "fast_reboot"}}}}}));
  const json cloud = {
      {"ip", kCloud},
      {"port", 8080},
      {"releases", {{{"version", "2.1.0"}, {"channel", "stable-eth"}, {"default", true}}}}};
  if (!sim.start({{"controllers", controllers}, {"cloud", cloud}, {"udp", {{"enabled", false}}}}))
    return state.SkipWithError(("halvo-sim did not start: " + sim.stderrText()).c_str());

  const int count = static_cast<int>(state.range(0));
  std::vector<Device> devices;
  for (int i = 0; i < count; ++i)
    devices.push_back(test::makeDevice({.name = "Prop " + std::to_string(i),
                                        .ip = fleetAddress(i),
                                        .chip = "chip-" + fleetAddress(i)}));
  const std::string root = sim.dir() + "/backups";
  Agent agent;
  const UpdateContext context{agent,
                              "http://" + std::string(kCloud) + ":8080/api/firmware/manifest",
                              BackupContext{agent, root}};
  DeviceUpdateRequest request;
  request.order = UpdateOrder::BackupThenResolve;
  request.backupAction = backup_action::kOtaUpdateAll;

  double wall = 0, cpu = 0;
  int pauses = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const double c0 = cpuSeconds();
    int updated = 0;
    for (const auto& device : devices) {
      PauseCounter counter;
      updated += updateController(context, request, device, counter).outcome == Outcome::Done;
      pauses += counter.pauses;
    }
    cpu += cpuSeconds() - c0;
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(root, ec);
    state.ResumeTiming();
    if (updated != count) return state.SkipWithError("an update failed");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["controllers"] = count;
  state.counters["wall_ms"] = wall / n * 1e3;
  state.counters["cpu_ms"] = cpu / n * 1e3;
  state.counters["wall_per_controller_ms"] = wall / n / count * 1e3;
  state.counters["cpu_per_controller_ms"] = cpu / n / count * 1e3;
  state.counters["wait_pauses"] = pauses / n;
}
BENCHMARK(BM_UpdateAll)
    ->Arg(5)
    ->Arg(10)
    ->Arg(kFleetSize)
    ->ArgName("controllers")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Update All's observer, with a silent step observer for each controller.
struct QuietFleet : FleetUpdateObserver {
  explicit QuietFleet(std::size_t count) : quiet(count) {}
  UpdateObserver& steps(std::size_t index, std::size_t, const Device&) override {
    return quiet[index];
  }
  std::vector<UpdateObserver> quiet;
};

int cloudDownloads(const test::SimProcess& sim) {
  int n = 0;
  for (const auto& line : sim.record())
    n += line.value("server", "") == "cloud" && line.value("path", "").starts_with("/firmware/");
  return n;
}

// Argument: how many controllers at once. Update All of the 20 controllers, half on each of two
// boards with a default release each (four distinct images), every restart keeping the
// controller offline for 5 s as a real one does; updateControllers with the latest selection.
void BM_UpdateAllRestarting(benchmark::State& state) {
  constexpr int kRebootMs = 5000;
  const char* boards[] = {"halvo-main-eth", "halvo-mini-wifi"};
  test::SimProcess sim;
  json controllers = json::array();
  std::vector<Device> devices;
  for (int i = 0; i < kFleetSize; ++i) {
    const std::string name = "Prop " + std::to_string(i);
    const char* board = boards[i % 2];
    devices.push_back(test::makeDevice(
        {.name = name, .ip = fleetAddress(i), .chip = "chip-" + fleetAddress(i), .board = board}));
    controllers.push_back(test::controllerAt(fleetAddress(i), {{"name", name},
                                                               {"chip", devices.back().chip},
                                                               {"fw", "2.0.3"},
                                                               {"board", board},
                                                               {"reboot_ms", kRebootMs}}));
  }
  const json release = {{"version", "2.1.0"}, {"default", true}};
  json eth = release, wifi = release;
  eth.update({{"channel", "stable-eth"}, {"boards", json::array({boards[0]})}});
  wifi.update({{"channel", "stable-wifi"}, {"boards", json::array({boards[1]})}});
  const json cloud = {{"ip", kCloud}, {"port", 8080}, {"releases", json::array({eth, wifi})}};
  if (!sim.start({{"controllers", controllers}, {"cloud", cloud}, {"udp", {{"enabled", false}}}}))
    return state.SkipWithError(("halvo-sim did not start: " + sim.stderrText()).c_str());

  const std::string root = sim.dir() + "/backups";
  // The reboot wait's real pauses, counted: every poll that finds the controller still
  // restarting or on its old version costs one.
  std::atomic<int> pauses{0};
  std::atomic<int64_t> pausedMs{0};
  WaitTiming timing = WaitTiming::real();
  timing.pause = [&](std::chrono::milliseconds d) {
    ++pauses;
    pausedMs += d.count();
    std::this_thread::sleep_for(d);
  };
  Agent agent;
  const UpdateContext context{agent,
                              "http://" + std::string(kCloud) + ":8080/api/firmware/manifest",
                              BackupContext{agent, root}, timing};
  DeviceUpdateRequest request;
  request.order = UpdateOrder::BackupThenResolve;
  request.backupAction = backup_action::kOtaUpdateAll;
  const auto atATime = static_cast<std::size_t>(state.range(0));

  double wall = 0, cpu = 0;
  int downloads = 0;
  for (auto _ : state) {
    const int downloadsBefore = cloudDownloads(sim);
    QuietFleet quiet(devices.size());
    const auto t0 = Clock::now();
    const double c0 = cpuSeconds();
    const auto results = updateControllers(context, request, devices, quiet, {}, atATime);
    cpu += cpuSeconds() - c0;
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
    state.PauseTiming();
    downloads += cloudDownloads(sim) - downloadsBefore;
    std::error_code ec;
    fs::remove_all(root, ec);
    state.ResumeTiming();
    for (const auto& r : results) {
      if (r.outcome != Outcome::Done)
        return state.SkipWithError((r.label() + ": " + r.error.text + r.reason).c_str());
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["at_a_time"] = static_cast<double>(atATime);
  state.counters["wall_s"] = wall / n;
  state.counters["cpu_ms"] = cpu / n * 1e3;
  state.counters["cloud_downloads"] = downloads / n;
  state.counters["wait_pauses_per_controller"] = pauses / n / kFleetSize;
  state.counters["waited_per_controller_s"] = pausedMs / n / kFleetSize / 1e3;
}
BENCHMARK(BM_UpdateAllRestarting)
    ->Arg(1)
    ->Arg(4)
    ->ArgName("at_a_time")
    ->Iterations(1)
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
