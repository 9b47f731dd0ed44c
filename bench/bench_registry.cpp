// Registry throughput: intake of announcements (parsing included) and listing.
#include <benchmark/benchmark.h>

#include "discovery/agent.h"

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
  Agent agent(quietOptions());
  fill(agent, 10'000);
  for (auto _ : state) benchmark::DoNotOptimize(agent.listDevices());
  state.counters["devices"] = static_cast<double>(agent.registrySize());
}
BENCHMARK(BM_ListDevices10k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvo

BENCHMARK_MAIN();
