// The desktop shell under the offscreen platform: an unchanged list refresh and the first
// list of 500 controllers, and start to first frame of the window.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "client/http_client.h"
#include "discovery/agent.h"
#include "shell/ui.h"
#include "testkit/netns.h"
#include "testkit/temp_dir.h"

extern char** environ;

namespace halvo {
namespace {

constexpr int kDevices = 500;

AgentOptions quietAgent() {
  return {systemClock(), [] { return std::vector<NetInterface>{}; }};
}

void fill(Agent& agent, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string ip = "10.77." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 2);
    agent.upsertDevice({{"type", "halvo_discovery"},
                        {"device", "Prop " + std::to_string(i)},
                        {"room", "Room " + std::to_string(i % 25)},
                        {"hostname", "prop-" + std::to_string(i)},
                        {"ip", ip},
                        {"chip", "C" + std::to_string(100000 + i)},
                        {"chip_model", "ESP32-S3"},
                        {"board", "halvo-io-8"},
                        {"fw", i % 50 == 0 ? "1.5.0-beta2" : "1.4.2"}},
                       ip);
  }
}

struct Shell {
  Agent agent{quietAgent()};
  std::unique_ptr<UI> ui;
  Shell() {
    fill(agent, kDevices);
    ui = newUI(agent);
    ui->window()->show();
    ui->deviceList().refresh();
    QCoreApplication::processEvents();
  }
};

void BM_RefreshUnchanged500(benchmark::State& state) {
  Shell s;
  for (auto _ : state) s.ui->deviceList().refresh();
}
BENCHMARK(BM_RefreshUnchanged500)->Unit(benchmark::kMicrosecond);

// The part of every refresh that is not the shell's own work.
void BM_ProbeSendOnly(benchmark::State& state) {
  Agent agent(quietAgent());
  for (auto _ : state) agent.sendProbe();
}
BENCHMARK(BM_ProbeSendOnly)->Unit(benchmark::kMicrosecond);

// The first list of 500 cards in a new window: the refresh itself, then with the layout and
// painting that follow in the event loop.
void BM_FirstList500(benchmark::State& state) {
  Agent agent(quietAgent());
  fill(agent, kDevices);
  const bool settle = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto ui = newUI(agent);
    ui->window()->show();
    QCoreApplication::processEvents();
    state.ResumeTiming();
    ui->deviceList().refresh();
    if (settle) QCoreApplication::processEvents();
    state.PauseTiming();
    ui.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstList500)->Arg(0)->Arg(1)->ArgNames({"settled"})->Unit(benchmark::kMillisecond);

// Child side of the start-up benchmark: the program's start-up sequence, ending at the
// window's first paint.
[[noreturn]] void firstFrameChild() {
  halvo::initHttpGlobals();
  auto* agent = new Agent();
  // A taken port leaves discovery to the sweep, as in the program.
  [[maybe_unused]] auto listening = agent->startDiscovery();
  agent->sendProbe();
  auto* ui = newUI(*agent).release();
  ui->deviceList().refresh();
  startListRefresh(*ui);
  struct FirstPaint : QObject {
    QWidget* win;
    explicit FirstPaint(QWidget* w) : win(w) {}
    bool eventFilter(QObject* o, QEvent* e) override {
      if (e->type() == QEvent::Paint && o->isWidgetType() &&
          static_cast<QWidget*>(o)->window() == win) {
        std::fflush(nullptr);
        std::_Exit(0);
      }
      return false;
    }
  };
  qApp->installEventFilter(new FirstPaint(ui->window()));
  ui->window()->show();
  QApplication::exec();
  std::_Exit(1);
}

void BM_StartToFirstFrame(benchmark::State& state) {
  for (auto _ : state) {
    char self[] = "/proc/self/exe";
    char mode[] = "--first-frame-child";
    char* argv[] = {self, mode, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn failed");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("child failed");
  }
}
BENCHMARK(BM_StartToFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
}  // namespace halvo

int main(int argc, char** argv) {
  // Discovery traffic of the program under test stays in a network of its own.
  if (!halvo::test::enterPrivateNetwork()) {
    std::fprintf(stderr, "bench_shell: needs a private network namespace (run as root)\n");
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::optional<halvo::test::TempDir> temp;
  if (argc < 2 || std::string(argv[1]) != "--first-frame-child") {
    const std::string& home = temp.emplace("halvo-bench-shell").path();
    if (home.empty()) return 1;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (argc >= 2 && std::string(argv[1]) == "--first-frame-child") halvo::firstFrameChild();

  halvo::initHttpGlobals();
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
