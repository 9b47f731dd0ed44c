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

#include <algorithm>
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
#include "shell/push_preview_dialog.h"
#include "shell_fixture.h"
#include "sim/sim_process.h"
#include "testkit/command_names.h"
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

// The window's commands that this matrix leaves out, each with its reason; every other one has
// its cases in kCases. A new command lands here first, and without cases or a reason fails
// EveryWindowCommandHasCasesOrAReason.
const char* leftOutBecause(WindowCommand c) {
  switch (c) {
    case WindowCommand::UpdateSelected:
      return "Update All's operation and texts on the ticked controllers";
    case WindowCommand::BackupSelected:
      return "Backup All's walk on the ticked controllers";
    case WindowCommand::NetworkCheck:
      return "sends nothing: it reads what discovery already holds";
    case WindowCommand::ContactSupport:
      return "its diagnostics are the support operation's, in halvoctl's matrix";
    case WindowCommand::BackupHistory:
      return "its restore is halvoctl restore's operation, with the history window's own tests";
    case WindowCommand::Update:
    case WindowCommand::InstallLocalFirmware:
    case WindowCommand::PushConfig:
    case WindowCommand::BackupConfig:
    case WindowCommand::ResetKeepNetwork:
    case WindowCommand::FactoryReset:
    case WindowCommand::ReturnToStandard:
    case WindowCommand::UpdateAll:
    case WindowCommand::BackupAll:
      return nullptr;
  }
  return nullptr;
}

bool isBackup(WindowCommand c) {
  return c == WindowCommand::BackupConfig || c == WindowCommand::BackupAll;
}

// The paths a command's own work goes through, where its faults are put (never the state the
// restart wait reads). The push's first read of /api/config is its safety backup's.
json faultPaths(WindowCommand c) {
  switch (c) {
    case WindowCommand::BackupConfig:
    case WindowCommand::BackupAll:
      return {"/api/config", "/api/config_snapshot", "/api/events/export",
              "/api/events/persistent/export", "/api/events"};
    case WindowCommand::PushConfig:
      return {"/api/config"};
    case WindowCommand::ResetKeepNetwork:
      return {"/api/factory_reset_keep_network"};
    case WindowCommand::FactoryReset:
      return {"/api/device/neuralyze"};
    case WindowCommand::Update:
    case WindowCommand::UpdateAll:
    case WindowCommand::InstallLocalFirmware:
      return {"/api/ota/upload"};
    case WindowCommand::ReturnToStandard:
      return {"/api/ota/apply"};
    default:
      return {};
  }
}

// kind "admin" is the 401: the controller wants a code and the window has none to send.
struct Case {
  const char* name;
  WindowCommand command;
  const char* kind;
  const char* shown;  // a part of what the operator is shown (dialogs, then the status line)
  bool done;          // whether the command's work really reached the faulty controller
};

// Restart faults only for the commands that restart a controller; an upload reset only for
// uploads. A reset command's job ends when the controller takes it, so a restart that never
// ends or takes no time after it is still a success.
const Case kCases[] = {
    {"Slow", WindowCommand::BackupConfig, "slow",
     "Manual backup failed: backup fetch failed: ", false},
    {"HttpError", WindowCommand::BackupConfig, "http_error",
     "Manual backup failed: backup fetch failed: http_500:", false},
    {"Reject", WindowCommand::BackupConfig, "reject",
     "Manual backup failed: backup fetch failed: the controller answered an error instead "
     "of its configuration: request was rejected by device",
     false},
    {"Garbage", WindowCommand::BackupConfig, "garbage",
     "Manual backup failed: backup fetch failed: invalid_json", false},
    {"Oversized", WindowCommand::BackupConfig, "oversized",
     "Manual backup failed: backup fetch failed: invalid_json", false},
    {"Reset", WindowCommand::BackupConfig, "reset",
     "Manual backup failed: backup fetch failed: ", false},
    {"NoAdminCode", WindowCommand::BackupConfig, "admin", "retry: ", false},

    {"Slow", WindowCommand::BackupAll, "slow",
     "Backup-all complete. Success: 1, auth failed: 0, failed: 1.", false},
    {"HttpError", WindowCommand::BackupAll, "http_error",
     "Backup-all complete. Success: 1, auth failed: 0, failed: 1.", false},
    {"Reject", WindowCommand::BackupAll, "reject",
     "Backup-all complete. Success: 1, auth failed: 0, failed: 1.", false},
    {"Garbage", WindowCommand::BackupAll, "garbage",
     "Backup-all complete. Success: 1, auth failed: 0, failed: 1.", false},
    {"Reset", WindowCommand::BackupAll, "reset",
     "Backup-all complete. Success: 1, auth failed: 0, failed: 1.", false},
    // "failed" counts the refused one too.
    {"NoAdminCode", WindowCommand::BackupAll, "admin",
     "Backup-all complete. Success: 1, auth failed: 1, failed: 1.", false},

    {"Slow", WindowCommand::PushConfig, "slow", "Config push failed: ", true},
    {"HttpError", WindowCommand::PushConfig, "http_error", "Config push failed: ", false},
    {"Reject", WindowCommand::PushConfig, "reject",
     "Config push failed: request was rejected by device", false},
    // The push is carried out before the garbage answer, but an answer that is not JSON does not
    // say the controller took it.
    {"Garbage", WindowCommand::PushConfig, "garbage",
     "Config push failed: the controller answered \"\\x1f", true},
    {"Reset", WindowCommand::PushConfig, "reset", "Config push failed: ", false},
    {"NoAdminCode", WindowCommand::PushConfig, "admin", "retry: ", false},

    {"Slow", WindowCommand::ResetKeepNetwork, "slow", "Keep-network reset failed: ", true},
    {"HttpError", WindowCommand::ResetKeepNetwork, "http_error",
     "Keep-network reset failed: ", false},
    {"Reject", WindowCommand::ResetKeepNetwork, "reject",
     "Keep-network reset failed: request was rejected by device", false},
    {"Reset", WindowCommand::ResetKeepNetwork, "reset", "Keep-network reset failed: ", false},
    {"RebootReset", WindowCommand::ResetKeepNetwork, "reboot_reset",
     "Keep-network reset failed: ", true},
    {"NoReturn", WindowCommand::ResetKeepNetwork, "no_return",
     "Keep-network reset sent for Faulty.", true},
    {"FastReboot", WindowCommand::ResetKeepNetwork, "fast_reboot",
     "Keep-network reset sent for Faulty.", true},
    {"NoAdminCode", WindowCommand::ResetKeepNetwork, "admin", "retry: ", false},

    {"Slow", WindowCommand::FactoryReset, "slow", "Neuralyze failed: ", true},
    {"HttpError", WindowCommand::FactoryReset, "http_error", "Neuralyze failed: ", false},
    {"Reject", WindowCommand::FactoryReset, "reject",
     "Neuralyze failed: request was rejected by device", false},
    {"Reset", WindowCommand::FactoryReset, "reset", "Neuralyze failed: ", false},
    {"RebootReset", WindowCommand::FactoryReset, "reboot_reset", "Neuralyze failed: ", true},
    {"NoReturn", WindowCommand::FactoryReset, "no_return", "Neuralyze sent for Faulty.", true},
    {"FastReboot", WindowCommand::FactoryReset, "fast_reboot", "Neuralyze sent for Faulty.", true},
    {"NoAdminCode", WindowCommand::FactoryReset, "admin", "retry: ", false},

    {"Slow", WindowCommand::Update, "slow", "failed", false},
    {"HttpError", WindowCommand::Update, "http_error", "failed", false},
    {"Reject", WindowCommand::Update, "reject", "request was rejected by device", false},
    {"Reset", WindowCommand::Update, "reset", "failed", false},
    {"ResetUpload", WindowCommand::Update, "reset_upload", "failed", false},
    {"RebootReset", WindowCommand::Update, "reboot_reset", "Update complete for Faulty", true},
    {"NoReturn", WindowCommand::Update, "no_return", "failed", true},
    {"FastReboot", WindowCommand::Update, "fast_reboot", "Update complete for Faulty", true},
    {"NoAdminCode", WindowCommand::Update, "admin", "retry: ", false},

    {"Slow", WindowCommand::UpdateAll, "slow",
     "Update-all complete. Targets: 2, skipped special: 0, backup failed: 0, version unavailable: "
     "0, verify failed: 0, failed: 1.",
     false},
    {"HttpError", WindowCommand::UpdateAll, "http_error",
     "Update-all complete. Targets: 2, skipped special: 0, backup failed: 0, version unavailable: "
     "0, verify failed: 0, failed: 1.",
     false},
    {"Reject", WindowCommand::UpdateAll, "reject",
     "Update-all complete. Targets: 2, skipped special: 0, backup failed: 0, version unavailable: "
     "0, verify failed: 0, failed: 1.",
     false},
    {"ResetUpload", WindowCommand::UpdateAll, "reset_upload",
     "Update-all complete. Targets: 2, skipped special: 0, backup failed: 0, version unavailable: "
     "0, verify failed: 0, failed: 1.",
     false},
    {"NoReturn", WindowCommand::UpdateAll, "no_return",
     "Update-all complete. Targets: 2, skipped special: 0, backup failed: 0, version unavailable: "
     "0, verify failed: 1, failed: 1.",
     true},
    {"FastReboot", WindowCommand::UpdateAll, "fast_reboot",
     "Update-all complete. Targets: 2, skipped special: 0, backup failed: 0, version unavailable: "
     "0, verify failed: 0, failed: 0.",
     true},
    {"NoAdminCode", WindowCommand::UpdateAll, "admin",
     "Update-all complete. Targets: 2, skipped special: 0, backup failed: 0, version unavailable: "
     "0, verify failed: 0, failed: 1.",
     false},

    {"Slow", WindowCommand::InstallLocalFirmware, "slow", "failed", false},
    {"HttpError", WindowCommand::InstallLocalFirmware, "http_error", "failed", false},
    {"Reject", WindowCommand::InstallLocalFirmware, "reject", "request was rejected by device",
     false},
    {"Reset", WindowCommand::InstallLocalFirmware, "reset", "failed", false},
    {"ResetUpload", WindowCommand::InstallLocalFirmware, "reset_upload", "failed", false},
    // Told less than happened, never more: the restart's reset reads as a failed upload.
    {"RebootReset", WindowCommand::InstallLocalFirmware, "reboot_reset",
     "status: Upload failed: Post \"http://127.0.0.11/api/ota/upload\": read tcp 127.0.0.11:80: "
     "connection reset by peer",
     true},
    // The install waits for the restart and reads the version back.
    {"NoReturn", WindowCommand::InstallLocalFirmware, "no_return",
     "status: Local firmware install verification failed for Faulty: the controller did not "
     "answer after the restart (expected firmware 3.1.0)",
     true},
    {"FastReboot", WindowCommand::InstallLocalFirmware, "fast_reboot",
     "status: Installed 3.1.0 on Faulty (verified)", true},
    {"NoAdminCode", WindowCommand::InstallLocalFirmware, "admin", "retry: ", false},

    {"Slow", WindowCommand::ReturnToStandard, "slow", "failed", true},
    {"HttpError", WindowCommand::ReturnToStandard, "http_error", "failed", false},
    {"Reject", WindowCommand::ReturnToStandard, "reject",
     "Return to standard failed: request was rejected by device", false},
    {"Garbage", WindowCommand::ReturnToStandard, "garbage",
     "Return to standard failed: the controller answered \"\\x1f", true},
    {"Reset", WindowCommand::ReturnToStandard, "reset", "failed", false},
    {"RebootReset", WindowCommand::ReturnToStandard, "reboot_reset",
     "status: Return to standard failed: Post \"http://127.0.0.11/api/ota/apply\": read tcp "
     "127.0.0.11:80: connection reset by peer",
     true},
    {"NoReturn", WindowCommand::ReturnToStandard, "no_return",
     "Return to standard requested for Faulty.", true},
    {"NoAdminCode", WindowCommand::ReturnToStandard, "admin", "retry: ", false},
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << windowButton(c.command).label << " x " << c.name;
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
    faulty["reads_need_admin"] = isBackup(c.command);
    return faulty;
  }
  json fault = {{"kind", kind}};
  if (kind == "slow") fault["ms"] = kSlowMs;
  if (kind == "oversized") fault["bytes"] = 3 << 20;
  if (kind != "reset_upload" && kind != "reboot_reset" && kind != "no_return" &&
      kind != "fast_reboot")
    fault["paths"] = faultPaths(c.command);
  // The push's preview and its safety backup read the configuration before the push.
  if (c.command == WindowCommand::PushConfig && fault.contains("paths")) fault["skip"] = 2;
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
    } else if (name == kPushPreviewDialogName) {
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

  void start(WindowCommand c, const Device& faulty) {
    switch (c) {
      case WindowCommand::BackupConfig:
        return ui->maintenance().backupOne(faulty);
      case WindowCommand::BackupAll:
        return ui->maintenance().backupAll();
      case WindowCommand::PushConfig: {
        // A file that changes something: one equal to the live configuration is never sent.
        json file = configOf("Faulty");
        file["game"]["room_of"] = "Pushed";
        fileAnswer = writeFile(sim.dir(), "door.json", file.dump());
        return ui->maintenance().pushConfigToOne(faulty);
      }
      case WindowCommand::ResetKeepNetwork:
        return ui->maintenance().resetKeepNetwork(faulty);
      case WindowCommand::FactoryReset:
        return ui->maintenance().factoryReset(faulty);
      case WindowCommand::Update:
        return ui->firmware().updateOne(faulty);
      case WindowCommand::UpdateAll:
        return ui->firmware().updateAll();
      case WindowCommand::InstallLocalFirmware: {
        const std::string path = sim.dir() + "/bundle.zip";
        writeZip(path, {{"app.bin", std::string(150'000, 'a')},
                        {"littlefs.bin", std::string(100'000, 'f')},
                        {"manifest.json", R"({"version": "3.1.0"})"}});
        fileAnswer = path;
        return ui->firmware().installLocalFirmware(faulty);
      }
      case WindowCommand::ReturnToStandard:
        return ui->firmware().returnToStandard(faulty);
      default:
        ADD_FAILURE() << "no way to start " << windowButton(c).label;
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
  const bool done = !isBackup(c.command) && workDone(c);
  EXPECT_EQ(done, c.done) << all;
  if (!done && c.command != WindowCommand::BackupAll && c.command != WindowCommand::UpdateAll) {
    EXPECT_FALSE(claimsSuccess(all)) << all;
  }

  // 3. Every backup folder holds its own controller's configuration; a failed backup leaves
  // no folder that looks finished.
  const bool backupCommand = isBackup(c.command);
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
  if (c.command == WindowCommand::UpdateAll) {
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

std::string paramName(const testing::TestParamInfo<Case>& info) {
  return caseName(info.param.command) + "_" + info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Commands, FaultMatrixWindow, testing::ValuesIn(kCases), paramName);

TEST(FaultMatrixWindowCoverage, EveryWindowCommandHasCasesOrAReason) {
  for (const auto& command : commandTable()) {
    for (const auto& button : command.buttons) {
      const bool hasCases =
          std::ranges::any_of(kCases, [&](const Case& c) { return c.command == button.id; });
      EXPECT_NE(hasCases, leftOutBecause(button.id) != nullptr) << button.label;
    }
  }
}

}  // namespace
}  // namespace halvo::test
