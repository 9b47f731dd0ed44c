// The idle manager: the real halvo-manager program (offscreen) among 50 simulated controllers,
// measured for CPU and resident memory once its first sweep is over.
//
// This program's private network holds the manager with 10.77.0.1/24 on one end of a veth
// pair; the other end sits in a second namespace with halvo-sim serving 50 controllers at
// 10.77.0.11 to .60. They answer the manager's UDP queries every 3 s and its HTTP sweep
// every 20 s, as a quiet escape-room network would.
//
// Usage: bench_shell_idle [--manager PATH] [--sim PATH]   (HALVO_IDLE_SECONDS: window, 60)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/json.h"
#include "testkit/netns.h"
#include "testkit/temp_dir.h"

extern char** environ;

namespace halvo {
namespace {

namespace fs = std::filesystem;

constexpr int kControllers = 50;
std::string gManager, gSim, gWork;

std::string fleetText() {
  json controllers = json::array();
  for (int i = 0; i < kControllers; ++i) {
    controllers.push_back({{"name", "Prop " + std::to_string(i + 1)},
                           {"room", "Room " + std::to_string(i % 5 + 1)},
                           {"hostname", "prop-" + std::to_string(i + 1)},
                           {"ip", "10.77.0." + std::to_string(11 + i)},
                           {"chip", "24A16013D" + std::to_string(100 + i)},
                           {"fw", i == 3 ? "1.5.0-beta2" : "2.0.3"},
                           // A few are found only by the sweep.
                           {"udp", i % 10 != 9}});
  }
  return dumpIndented({{"controllers", controllers}});
}

pid_t spawn(std::vector<std::string> args, const std::string& errFile) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

bool fileHas(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  return all.find(text) != std::string::npos;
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

double statusValue(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1));
  }
  return 0;
}

// The simulator's own namespace, joined to this one by a veth pair; removed on scope exit.
class SimNetwork {
 public:
  SimNetwork() : name_("halvo-idle-" + std::to_string(::getpid())) {
    ok_ = test::run("ip netns add " + name_);
    made_ = ok_;
    ok_ = ok_ && test::run("ip link add hvi0 type veth peer name hvi1") &&
          test::run("ip link set hvi1 netns " + name_) &&
          test::run("ip addr add 10.77.0.1/24 dev hvi0") && test::run("ip link set hvi0 up") &&
          test::run("ip -n " + name_ + " link set lo up");
  }
  ~SimNetwork() {
    test::run("ip link del hvi0");
    if (made_) test::run("ip netns del " + name_);
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  bool addAddresses(const std::string& fleet) {
    FILE* list = ::popen(("'" + gSim + "' --fleet '" + fleet + "' --addresses").c_str(), "r");
    if (!list) return false;
    char line[64];
    int added = 0;
    while (std::fgets(line, sizeof line, list)) {
      std::string address(line);
      while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) {
        address.pop_back();
      }
      if (address.empty()) continue;
      if (!test::run("ip -n " + name_ + " addr add " + address + "/24 dev hvi1")) break;
      ++added;
    }
    if (::pclose(list) != 0 || added < kControllers) return false;
    return test::run("ip -n " + name_ + " link set hvi1 up");
  }

 private:
  std::string name_;
  bool ok_ = false, made_ = false;
};

void BM_IdleManagerWith50Controllers(benchmark::State& state) {
  if (!fs::exists(gSim)) return state.SkipWithError(("no simulator at " + gSim).c_str());
  const std::string fleet = gWork + "/fleet.json";
  std::ofstream(fleet) << fleetText();
  SimNetwork net;
  if (!net.ok() || !net.addAddresses(fleet)) return state.SkipWithError("no namespace/veth");

  const std::string simLog = gWork + "/sim.log";
  const std::string record = gWork + "/record.jsonl";
  const pid_t sim = spawn({"/usr/bin/env", "ip", "netns", "exec", net.name(), gSim, "--fleet",
                           fleet, "--record", record},
                          simLog);
  for (int i = 0; i < 100 && !fileHas(simLog, "halvo-sim: ready"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!fileHas(simLog, "halvo-sim: ready")) {
    stop(sim);
    return state.SkipWithError("the simulator did not get ready");
  }

  const char* secondsText = std::getenv("HALVO_IDLE_SECONDS");
  const int seconds = secondsText ? std::atoi(secondsText) : 60;
  for (auto _ : state) {
    const pid_t manager = spawn({gManager}, gWork + "/manager.log");
    if (manager <= 0) {
      state.SkipWithError(("cannot start " + gManager).c_str());
      break;
    }
    // Past start-up and the first sweep, 20 s after start.
    std::this_thread::sleep_for(std::chrono::seconds(25));
    const double cpu0 = cpuSecondsOf(manager);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = cpuSecondsOf(manager) - cpu0;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(wall);
    state.counters["cpu_percent_of_core"] = 100 * cpu / wall;
    state.counters["rss_MB"] = statusValue(manager, "VmRSS") / 1024;
    state.counters["peak_rss_MB"] = statusValue(manager, "VmHWM") / 1024;
    state.counters["threads"] = statusValue(manager, "Threads");
    stop(manager);
  }
  stop(sim);
  // What reached the fleet over the whole run: proof that the manager was really at work.
  std::ifstream in(record);
  std::string line;
  double stateProbes = 0, queries = 0;
  while (std::getline(in, line)) {
    if (line.find("/api/state") != std::string::npos) ++stateProbes;
    if (line.find("\"query\":true") != std::string::npos) ++queries;
  }
  state.counters["state_probes_received"] = stateProbes;
  state.counters["udp_queries_received"] = queries;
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
  const auto build = fs::canonical("/proc/self/exe").parent_path().parent_path();
  halvo::gManager = (build / "src/shell/halvo-manager").string();
  halvo::gSim = (build / "tools/halvo-sim/halvo-sim").string();
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--manager") halvo::gManager = argv[i + 1];
    if (std::string(argv[i]) == "--sim") halvo::gSim = argv[i + 1];
  }
  const halvo::test::TempDir temp("halvo-bench-idle");
  const std::string& home = temp.path();
  if (home.empty()) return 1;
  halvo::gWork = home;
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
