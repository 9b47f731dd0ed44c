// Update All of simulated controllers that restart instantly, inside a private network
// namespace (run as root): wall time, this program's CPU time, and how both grow with the
// number of controllers.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "client/http_client.h"
#include "discovery/agent.h"
#include "firmware/operations.h"
#include "sim/sim_process.h"
#include "support/netns.h"

namespace halvo {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kFleetSize = 20;
constexpr const char* kCloud = "127.0.2.2";

std::string fleetAddress(int i) {
  return "127.0.2." + std::to_string(10 + i);
}

Device deviceAt(const std::string& ip, const std::string& name) {
  Device d;
  d.id = "chip-" + ip + "|" + ip;
  d.device = name;
  d.ip = ip;
  d.chip = "chip-" + ip;
  d.board = "halvo-main-eth";
  d.fw = "2.0.3";
  return d;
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
  void waitReport(const std::string&, double fraction) override { pauses += fraction < 1.0; }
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
    devices.push_back(deviceAt(fleetAddress(i), "Prop " + std::to_string(i)));
  const std::string root = sim.dir() + "/backups";
  Agent agent;
  const UpdateContext context{
      agent, [] { return "http://" + std::string(kCloud) + ":8080/api/firmware/manifest"; },
      BackupContext{agent, [&] { return root; }}};
  DeviceUpdateRequest request;
  request.style = UpdateStyle::Fleet;
  request.backupAction = backup_action::kOtaUpdateAll;
  request.specialAllowed = [] { return false; };
  request.adminCode = [] { return std::string(); };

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
