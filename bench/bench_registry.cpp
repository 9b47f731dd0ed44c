// Registry throughput: intake of announcements (parsing included) and listing; the memory a
// flood of made-up chips costs.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <fstream>
#include <limits>

#include "backup/candidates.h"
#include "discovery/agent.h"
#include "discovery/discovery_report.h"

namespace halvo {
namespace {

AgentOptions quietOptions() {
  return {systemClock(), [] { return std::vector<NetInterface>{}; }};
}

std::string announcementText(int i) {
  return R"({"type":"halvo_discovery","chip":"C)" + std::to_string(i) + R"(","device":"Prop )" +
         std::to_string(i % 977) + R"(","room":"Room )" + std::to_string(i % 12) +
         R"(","hostname":"prop-)" + std::to_string(i) +
         R"(","chip_model":"ESP32-S3","chip_rev":3,"board":"halvo-io","fw":"1.4.2","ip":"10.0.)" +
         std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1) + R"("})";
}

void fill(Agent& agent, int n) {
  for (int i = 0; i < n; ++i) agent.upsertDevice(*parseOneObject(announcementText(i)), "10.9.9.9");
}

// Datagram bytes to registry entry, as the listener does it; 10,000 distinct controllers.
void BM_IntakeParsedAnnouncements(benchmark::State& state) {
  std::vector<std::string> datagrams;
  for (int i = 0; i < 10'000; ++i) datagrams.push_back(announcementText(i));
  Agent agent(quietOptions());
  size_t i = 0;
  for (auto _ : state) {
    const auto& text = datagrams[i++ % datagrams.size()];
    agent.upsertDevice(*parseOneObject(text), "10.9.9.9");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IntakeParsedAnnouncements);

void BM_ListDevices10k(benchmark::State& state) {
  auto options = quietOptions();
  options.registryCap = 10'000;  // above the default cap, to measure the listing of 10,000
  Agent agent(options);
  fill(agent, 10'000);
  for (auto _ : state) benchmark::DoNotOptimize(agent.listDevices());
  state.counters["devices"] = static_cast<double>(agent.registrySize());
}
BENCHMARK(BM_ListDevices10k)->Unit(benchmark::kMillisecond);

// A reader that keeps up, with the registry holding N: one controller changes between two
// readings (arg 1), against the whole listing a reader copied before (arg 0).
void BM_OneChangeAmongMany(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool changes = state.range(1) == 1;
  Agent agent(quietOptions());
  fill(agent, n);
  uint64_t counter = agent.changesSince(0).counter;
  int i = 0;
  for (auto _ : state) {
    auto one = *parseOneObject(announcementText(i % n));
    one["fw"] = "2." + std::to_string(i++);
    agent.upsertDevice(one, "10.9.9.9");
    if (changes) {
      auto got = agent.changesSince(counter);
      counter = got.counter;
      benchmark::DoNotOptimize(got);
    } else {
      benchmark::DoNotOptimize(agent.listDevices());
    }
  }
}
BENCHMARK(BM_OneChangeAmongMany)
    ->ArgsProduct({{1000, 4096}, {0, 1}})
    ->ArgNames({"controllers", "changes"})
    ->Unit(benchmark::kMicrosecond);

// Where Backup All looks for one controller, with the registry holding N: arg 1, the entries
// of the same controller taken out of the registry; arg 0, the whole listing copied and sorted
// for it, as before.
void BM_CandidatesOfOneController(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool lookup = state.range(1) == 1;
  Agent agent(quietOptions());
  fill(agent, n);
  const auto devices = agent.listDevices();
  size_t i = 0;
  for (auto _ : state) {
    const auto& target = devices[i++ % devices.size()];
    if (lookup) {
      benchmark::DoNotOptimize(candidateAddresses(target, agent));
    } else {
      benchmark::DoNotOptimize(candidateAddresses(target, agent.listDevices()));
    }
  }
}
BENCHMARK(BM_CandidatesOfOneController)
    ->ArgsProduct({{100, 1000}, {0, 1}})
    ->ArgNames({"controllers", "lookup"})
    ->Unit(benchmark::kMicrosecond);

// Resident memory of this process, in bytes.
double residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * 4096.0;
}

// 200,000 announcements with distinct chips, as a flood makes them, then what doctor does with
// the result: the snapshot and its report. Arg 1: the default cap; arg 0: no cap, as before.
void BM_FloodOfDistinctChips(benchmark::State& state) {
  const bool capped = state.range(0) == 1;
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    const double before = residentBytes();
    state.ResumeTiming();
    auto options = quietOptions();
    if (!capped) options.registryCap = std::numeric_limits<size_t>::max();
    double grown = 0, report = 0;
    size_t held = 0;
    {
      Agent agent(options);
      for (int i = 0; i < 200'000; ++i)
        agent.upsertDevice(*parseOneObject(announcementText(i)), "10.9.9.9");
      held = agent.registrySize();
      report = static_cast<double>(discoveryReport(agent.discoverySnapshot()).size());
      grown = residentBytes() - before;
    }
    state.counters["held"] = static_cast<double>(held);
    state.counters["rss_growth_MB"] = grown / 1e6;
    state.counters["report_MB"] = report / 1e6;
  }
}
BENCHMARK(BM_FloodOfDistinctChips)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvo

BENCHMARK_MAIN();
