// The window among a fleet of N simulated controllers: what each thing the operator does costs
// the UI thread, from the first full list to a Network Check refresh, and the memory at rest.
//
// This program's private network holds the window's agent with 10.78.0.1/22 on one end of a
// veth pair; the other end sits in a namespace of its own with halvo-sim serving N
// controllers at 10.78.0.2 onwards (250 to a /24). Discovery runs for real (UDP queries, the
// HTTP sweep); the measures start once the registry holds all N. Each figure is the UI
// thread's time from the operator's event to the end of the work it posted (deletions,
// layout), in milliseconds.
//
// Usage: bench_shell_fleet [--controllers N] [--sim PATH]   (run as root; see bench/README.md)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/http_client.h"
#include "common/json.h"
#include "discovery/agent.h"
#include "shell/network_check.h"
#include "shell/ui.h"
#include "testkit/netns.h"
#include "testkit/temp_dir.h"

// Puts a window and its agent in this process against simulated controllers and prints one table
// row of timings and memory. main prepares the network, a temporary home and the options, then
// hands over to run, whose order matters: addresses, simulator, agent and window, full registry,
// operator steps, row. A step's cost is the wall-clock time of a direct call plus settle. TimedApp
// collects the one figure no direct call triggers, the timer refreshes of the Network Check
// window. A successful run ends the process inside run, so main gets a value back only on failure.
extern char** environ;

namespace halvo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string addressOf(int i) {
  return "10.78." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 2);
}

// Padding keeps the numbers at one width, 5 becoming "005"; the search text typed in run relies on
// this form.
std::string threeDigits(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "%03d", n);
  return text;
}

// Rooms repeat after 100 controllers, so a fleet of 1000 has ten in each. Chip and address both
// derive from the index, which lets run rebuild the announcement of one controller later.
std::string fleetText(int n) {
  json controllers = json::array();
  for (int i = 0; i < n; ++i) {
    controllers.push_back({{"name", "Prop " + threeDigits(i)},
                           {"room", "Room " + threeDigits(i % 100)},
                           {"ip", addressOf(i)},
                           {"chip", "24A16" + std::to_string(1000000 + i)},
                           {"fw", i % 50 == 0 ? "1.5.0-beta2" : "2.0.3"}});
  }
  return dumpIndented({{"controllers", controllers}});
}

// A file that does not exist yet reads as empty and answers false, so the caller can poll before
// the log is there.
bool fileHas(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  return all.find(text) != std::string::npos;
}

// The kernel gives the value in kB; stod skips the blanks before the number and stops at the unit.
// Without such a line the result is 0.
double rssMB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

// processEvents alone can leave deleteLater objects waiting when no event loop is running, so
// their deletion is sent explicitly. Handling one round may post more work, hence three rounds;
// the fixed number also keeps a repeating timer from holding it here.
void settle() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

// Milliseconds of the UI thread for one operator step and what it posted.
double timed(const std::function<void()>& step) {
  const auto t0 = Clock::now();
  step();
  settle();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// processEvents returns as soon as nothing is pending, so the short sleep keeps the loop from
// spinning. A handler is not cut off at the end, so the wait can run over the period.
void runEventsFor(std::chrono::milliseconds period) {
  const auto end = Clock::now() + period;
  while (Clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Gives the middle sample and the largest. With an even number it takes the upper of the two
// middle ones: of six samples, the fourth in order. The empty check must come first, since back()
// needs an element.
struct Figures {
  std::vector<double> samples;
  void add(double ms) { samples.push_back(ms); }
  std::string text() const {
    if (samples.empty()) return "-";
    auto sorted = samples;
    std::sort(sorted.begin(), sorted.end());
    char out[64];
    std::snprintf(out, sizeof out, "%.1f (max %.1f)", sorted[sorted.size() / 2], sorted.back());
    return out;
  }
};

// The time the UI thread spends in the Network Check window's refresh timer, measured at the
// application's event dispatch.
class TimedApp : public QApplication {
 public:
  using QApplication::QApplication;
  Figures networkCheck;
  bool notify(QObject* receiver, QEvent* event) override {
    // Only a QTimer whose direct parent is the Network Check window counts; everything else is
    // dispatched untimed. The figure covers the timer's own handler, without the settle that timed
    // adds.
    const bool ours = event->type() == QEvent::Timer && qobject_cast<QTimer*>(receiver) &&
                      receiver->parent() &&
                      receiver->parent()->objectName() == kNetworkCheckWindowName;
    if (!ours) return QApplication::notify(receiver, event);
    const auto t0 = Clock::now();
    const bool done = QApplication::notify(receiver, event);
    networkCheck.add(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    return done;
  }
};

// The bar before the address makes the whole last part of the ID match, not just its final digits.
// Gives null when no card has the address.
QWidget* cardOf(UI& ui, const std::string& ip) {
  for (auto* card : ui.deviceList().cards()) {
    if (card->property("deviceID").toString().endsWith(QString::fromStdString("|" + ip)))
      return card;
  }
  return nullptr;
}

QPushButton* buttonIn(QWidget* root, const QString& text) {
  for (auto* b : root->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// sendEvent delivers at once, so the target has handled both events when this returns. The line
// edit inserts the text, not the key code, which is why run can send Key_A for every character but
// the space.
void key(QWidget* target, int code, const QString& text) {
  QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier, text);
  QKeyEvent release(QEvent::KeyRelease, code, Qt::NoModifier, text);
  QCoreApplication::sendEvent(target, &press);
  QCoreApplication::sendEvent(target, &release);
}

int run(TimedApp& app, int n, const std::string& sim, const std::string& work) {
  const std::string fleet = work + "/fleet.json";
  std::ofstream(fleet) << fleetText(n);
  test::VethPair veth("hvf0", "hvf1", test::PeerEnd::OwnNamespace);
  if (!veth.ok() || !veth.addHostAddress("10.78.0.1/22")) {
    std::fprintf(stderr, "bench_shell_fleet: no veth pair: %s\n", veth.error().c_str());
    return 1;
  }
  // The simulator's end carries one address per controller, and all must exist before the
  // simulator starts.
  for (int i = 0; i < n; ++i) {
    if (!veth.addPeerAddress(addressOf(i) + "/22")) return 1;
  }
  const std::string simLog = work + "/sim.log";
  // posix_spawn does not search PATH, so env is named in full and finds ip. The argv pointers lead
  // into these strings, so args must stay unchanged until the spawn is done.
  std::vector<std::string> args{"/usr/bin/env",       "ip", "netns",   "exec",
                                veth.peerNamespace(), sim,  "--fleet", fleet};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 2 goes to the log, which is where the ready line is looked for below.
  posix_spawn_file_actions_addopen(&actions, 2, simLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t simPid = 0;
  const int spawned = posix_spawn(&simPid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return 1;
  // Every exit after the spawn has to call this, as nothing else ends the child; waitpid also
  // reaps it.
  const auto stopSim = [&] {
    ::kill(simPid, SIGTERM);
    int status = 0;
    ::waitpid(simPid, &status, 0);
  };
  // Waits at most 300 times 100 ms, about 30 seconds, and looks once more afterwards to tell
  // success from timeout.
  for (int i = 0; i < 300 && !fileHas(simLog, "halvo-sim: ready"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!fileHas(simLog, "halvo-sim: ready")) {
    std::fprintf(stderr, "bench_shell_fleet: the simulator did not get ready\n");
    stopSim();
    return 1;
  }

  auto* agent = new Agent();
  [[maybe_unused]] auto listening = agent->startDiscovery();
  auto ui = newUI(*agent);
  ui->window()->resize(1280, 800);
  ui->window()->show();
  settle();
  // The baseline: window and agent are up, but no refresh has been asked for yet.
  const double rssEmpty = rssMB();
  // The registry fills from the UDP answers and the sweep; the window looks only then.
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  // Events keep running while waiting, in slices of 200 ms, so the window stays alive up to the
  // deadline.
  while (agent->registrySize() < static_cast<size_t>(n) && Clock::now() < deadline)
    runEventsFor(std::chrono::milliseconds(200));
  if (agent->registrySize() < static_cast<size_t>(n)) {
    std::fprintf(stderr, "bench_shell_fleet: the registry holds %zu of %d\n", agent->registrySize(),
                 n);
    stopSim();
    return 1;
  }
  auto& list = ui->deviceList();
  const double firstList = timed([&] { list.refresh(); });
  // A different number of cards is only reported; the measures go on.
  if (list.cards().size() != static_cast<size_t>(n)) {
    std::fprintf(stderr, "bench_shell_fleet: %zu cards for %d controllers\n", list.cards().size(),
                 n);
  }

  Figures unchanged, oneChange, tick, expand, searchKey;
  for (int i = 0; i < 5; ++i) unchanged.add(timed([&] { list.refresh(); }));
  const int middle = n / 2;
  const std::string ip = addressOf(middle);
  // Only the firmware differs from the fleet file, 2.0.4 up to 2.0.8, so each refresh meets one
  // changed controller. The upsert stays outside the timed step.
  for (int i = 0; i < 5; ++i) {
    agent->upsertDevice({{"type", "halvo_discovery"},
                         {"device", "Prop " + threeDigits(middle)},
                         {"room", "Room " + threeDigits(middle % 100)},
                         {"ip", ip},
                         {"chip", "24A16" + std::to_string(1000000 + middle)},
                         {"fw", "2.0." + std::to_string(4 + i)}},
                        ip);
    oneChange.add(timed([&] { list.refresh(); }));
  }
  // The card is looked up before the timing starts, so the search for it is not in the figure. An
  // even number of clicks leaves the box as it was.
  for (int i = 0; i < 6; ++i) {
    auto* box = cardOf(*ui, ip)->findChild<QCheckBox*>("selectDevice");
    tick.add(timed([&] { box->click(); }));
  }
  // The button's label changes with its state, so the text looked for alternates; after six clicks
  // the card is collapsed again.
  for (int i = 0; i < 6; ++i) {
    auto* toggle = buttonIn(cardOf(*ui, ip), i % 2 == 0 ? "Expand" : "Collapse");
    expand.add(timed([&] { toggle->click(); }));
  }
  // Eight characters, then eight backspaces, give sixteen samples and leave the field as it was.
  // With 1000 controllers the full text names a room of ten.
  auto* search = ui->window()->findChild<QLineEdit*>("searchEntry");
  search->setFocus();
  const QString typed = "Room 042";
  for (const QChar c : typed) {
    searchKey.add(timed([&] { key(search, c == ' ' ? Qt::Key_Space : Qt::Key_A, c); }));
  }
  for (int i = 0; i < typed.size(); ++i)
    searchKey.add(timed([&] { key(search, Qt::Key_Backspace, {}); }));

  const double networkOpen = timed([&] { openNetworkCheckWindow(*ui); });
  // Lets the window's refresh timer fire on its own, which fills app.networkCheck.
  runEventsFor(std::chrono::milliseconds(5'500));
  for (auto* w : QApplication::topLevelWidgets())
    if (w->objectName() == kNetworkCheckWindowName) w->close();
  settle();
  runEventsFor(std::chrono::milliseconds(500));
  // Taken with the Network Check window closed and its deletions handled, while the full list is
  // still shown.
  const double rssRest = rssMB();

  std::printf("| %d | %.0f | %s | %s | %s | %s | %s | %.0f | %s | %.0f (%.0f before the list) |\n",
              n, firstList, unchanged.text().c_str(), oneChange.text().c_str(), tick.text().c_str(),
              expand.text().c_str(), searchKey.text().c_str(), networkOpen,
              app.networkCheck.text().c_str(), rssRest, rssEmpty);
  // _Exit does not flush stdio, so the row could be lost without this.
  std::fflush(stdout);
  stopSim();
  // The discovery threads still use the agent: end without tearing it down.
  std::_Exit(0);
}

}  // namespace
}  // namespace halvo

int main(int argc, char** argv) {
  if (!halvo::test::enterPrivateNetwork()) {
    std::fprintf(stderr, "bench_shell_fleet: needs a private network namespace (run as root)\n");
    return 1;
  }
  namespace fs = std::filesystem;
  // From build/bench/bench_shell_fleet this gives build, under which the simulator is expected.
  const auto build = fs::canonical("/proc/self/exe").parent_path().parent_path();
  std::string sim = (build / "tools/halvo-sim/halvo-sim").string();
  int n = 1000;
  // Stopping one short of the end means argv[i + 1] is there; an option without its value is
  // ignored.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--sim") sim = argv[i + 1];
    if (std::string(argv[i]) == "--controllers") n = std::atoi(argv[i + 1]);
  }
  // The upper limit is four blocks of 250 addresses, what the /22 holds under addressOf. Text that
  // is not a number becomes 0 and is refused here too.
  if (n < 1 || n > 1000) {
    std::fprintf(stderr, "bench_shell_fleet: --controllers takes 1 to 1000\n");
    return 2;
  }
  const halvo::test::TempDir temp("halvo-bench-fleet");
  const std::string& home = temp.path();
  if (home.empty()) return 1;
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  std::signal(SIGPIPE, SIG_IGN);
  halvo::initHttpGlobals();
  // Qt sees only the program name, not the options above. QApplication keeps a reference to this
  // count, so it must outlive app.
  int qtArgc = 1;
  halvo::TimedApp app(qtArgc, argv);
  return halvo::run(app, n, sim, home);
}
