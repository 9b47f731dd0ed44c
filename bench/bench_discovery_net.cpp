// Discovery on real sockets inside a private network namespace (run as root):
// the HTTP sweep of one /24 where nothing answers and where everything answers, the
// delay from an announcement datagram to its registry entry, and the answers to one query
// from a venue of simulated controllers.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/http_client.h"
#include "common/fd.h"
#include "discovery/agent.h"
#include "discovery/ipv4.h"
#include "sim/sim_process.h"
#include "testkit/netns.h"
#include "testkit/wait.h"

namespace halvo {
namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

AgentOptions hostEnd(const char* addr) {
  const uint32_t a = *parseDottedIPv4(addr);
  return {systemClock(), [a] {
            return std::vector<NetInterface>{{"hvb0", true, false, {{a, 0xFFFFFF00u}}}};
          }};
}

void BM_SweepSilentBlock(benchmark::State& state) {
  test::VethPair veth("hvb0", "hvb1");
  if (!veth.ok() || !veth.addHostAddress("10.78.0.1/24")) return state.SkipWithError("no veth");
  Agent agent(hostEnd("10.78.0.1"));
  double cpu = 0;
  for (auto _ : state) {
    const double c0 = cpuSeconds();
    agent.httpSweep();
    cpu += cpuSeconds() - c0;
  }
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  state.counters["bound_s"] = 6 * 0.350;
}
BENCHMARK(BM_SweepSilentBlock)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A minimal state server for every address of the peer end: answer and close.
class StateResponder {
 public:
  explicit StateResponder(int threads) {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
    const int on = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    ok_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(fd_.get(), 512) == 0;
    for (int i = 0; ok_ && i < threads; ++i) workers_.emplace_back([this] { serve(); });
  }
  ~StateResponder() {
    stop_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    for (auto& w : workers_) w.join();
  }
  bool ok() const { return ok_; }

 private:
  void serve() {
    const std::string body = R"({"chip":"X","device":"Prop","board":"halvo-io","fw":"1.4.2"})";
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: "
        "close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    while (!stop_) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      UniqueFd c(::accept(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len));
      if (!c.valid()) continue;
      char buf[2048];
      if (::recv(c.get(), buf, sizeof buf, 0) <= 0) continue;
      ::send(c.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }
  UniqueFd fd_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
};

void BM_SweepBlockWhereAllAnswer(benchmark::State& state) {
  test::VethPair veth("hvb0", "hvb1");
  if (!veth.ok() || !veth.addHostAddress("10.78.0.1/24")) return state.SkipWithError("no veth");
  for (int h = 2; h <= 254; ++h) veth.addPeerAddress("10.78.0." + std::to_string(h) + "/32");
  StateResponder responder(16);
  if (!responder.ok()) return state.SkipWithError("cannot bind port 80");
  size_t found = 0;
  for (auto _ : state) {
    Agent agent(hostEnd("10.78.0.1"));
    agent.httpSweep();
    found = agent.listDevices().size();
  }
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_SweepBlockWhereAllAnswer)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_AnnouncementToRegistry(benchmark::State& state) {
  static Agent* agent = new Agent(hostEnd("10.78.0.1"));  // the listener never ends
  static bool started = false;
  if (!started) {
    started = true;
    if (!agent->startListener()) return state.SkipWithError("no bind");
  }
  if (!test::waitFor([] { return agent->isListening(); })) return state.SkipWithError("no bind");
  UniqueFd tx(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kDiscoveryPort);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  std::vector<double> samples;
  int n = 0;
  for (auto _ : state) {
    const auto text =
        R"({"type":"halvo_discovery","device":"Prop","chip":"U)" + std::to_string(n++) + R"("})";
    const size_t before = agent->registrySize();
    const auto t0 = std::chrono::steady_clock::now();
    ::sendto(tx.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    while (agent->registrySize() == before) {
    }
    samples.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(samples.begin(), samples.end());
  state.counters["median_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[samples.size() * 99 / 100];
}
BENCHMARK(BM_AnnouncementToRegistry)->Iterations(2000)->UseRealTime();

AgentOptions venueEnd() {
  const uint32_t a = *parseDottedIPv4("10.81.0.1");
  return {systemClock(), [a] {
            return std::vector<NetInterface>{{"hvq0", true, false, {{a, 0xFFFFF000u}}}};
          }};
}

// The system's "UDP: ... RcvbufErrors" of this namespace: datagrams dropped for want of room
// in a receive buffer.
long rcvbufErrors() {
  std::ifstream in("/proc/net/snmp");
  std::string line, names;
  while (std::getline(in, line)) {
    if (!line.starts_with("Udp: ")) continue;
    if (names.empty()) {
      names = line;
      continue;
    }
    std::istringstream n(names), v(line);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "RcvbufErrors") return std::stol(value);
  }
  return -1;
}

// Arguments: the answers per controller, the receive buffer asked for (212992: the system's
// default, which the listener had before it asked). 1000 controllers; with 4 answers each
// (three more under chips of their own, halvo-sim's announce_made_up_chips) the burst stands
// for a venue of 4000, past the simulator's limit of 1024 controllers. One discovery query to a
// venue on one interface, answered by every controller of halvo-sim at once from the namespace
// across the veth pair; what reached the registry, and what the system dropped.
void BM_OneQueryToAVenue(benchmark::State& state) {
  const int count = 1000;
  const int answers = static_cast<int>(state.range(0));
  test::VethPair veth("hvq0", "hvq1", test::PeerEnd::OwnNamespace);
  if (!veth.ok() || !veth.addHostAddress("10.81.0.1/20"))
    return state.SkipWithError(("no veth: " + veth.error()).c_str());
  json controllers = json::array();
  for (int i = 0; i < count; ++i) {
    const auto ip = formatIPv4(*parseDottedIPv4("10.81.0.10") + static_cast<uint32_t>(i));
    if (!veth.addPeerAddress(ip + "/20")) return state.SkipWithError("no peer address");
    controllers.push_back(test::controllerAt(
        ip, {{"name", "Prop " + std::to_string(i)}, {"announce_made_up_chips", answers - 1}}));
  }
  test::SimProcess sim;
  if (!sim.start({{"controllers", controllers}}, veth.peerNamespace()))
    return state.SkipWithError(("halvo-sim did not start: " + sim.stderrText()).c_str());

  double heard = 0, dropped = 0, granted = 0;
  for (auto _ : state) {
    auto options = venueEnd();
    options.receiveBuffer = static_cast<int>(state.range(1));
    Agent agent(options);
    if (!agent.startListener().ok()) return state.SkipWithError("port 41000 taken");
    const long before = rcvbufErrors();
    // As the prober sends it: to the limited and the directed broadcast, both of which reach
    // the venue, so every controller answers twice.
    agent.sendProbe();
    test::waitFor([&] { return agent.registrySize() >= static_cast<size_t>(count * answers); },
                  std::chrono::seconds(3));
    heard += static_cast<double>(agent.registrySize());
    dropped += static_cast<double>(rcvbufErrors() - before);
    granted = agent.discoverySnapshot().receiveBuffer.granted;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["heard"] = heard / runs;
  state.counters["RcvbufErrors"] = dropped / runs;
  state.counters["granted_KiB"] = granted / 1024;
}
BENCHMARK(BM_OneQueryToAVenue)
    ->ArgsProduct({{1, 4}, {212992, kDiscoveryReceiveBuffer}})
    ->ArgNames({"answers", "asked"})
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
  halvo::initHttpGlobals();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
