// Every window command that talks to controllers, against one faulty controller beside a
// healthy one: what the operator is shown, that no success is claimed for what did not happen,
// the backup folders and the settings file, and that the event loop keeps turning meanwhile.

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/app_config.h"
#include "shell/admin_retry.h"
#include "shell/command_runner.h"
#include "shell/confirmations.h"
#include "shell/flow_dialogs.h"
#include "shell/job_window.h"
#include "shell_fixture.h"
#include "sim/sim_process.h"
#include "testkit/netns.h"
#include "testkit/test_files.h"

namespace halvo::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr const char* kFaultyIP = "127.0.0.11";
constexpr const char* kHealthyIP = "127.0.0.12";
// The shortest request limit that still lets the real answers through on a busy machine; a
// slow fault waits well past it.
constexpr milliseconds kRequestLimit{1'500};
constexpr int kSlowMs = 4'000;

enum class Command {
  Backup,
  BackupAll,
  Push,
  KeepNetwork,
  Neuralyze,
  Update,
  UpdateAll,
  Install,
  ReturnToStandard
};

const char* commandName(Command c) {
  switch (c) {
    case Command::Backup:
      return "Backup";
    case Command::BackupAll:
      return "BackupAll";
    case Command::Push:
      return "Push";
    case Command::KeepNetwork:
      return "KeepNetwork";
    case Command::Neuralyze:
      return "Neuralyze";
    case Command::Update:
      return "Update";
    case Command::UpdateAll:
      return "UpdateAll";
    case Command::Install:
      return "Install";
    case Command::ReturnToStandard:
      return "ReturnToStandard";
  }
  return "?";
}

// The paths a command's own work goes through, where its faults are put (never the state the
// restart wait reads). The push's first read of /api/config is its safety backup's.
json faultPaths(Command c) {
  switch (c) {
    case Command::Backup:
    case Command::BackupAll:
      return {"/api/config", "/api/config_snapshot", "/api/events/export",
              "/api/events/persistent/export", "/api/events"};
    case Command::Push:
      return {"/api/config"};
    case Command::KeepNetwork:
      return {"/api/factory_reset_keep_network"};
    case Command::Neuralyze:
      return {"/api/device/neuralyze"};
    case Command::Update:
    case Command::UpdateAll:
    case Command::Install:
      return {"/api/ota/upload"};
    case Command::ReturnToStandard:
      return {"/api/ota/apply"};
  }
  return {};
}

// kind "admin" is the 401: the controller wants a code and the window has none to send.
struct Case {
  const char* name;
  Command command;
  const char* kind;
  const char* shown;  // a part of what the operator is shown (dialogs, then the status line)
  bool done;          // whether the command's work really reached the faulty controller
};

// Restart faults only for the commands that restart a controller; an upload reset only for
// uploads. A reset command's job ends when the controller takes it, so a restart that never
// ends or takes no time after it is still a success.
const Case kCases[] = {
    {"Slow", Command::Backup, "slow", "Manual backup failed: backup fetch failed: ", false},
    {"HttpError", Command::Backup, "http_error",
     "Manual backup failed: backup fetch failed: http_500:", false},
    {"Reject", Command::Backup, "reject",
     "Manual backup failed: backup fetch failed: the controller answered an error instead "
     "of its configuration: request was rejected by device",
     false},
    {"Garbage", Command::Backup, "garbage",
     "Manual backup failed: backup fetch failed: invalid_json", false},
    {"Oversized", Command::Backup, "oversized",
     "Manual backup failed: backup fetch failed: invalid_json", false},
    {"Reset", Command::Backup, "reset", "Manual backup failed: backup fetch failed: ", false},
    {"NoAdminCode", Command::Backup, "admin", "retry: ", false},

    {"Slow", Command::BackupAll, "slow",
     "Backup-all complete. Success: 1, auth failed: 0, failed: 1.", false},
    {"HttpError", Command::BackupAll, "http_error",
     "Backup-all complete. Success: 1, auth failed: 0, failed: 1.", false},
    {"Reject", Command::BackupAll, "reject",
     "Backup-all complete. Success: 1, auth failed: 0, failed: 1.", false},
    {"Garbage", Command::BackupAll, "garbage",
     "Backup-all complete. Success: 1, auth failed: 0, failed: 1.", false},
    {"Reset", Command::BackupAll, "reset",
     "Backup-all complete. Success: 1, auth failed: 0, failed: 1.", false},
    // "failed" counts the refused one too.
    {"NoAdminCode", Command::BackupAll, "admin",
     "Backup-all complete. Success: 1, auth failed: 1, failed: 1.", false},

    {"Slow", Command::Push, "slow", "Config push failed: ", true},
    {"HttpError", Command::Push, "http_error", "Config push failed: ", false},
    {"Reject", Command::Push, "reject", "Config push failed: request was rejected by device",
     false},
    // The push is carried out before the garbage answer, but an answer that is not JSON does not
    // say the controller took it.
    {"Garbage", Command::Push, "garbage", "Config push failed: the controller answered \"\\x1f",
     true},
    {"Reset", Command::Push, "reset", "Config push failed: ", false},
    {"NoAdminCode", Command::Push, "admin", "retry: ", false},

    {"Slow", Command::KeepNetwork, "slow", "Keep-network reset failed: ", true},
    {"HttpError", Command::KeepNetwork, "http_error", "Keep-network reset failed: ", false},
    {"Reject", Command::KeepNetwork, "reject",
     "Keep-network reset failed: request was rejected by device", false},
    {"Reset", Command::KeepNetwork, "reset", "Keep-network reset failed: ", false},
    {"RebootReset", Command::KeepNetwork, "reboot_reset", "Keep-network reset failed: ", true},
    {"NoReturn", Command::KeepNetwork, "no_return", "Keep-network reset sent for Faulty.", true},
    {"FastReboot", Command::KeepNetwork, "fast_reboot", "Keep-network reset sent for Faulty.",
     true},
    {"NoAdminCode", Command::KeepNetwork, "admin", "retry: ", false},

    {"Slow", Command::Neuralyze, "slow", "Neuralyze failed: ", true},
    {"HttpError", Command::Neuralyze, "http_error", "Neuralyze failed: ", false},
    {"Reject", Command::Neuralyze, "reject", "Neuralyze failed: request was rejected by device",
     false},
    {"Reset", Command::Neuralyze, "reset", "Neuralyze failed: ", false},
    {"RebootReset", Command::Neuralyze, "reboot_reset", "Neuralyze failed: ", true},
    {"NoReturn", Command::Neuralyze, "no_return", "Neuralyze sent for Faulty.", true},
    {"FastReboot", Command::Neuralyze, "fast_reboot", "Neuralyze sent for Faulty.", true},
    {"NoAdminCode", Command::Neuralyze, "admin", "retry: ", false},

    {"Slow", Command::Update, "slow", "failed", false},
    {"HttpError", Command::Update, "http_error", "failed", false},
    {"Reject", Command::Update, "reject", "request was rejected by device", false},
    {"Reset", Command::Update, "reset", "failed", false},
    {"ResetUpload", Command::Update, "reset_upload", "failed", false},
    {"RebootReset", Command::Update, "reboot_reset", "Update complete for Faulty", true},
    {"NoReturn", Command::Update, "no_return", "failed", true},
    {"FastReboot", Command::Update, "fast_reboot", "Update complete for Faulty", true},
    {"NoAdminCode", Command::Update, "admin", "retry: ", false},

    {"Slow", Command::UpdateAll, "slow",
     "Update-all complete. Targets: 2, skipped special: 0, backup failed: 0, version unavailable: "
     "0, verify failed: 0, failed: 1.",
     false},
    {"HttpError", Command::UpdateAll, "http_error",
     "Update-all complete. Targets: 2, skipped special: 0, backup failed: 0, version unavailable: "
     "0, verify failed: 0, failed: 1.",
     false},
    {"Reject", Command::UpdateAll, "reject",
     "Update-all complete. Targets: 2, skipped special: 0, backup failed: 0, version unavailable: "
     "0, verify failed: 0, failed: 1.",
     false},
    {"ResetUpload", Command::UpdateAll, "reset_upload",
     "Update-all complete. Targets: 2, skipped special: 0, backup failed: 0, version unavailable: "
     "0, verify failed: 0, failed: 1.",
     false},
    {"NoReturn", Command::UpdateAll, "no_return",
     "Update-all complete. Targets: 2, skipped special: 0, backup failed: 0, version unavailable: "
     "0, verify failed: 1, failed: 1.",
     true},
    {"FastReboot", Command::UpdateAll, "fast_reboot",
     "Update-all complete. Targets: 2, skipped special: 0, backup failed: 0, version unavailable: "
     "0, verify failed: 0, failed: 0.",
     true},
    {"NoAdminCode", Command::UpdateAll, "admin",
     "Update-all complete. Targets: 2, skipped special: 0, backup failed: 0, version unavailable: "
     "0, verify failed: 0, failed: 1.",
     false},

    {"Slow", Command::Install, "slow", "failed", false},
    {"HttpError", Command::Install, "http_error", "failed", false},
    {"Reject", Command::Install, "reject", "request was rejected by device", false},
    {"Reset", Command::Install, "reset", "failed", false},
    {"ResetUpload", Command::Install, "reset_upload", "failed", false},
    // Told less than happened, never more: the restart's reset reads as a failed upload.
    {"RebootReset", Command::Install, "reboot_reset",
     "status: Upload failed: Post \"http://127.0.0.11/api/ota/upload\": read tcp 127.0.0.11:80: "
     "connection reset by peer",
     true},
    // The install waits for the restart and reads the version back.
    {"NoReturn", Command::Install, "no_return",
     "status: Local firmware install verification failed for Faulty: the controller did not "
     "answer after the restart (expected firmware 3.1.0)",
     true},
    {"FastReboot", Command::Install, "fast_reboot", "status: Installed 3.1.0 on Faulty (verified)",
     true},
    {"NoAdminCode", Command::Install, "admin", "retry: ", false},

    {"Slow", Command::ReturnToStandard, "slow", "failed", true},
    {"HttpError", Command::ReturnToStandard, "http_error", "failed", false},
    {"Reject", Command::ReturnToStandard, "reject",
     "Return to standard failed: request was rejected by device", false},
    {"Garbage", Command::ReturnToStandard, "garbage",
     "Return to standard failed: the controller answered \"\\x1f", true},
    {"Reset", Command::ReturnToStandard, "reset", "failed", false},
    {"RebootReset", Command::ReturnToStandard, "reboot_reset",
     "status: Return to standard failed: Post \"http://127.0.0.11/api/ota/apply\": read tcp "
     "127.0.0.11:80: connection reset by peer",
     true},
    {"NoReturn", Command::ReturnToStandard, "no_return", "Return to standard requested for Faulty.",
     true},
    {"NoAdminCode", Command::ReturnToStandard, "admin", "retry: ", false},
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << commandName(c.command) << " x " << c.name;
}

json configOf(const std::string& name) {
  return {{"device", {{"label", name}}},
          {"network", {{"dhcp", true}}},
          {"io", {{"pins", json::array()}}},
          {"game", {{"room_of", name}}}};
}

json controller(const std::string& ip, const std::string& name, const std::string& code) {
  return {{"ip", ip},
          {"name", name},
          {"chip", "chip-" + ip},
          {"fw", "2.0.3"},
          {"board", "halvo-main-eth"},
          {"admin_code", code},
          {"reboot_ms", 300},
          {"config", configOf(name)}};
}

json faultyController(const Case& c) {
  json faulty = controller(kFaultyIP, "Faulty", "1234");
  const std::string kind = c.kind;
  if (kind == "admin") {
    // The backups' refusal comes from their reads; the other commands' from their writes.
    faulty["reads_need_admin"] = c.command == Command::Backup || c.command == Command::BackupAll;
    return faulty;
  }
  json fault = {{"kind", kind}};
  if (kind == "slow") fault["ms"] = kSlowMs;
  if (kind == "oversized") fault["bytes"] = 3 << 20;
  if (kind != "reset_upload" && kind != "reboot_reset" && kind != "no_return" &&
      kind != "fast_reboot")
    fault["paths"] = faultPaths(c.command);
  if (c.command == Command::Push && fault.contains("paths")) fault["skip"] = 1;
  faulty["faults"] = json::array({fault});
  return faulty;
}

// Plays the operator: answers every question the command asks (Yes, the typed word, the
// latest version), cancels the admin-code retry, writes down and closes every closing dialog,
// and counts its own ticks, which only come while the event loop turns.
class Operator : public QObject {
 public:
  explicit Operator(UI& ui) : ui_(ui) {
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
    timer_.start(5);
  }
  std::vector<std::string> shown;
  int ticks = 0;
  int ticksWhileWorking = 0;
  int quietTicks = 0;
  bool inCall = false;  // inside the command's own call, which may turn a loop of its own

 private:
  void tick() {
    ++ticks;
    bool busy = inCall || ui_.runner().workersRunning() > 0;
    for (auto* w : QApplication::topLevelWidgets()) {
      if (!w->isVisible() || w == ui_.window()) continue;
      const QString name = w->objectName();
      if (name == "progressDialog") {
        busy = true;
      } else if (handle(w, name)) {
        busy = true;
      }
    }
    if (busy) ++ticksWhileWorking;
    quietTicks = busy ? 0 : quietTicks + 1;
  }

  bool handle(QWidget* w, const QString& name) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if ((name == kConfirmDialogName || name == kRestartConfirmDialogName) && box) {
      QTest::mouseClick(box->button(QMessageBox::Yes), Qt::LeftButton);
    } else if (name == kConfirmDialogName) {
      QTest::mouseClick(w->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Yes),
                        Qt::LeftButton);
    } else if (name == kFinalConfirmDialogName) {
      auto* entry = w->findChild<QLineEdit*>("confirmWordEntry");
      entry->setText(entry->placeholderText().mid(QString("Type ").size()));
      for (auto* b : w->findChildren<QPushButton*>())
        if (b->text() != "Cancel") QTest::mouseClick(b, Qt::LeftButton);
    } else if (name == kVersionDialogName) {
      w->findChild<QComboBox*>()->setCurrentIndex(0);
      for (auto* b : w->findChildren<QPushButton*>())
        if (b->text() == "Use Selection") QTest::mouseClick(b, Qt::LeftButton);
    } else if (name == kAdminRetryDialogName) {
      if (ui_.runner().workersRunning() > 0) return true;
      shown.push_back("retry: " + w->findChildren<QLabel*>().back()->text().toStdString());
      for (auto* b : w->findChildren<QPushButton*>())
        if (b->text() == "Cancel") QTest::mouseClick(b, Qt::LeftButton);
    } else if (name == "errorDialog") {
      shown.push_back("error: " +
                      w->findChild<QPlainTextEdit*>("errorText")->toPlainText().toStdString());
      w->close();
    } else if ((name == kInfoDialogName || name == "operationDialog") && box) {
      shown.push_back(box->windowTitle().toStdString() + ": " + box->text().toStdString());
      box->close();
    } else if (name == kJobSummaryDialogName) {
      shown.push_back(w->windowTitle().toStdString() + ": " +
                      w->findChild<QLabel*>("jobSummaryCounts")->text().toStdString());
      w->close();
    } else {
      return false;
    }
    return true;
  }

  UI& ui_;
  QTimer timer_;
};

class FaultMatrixWindow : public ShellTest, public testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    HALVO_REQUIRE_ISOLATED_NETWORK();
    ::setenv("TZ", "UTC", 1);
    ::setenv("HALVO_CLOUD_MANIFEST_URL", "http://127.0.0.2:8080/api/firmware/manifest", 1);
    ShellTest::SetUp();
    // The window over an agent whose requests give up after kRequestLimit.
    ui.reset();
    AgentOptions options;
    options.now = [this] { return wallMs.load(); };
    options.interfaces = [] { return std::vector<NetInterface>{}; };
    options.requestTimeout = kRequestLimit;
    agent = std::make_unique<Agent>(options);
    makeUI();

    const Case& c = GetParam();
    const json release = {{"version", "2.1.0"},   {"channel", "stable-eth"},
                          {"default", true},      {"boards", {"halvo-main-eth"}},
                          {"app_bytes", 150'000}, {"fs_bytes", 100'000}};
    const json fleet = {
        {"controllers", {faultyController(c), controller(kHealthyIP, "Healthy", "")}},
        {"cloud", {{"ip", "127.0.0.2"}, {"port", 8080}, {"releases", {release}}}},
        {"udp", {{"enabled", false}}}};
    ASSERT_TRUE(sim.start(fleet)) << sim.stderrText();
    root = sim.dir() + "/backups";
    ui->controlCard().setBackupRoot(root);
    ASSERT_TRUE(ui->controlCard().saveSettings().ok());
    settings = readAll(*appConfigPath());
    // Two minutes of restart wait pass in about two seconds.
    auto virtualMs = std::make_shared<std::atomic<int64_t>>(0);
    ui->options().rebootTiming = WaitTiming{[virtualMs] { return milliseconds(virtualMs->load()); },
                                            [virtualMs](milliseconds d) {
                                              *virtualMs += d.count();
                                              std::this_thread::sleep_for(milliseconds(20));
                                            }};
    adminEntry()->setText(std::string(c.kind) == "admin" ? "" : "1234");
  }

  void TearDown() override {
    ShellTest::TearDown();
    ::unsetenv("HALVO_CLOUD_MANIFEST_URL");
  }

  Device listed(const std::string& name, const std::string& ip) {
    announce(name, ip, "Vault", "2.0.3", "halvo-main-eth");
    for (const auto& d : agent->listDevices())
      if (d.ip == ip) return d;
    ADD_FAILURE() << "not listed: " << ip;
    return {};
  }

  void start(Command c, const Device& faulty) {
    switch (c) {
      case Command::Backup:
        return ui->maintenance().backupOne(faulty);
      case Command::BackupAll:
        return ui->maintenance().backupAll();
      case Command::Push: {
        fileAnswer = writeFile(sim.dir(), "door.json", configOf("Faulty").dump());
        return ui->maintenance().pushConfigToOne(faulty);
      }
      case Command::KeepNetwork:
        return ui->maintenance().resetKeepNetwork(faulty);
      case Command::Neuralyze:
        return ui->maintenance().neuralyze(faulty);
      case Command::Update:
        return ui->firmware().updateOne(faulty);
      case Command::UpdateAll:
        return ui->firmware().updateAll();
      case Command::Install: {
        const std::string path = sim.dir() + "/bundle.zip";
        writeZip(path, {{"app.bin", std::string(150'000, 'a')},
                        {"littlefs.bin", std::string(100'000, 'f')},
                        {"manifest.json", R"({"version": "3.1.0"})"}});
        fileAnswer = path;
        return ui->firmware().pushFileToOne(faulty);
      }
      case Command::ReturnToStandard:
        return ui->firmware().returnToStandard(faulty);
    }
  }

  // Whether the faulty controller carried out the command's last request: answered below 400
  // (a refusal in a 200 answer aside) or restarted for it. A slow answer is recorded when
  // it finally leaves, after the command gave up.
  bool workDone(const Case& c) {
    const std::string path = faultPaths(c.command)[0];
    const auto carriedOut = [&](const json& line) {
      if (line.value("path", "") != path || line.value("method", "") != "POST" ||
          !line.value("address", "").starts_with(std::string(kFaultyIP) + ":"))
        return false;
      if (line.contains("upload") && line["upload"].value("target", "") != "app") return false;
      if (line.value("outcome", "").find("restarting") != std::string::npos) return true;
      return line["status"].is_number() && line["status"].get<int>() < 400 &&
             line.value("fault", "") != "reject";
    };
    if (std::string(c.kind) == "slow")
      (void)sim.waitForRecord([&](const json& l) { return l.value("fault", "") == "slow"; },
                              milliseconds(kSlowMs + 3'000));
    for (const auto& line : sim.record())
      if (carriedOut(line)) return true;
    return false;
  }

  SimProcess sim;
  std::string root;
  std::string settings;
};

bool claimsSuccess(const std::string& text) {
  for (const char* word :
       {"Backup saved for Faulty", "complete for Faulty", "sent for Faulty", "requested for Faulty",
        "started for Faulty", "Operation Complete", "Reset command sent", "Applied "})
    if (text.find(word) != std::string::npos) return true;
  return false;
}

TEST_P(FaultMatrixWindow, ShowsOnlyWhatHappenedAndStaysResponsive) {
  const Case& c = GetParam();
  const Device faulty = listed("Faulty", kFaultyIP);
  listed("Healthy", kHealthyIP);

  Operator op(*ui);
  op.inCall = true;
  start(c.command, faulty);
  op.inCall = false;
  // Ends once nothing has run or waited for the operator for 40 ticks.
  ASSERT_TRUE(QTest::qWaitFor([&] { return op.quietTicks >= 40; }, 60'000))
      << "the command did not end: " << testing::PrintToString(op.shown);
  op.shown.push_back("status: " + statusText());
  std::string all;
  for (const auto& s : op.shown) all += s + "\n";

  // 1. The operator sees the error that happened, never a success that did not.
  EXPECT_NE(all.find(c.shown), std::string::npos) << all;
  const bool done = c.command != Command::Backup && c.command != Command::BackupAll && workDone(c);
  EXPECT_EQ(done, c.done) << all;
  if (!done && c.command != Command::BackupAll && c.command != Command::UpdateAll) {
    EXPECT_FALSE(claimsSuccess(all)) << all;
  }

  // 3. Every backup folder holds its own controller's configuration; a failed backup leaves
  // no folder that looks finished.
  const bool backupCommand = c.command == Command::Backup || c.command == Command::BackupAll;
  if (fs::exists(root)) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const fs::path folder = e.path().parent_path();
      const std::string device = folder.parent_path().filename().string();
      const bool ofFaulty = device.starts_with("faulty__");
      if (e.path().filename() == "config.json") {
        EXPECT_EQ(json::parse(readAll(e.path()), nullptr, false),
                  configOf(ofFaulty ? "Faulty" : "Healthy"))
            << e.path();
      }
      if (e.path().filename() == "metadata.json" && backupCommand) {
        EXPECT_FALSE(ofFaulty) << "a failed backup left " << e.path();
      }
    }
  }

  // 4. The settings are as they were, but for the choices a fleet update remembers.
  auto now = decodeAppConfig(readAll(*appConfigPath()));
  if (c.command == Command::UpdateAll) {
    // Yes keeps the choices the confirmation offered.
    EXPECT_EQ(fleetUpdateDefaults(now, 8), fleetUpdateDefaults(decodeAppConfig(settings), 8));
    std::erase_if(now.others, [](const auto& m) { return m.name == "fleet_update"; });
  }
  EXPECT_EQ(encodeAppConfig(now), settings);

  // 5. The loop turned while the fault held the work up.
  if (std::string(c.kind) == "slow" || std::string(c.kind) == "no_return") {
    EXPECT_GT(op.ticksWhileWorking, 0);
  }
  EXPECT_EQ(ui->runner().workersRunning(), 0u);
}

std::string caseName(const testing::TestParamInfo<Case>& info) {
  return std::string(commandName(info.param.command)) + "_" + info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Commands, FaultMatrixWindow, testing::ValuesIn(kCases), caseName);

}  // namespace
}  // namespace halvo::test
