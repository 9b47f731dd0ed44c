// The backup windows against the real simulator: the schedule of Backup All.
#include <gmock/gmock.h>

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <filesystem>

#include "common/app_config.h"

#include "shell/flow_dialogs.h"
#include "shell_fixture.h"
#include "sim/sim_process.h"
#include "testkit/netns.h"
#include "testkit/test_files.h"

namespace halvo::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;

constexpr int kWaitMs = 15'000;

class BackupWindows : public ShellTest {
 protected:
  void SetUp() override {
    HALVO_REQUIRE_ISOLATED_NETWORK();
    ::setenv("TZ", "UTC", 1);
    ShellTest::SetUp();
    root = sim.dir() + "/backups";
    ui->controlCard().setBackupRoot(root);
  }

  void startFleet(json controllers) {
    json fleet = {{"controllers", std::move(controllers)}, {"udp", {{"enabled", false}}}};
    ASSERT_TRUE(sim.start(fleet)) << sim.stderrText();
  }

  json controller(const std::string& ip, const std::string& name, json extra = json::object()) {
    json c = {{"ip", ip}, {"name", name}, {"chip", "chip-" + ip}, {"fw", "2.0.3"}};
    c.update(extra);
    return c;
  }

  size_t requestsTo(const std::string& path) const {
    size_t n = 0;
    for (const auto& line : sim.record()) n += line.value("path", "") == path;
    return n;
  }

  std::vector<std::string> savedConfigs() const {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.path().filename() == "config.json") out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Every dialog or message box the window shows.
  static std::vector<QString> shownDialogs() {
    std::vector<QString> out;
    for (auto* w : QApplication::topLevelWidgets())
      if (w->isVisible() && qobject_cast<QDialog*>(w)) out.push_back(w->windowTitle());
    return out;
  }

  QSpinBox* everyHours() const { return widget<QSpinBox>("backupEveryHours"); }

  // Moves the window's clock and lets the schedule look, as its timer does.
  void after(std::chrono::milliseconds d) {
    advanceMono(d);
    ui->schedule().check();
  }

  void waitForScheduledRun() {
    EXPECT_TRUE(QTest::qWaitFor([&] { return !ui->schedule().running(); }, kWaitMs));
    ui->runner().waitForWorkers();
  }

  SimProcess sim;
  std::string root;
};

TEST_F(BackupWindows, TheScheduledRunBacksUpEveryControllerWhenItsTimeComesWithoutADialog) {
  startFleet({controller("127.0.0.11", "Vault Door"),
              controller("127.0.0.12", "Laser Grid",
                         {{"faults",
                           {{{"kind", "http_error"},
                             {"status", 500},
                             {"paths", {"/api/config", "/api/config_snapshot"}}}}}})});
  // Kept: the newest of each controller after a run.
  const fs::path settings = *appConfigPath();
  writeFile(settings.parent_path().string(), settings.filename().string(), R"({"backup_keep": 1})");
  makeUI();
  ui->controlCard().setBackupRoot(root);
  announce("Vault Door", "127.0.0.11", "Vault");
  announce("Laser Grid", "127.0.0.12", "Vault");
  ASSERT_NE(everyHours(), nullptr);
  EXPECT_EQ(everyHours()->value(), 0);
  EXPECT_EQ(everyHours()->text(), "off");

  everyHours()->setValue(2);
  EXPECT_EQ(statusText(), "Backup All every 2 hours.");
  EXPECT_EQ(loadAppConfig().backupEveryHours, 2);
  after(hours(2) - minutes(1));
  EXPECT_FALSE(ui->schedule().running());
  after(minutes(1));
  EXPECT_TRUE(ui->schedule().running());
  waitForScheduledRun();

  const auto saved = savedConfigs();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_NE(saved[0].find("/vault_door__127_0_0_11/"), std::string::npos);
  EXPECT_NE(saved[0].find("-manual_backup_all/config.json"), std::string::npos);
  const auto reports = jobReports(root);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("-scheduled-backup.csv"), std::string::npos);
  EXPECT_EQ(reportRows(reports[0]).size(), 2u);
  EXPECT_EQ(statusText(),
            "Scheduled backup complete. Success: 1, auth failed: 0, failed: 1. Report: " +
                reports[0] + ".");
  EXPECT_EQ(shownDialogs(), std::vector<QString>{});

  // The next run is one interval after the last one, not at every look.
  const size_t reads = requestsTo("/api/config");
  after(hours(1));
  EXPECT_FALSE(ui->schedule().running());
  EXPECT_EQ(requestsTo("/api/config"), reads);
  advanceWall(std::chrono::seconds(5));
  after(hours(1));
  EXPECT_TRUE(ui->schedule().running());
  waitForScheduledRun();
  const auto kept = savedConfigs();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(kept[0], saved[0]);
  EXPECT_THAT(statusText(),
              testing::EndsWith(" Removed 1 old backup, keeping 1 of each controller."));
  EXPECT_EQ(shownDialogs(), std::vector<QString>{});

  // Off stops the runs; the saved setting comes back with the window.
  everyHours()->setValue(0);
  EXPECT_EQ(statusText(), "Scheduled backups off.");
  after(hours(200));
  EXPECT_FALSE(ui->schedule().running());
  writeFile(settings.parent_path().string(), settings.filename().string(),
            R"({"backup_every_hours": 5})");
  makeUI();
  EXPECT_EQ(everyHours()->value(), 5);
}

TEST_F(BackupWindows, ARunWhoseTimeComesWhileAnotherCommandHoldsTheWindowWaitsForIt) {
  startFleet({controller("127.0.0.11", "Vault Door")});
  announce("Vault Door", "127.0.0.11", "Vault");
  everyHours()->setValue(1);
  advanceMono(hours(1));

  // Backup All's question holds the window: the schedule looks meanwhile and waits.
  bool ranWhileAsked = true;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible() || box->objectName() != kConfirmDialogName) return;
    look.stop();
    ui->schedule().check();
    ranWhileAsked = ui->schedule().running();
    QTest::mouseClick(box->button(QMessageBox::No), Qt::LeftButton);
  });
  look.start(5);
  ui->maintenance().backupAll();
  EXPECT_FALSE(ranWhileAsked);
  EXPECT_EQ(requestsTo("/api/config"), 0u);

  ui->schedule().check();
  EXPECT_TRUE(ui->schedule().running());
  waitForScheduledRun();
  EXPECT_EQ(savedConfigs().size(), 1u);
  EXPECT_EQ(shownDialogs(), std::vector<QString>{});
}

}  // namespace
}  // namespace halvo::test
