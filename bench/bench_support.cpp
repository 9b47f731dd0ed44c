// Support messages on real sockets inside a private network namespace (run as root):
// diagnostics of 20 controllers against the time their requests spent in the servers, and
// a message with 20 attachments of 256 KiB configurations (record building time, peak
// memory against the record's size).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <malloc.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "client/http_client.h"
#include "discovery/agent.h"
#include "sim/sim_process.h"
#include "support/diagnostics.h"
#include "support/support_delivery.h"
#include "testkit/devices.h"
#include "testkit/netns.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

// Live bytes allocated through operator new, and their high-water mark since the last reset:
// the record, its pieces and the JSON values, independent of what the allocator keeps.
namespace {
std::atomic<int64_t> gLive{0};
std::atomic<int64_t> gPeak{0};
}  // namespace

// GCC cannot see that these two replace the global pair together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const int64_t live = gLive += static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = gPeak.load();
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  gLive -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  operator delete(p);
}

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

// A configuration as a controller writes it (indented), of about `bytes` bytes.
std::string configOfSize(size_t bytes) {
  std::string io;
  for (int i = 0; io.size() < bytes; ++i) {
    if (i) io += ",\n";
    io += "    {\n      \"pin\": " + std::to_string(i) +
          ",\n      \"mode\": \"input\",\n      \"pull\": \"up\",\n      \"name\": \"sensor " +
          std::to_string(i) + " <door & lock>\"\n    }";
  }
  return "{\n  \"device\": \"Vault Door\",\n  \"io\": [\n" + io + "\n  ]\n}";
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

// One controller in this process on a loopback address. Each request's server time runs
// from the parsed request to the last byte of the answer written (cpp-httplib calls its
// logger after the write).
class TimedController {
 public:
  explicit TimedController(const std::string& ip) {
    const auto answer = [](const std::string& body, const char* type) {
      return [body, type](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, type);
      };
    };
    server_.Get("/api/config", answer(configOfSize(4096), "application/json"));
    server_.Get("/api/events/export", answer(eventsBody(), "application/json"));
    server_.Get("/api/events/persistent/export", answer(persistentBody(), "application/x-ndjson"));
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
  int64_t serverNs() const { return serverNs_.load(); }
  int requests() const { return requests_.load(); }

 private:
  static Clock::time_point& started() {
    thread_local Clock::time_point t;
    return t;
  }

  httplib::Server server_;
  std::thread thread_;
  bool ok_ = false;
  std::atomic<int64_t> serverNs_{0};
  std::atomic<int> requests_{0};
};

constexpr int kControllers = 20;

// Diagnostics of 20 controllers that all answer, one after another as the collection goes.
// Argument disk: 1 writes each controller's folder as the command does; 0 gives a backup root
// that cannot be made, so only the network part is timed.
void BM_Diagnostics20(benchmark::State& state) {
  std::vector<std::unique_ptr<TimedController>> controllers;
  std::vector<Device> devices;
  for (int i = 0; i < kControllers; ++i) {
    const std::string ip = "127.0.3." + std::to_string(10 + i);
    controllers.push_back(std::make_unique<TimedController>(ip));
    if (!controllers.back()->ok()) return state.SkipWithError("cannot listen on port 80");
    devices.push_back(
        test::makeDevice({.name = "Prop " + std::to_string(i), .ip = ip, .chip = "chip-" + ip}));
  }
  const test::TempDir root("halvo-bench-support");
  const std::string blocked = root.path() + "/file";
  const bool disk = state.range(0) != 0;
  Agent agent;
  BackupContext context{agent, disk ? root.path() : blocked};

  double wall = 0, server = 0;
  for (auto _ : state) {
    state.PauseTiming();
    root.clear();
    if (!disk) std::ofstream(blocked) << "not a folder";
    for (auto& c : controllers) c->reset();
    state.ResumeTiming();
    const auto t0 = Clock::now();
    const auto got = collectSupportAttachments(context, devices, "");
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
    if (countFetchFailures(got.attachments) != 0) return state.SkipWithError("a fetch failed");
    // The servers' loggers run after the last byte went out, possibly after the client is done.
    state.PauseTiming();
    test::waitFor([&] {
      return std::all_of(controllers.begin(), controllers.end(),
                         [](const auto& c) { return c->requests() >= 3; });
    });
    state.ResumeTiming();
    int64_t ns = 0;
    for (auto& c : controllers) {
      if (c->requests() != 3)
        return state.SkipWithError(
            ("expected three requests each, not " + std::to_string(c->requests())).c_str());
      ns += c->serverNs();
    }
    server += static_cast<double>(ns) / 1e9;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["wall_ms"] = wall / n * 1e3;
  state.counters["server_ms"] = server / n * 1e3;
  state.counters["wall_per_server"] = server > 0 ? wall / server : 0;
}
BENCHMARK(BM_Diagnostics20)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("disk")
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

std::vector<SupportDeviceAttachment> largeAttachments() {
  const std::string config = configOfSize(256 * 1024);
  std::vector<SupportDeviceAttachment> out;
  for (int i = 0; i < kControllers; ++i) {
    SupportDeviceAttachment a;
    a.deviceID = "chip-" + std::to_string(i) + "|10.0.0." + std::to_string(i);
    a.deviceName = "Prop " + std::to_string(i);
    a.ip = "10.0.0." + std::to_string(i);
    a.collectedAt = "2026-03-14T09:15:02Z";
    a.config = config;
    a.eventLog = eventsBody();
    a.persistentEventsNDJSON = persistentBody();
    out.push_back(std::move(a));
  }
  return out;
}

void BM_BuildRecord20x256KiB(benchmark::State& state) {
  const auto attachments = largeAttachments();
  const json meta = supportMetadata(20, 20, "/tmp/support-attachments/20260314-091502");
  size_t bytes = 0;
  for (auto _ : state) {
    auto record = buildSupportRecord("Ana", "ana@example.com", "The vault door sticks.",
                                     attachments, meta, 1773479702000);
    bytes = record.size();
    benchmark::DoNotOptimize(record);
  }
  state.counters["record_KiB"] = static_cast<double>(bytes) / 1024;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BuildRecord20x256KiB)->Unit(benchmark::kMillisecond);

// The whole delivery to halvo-sim's inbox (another process, so its copy of the message does
// not count here), with the attachments already in memory. heap_peak is the high-water mark
// of live allocations during one delivery above those before it; rss_growth the resident
// high-water mark above the resident size before it.
void BM_Deliver20x256KiB(benchmark::State& state) {
  test::SimProcess sim;
  const json fleet = {{"controllers", json::array()},
                      {"cloud", {{"ip", "127.0.0.1"}, {"port", 8080}}},
                      {"udp", {{"enabled", false}}}};
  if (!sim.start(fleet))
    return state.SkipWithError(("halvo-sim did not start: " + sim.stderrText()).c_str());
  const auto attachments = largeAttachments();
  const json meta = supportMetadata(20, 20, "/tmp/support-attachments/20260314-091502");
  const size_t recordBytes = buildSupportRecord("Ana", "ana@example.com", "The vault door sticks.",
                                                attachments, meta, 1773479702000)
                                 .size();
  SupportDelivery delivery;
  delivery.endpoint = "http://127.0.0.1:8080/wp-json/zvk/v1/support/messages";
  delivery.apiKey = "";

  long growth = 0;
  int64_t heapGrowth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak at the current size
    const long before = statusKiB("VmRSS:");
    const int64_t liveBefore = gLive.load();
    gPeak = liveBefore;
    state.ResumeTiming();
    auto channel = saveSupportMessage(delivery, "Ana", "ana@example.com", "The vault door sticks.",
                                      attachments, meta);
    state.PauseTiming();
    growth = std::max(growth, statusKiB("VmHWM:") - before);
    heapGrowth = std::max(heapGrowth, gPeak.load() - liveBefore);
    state.ResumeTiming();
    if (!channel.ok() || *channel != SupportChannel::Remote)
      return state.SkipWithError("the inbox did not take the message");
  }
  state.counters["record_KiB"] = static_cast<double>(recordBytes) / 1024;
  state.counters["rss_growth_KiB"] = static_cast<double>(growth);
  state.counters["heap_peak_KiB"] = static_cast<double>(heapGrowth) / 1024;
  state.counters["heap_peak_per_record"] =
      static_cast<double>(heapGrowth) / static_cast<double>(recordBytes);
}
BENCHMARK(BM_Deliver20x256KiB)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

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
