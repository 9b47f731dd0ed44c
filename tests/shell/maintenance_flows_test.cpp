// The backup commands and the admin-code retry dialog against the real simulator.
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "shell/admin_retry.h"
#include "shell/command_runner.h"
#include "shell/flow_dialogs.h"
#include "shell_fixture.h"
#include "sim/sim_process.h"
#include "support/netns.h"

namespace halvo::test {
namespace {

namespace fs = std::filesystem;

constexpr int kWaitMs = 15'000;

json controller(const std::string& ip, const std::string& name, const std::string& code) {
  return {{"ip", ip},      {"name", name},       {"chip", "chip-" + ip},
          {"fw", "2.0.3"}, {"admin_code", code}, {"reads_need_admin", true}};
}

class MaintenanceFlows : public ShellTest {
 protected:
  void SetUp() override {
    HALVO_REQUIRE_ISOLATED_NETWORK();
    ::setenv("TZ", "UTC", 1);
    ShellTest::SetUp();
    root = sim.dir() + "/backups";
    ui->backupRoot = root;
  }

  void startFleet(json controllers) {
    json fleet = {{"controllers", std::move(controllers)}, {"udp", {{"enabled", false}}}};
    ASSERT_TRUE(sim.start(fleet)) << sim.stderrText();
  }

  // A controller in the registry, as the list shows it.
  Device listed(const std::string& name, const std::string& ip) {
    announce(name, ip, "Vault");
    for (const auto& d : agent->listDevices())
      if (d.ip == ip) return d;
    ADD_FAILURE() << "not listed: " << ip;
    return {};
  }

  // The one visible dialog with this object name, after a bounded wait.
  template <class W = QWidget>
  W* waitForDialog(const QString& name) {
    W* found = nullptr;
    (void)QTest::qWaitFor(
        [&] {
          const auto shown = visibleDialogs(name);
          found = shown.size() == 1 ? qobject_cast<W*>(shown.front()) : nullptr;
          return found != nullptr;
        },
        kWaitMs);
    return found;
  }

  std::string errorText() {
    auto* dialog = waitForDialog("errorDialog");
    if (!dialog) return "<no error dialog>";
    return dialog->findChild<QPlainTextEdit*>("errorText")->toPlainText().toStdString();
  }

  size_t configReads() const {
    size_t n = 0;
    for (const auto& line : sim.record()) n += line.value("path", "") == "/api/config";
    return n;
  }

  std::vector<std::string> savedConfigs() const {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.path().filename() == "config.json") out.push_back(e.path().string());
    return out;
  }

  // Types into the retry dialog and presses Retry; returns once the handler has ended.
  void retryWith(const QString& code) {
    auto* dialog = waitForDialog(kAdminRetryDialogName);
    ASSERT_NE(dialog, nullptr);
    ui->runner->waitForWorkers();
    dialog->findChild<QLineEdit*>("adminRetryEntry")->setText(code);
    QTest::mouseClick(button("Retry", dialog), Qt::LeftButton);
  }

  SimProcess sim;
  std::string root;
};

TEST_F(MaintenanceFlows, BackupOneSavesTheConfigAndConfirms) {
  startFleet({controller("127.0.0.11", "Vault Door", "1234")});
  const Device door = listed("Vault Door", "127.0.0.11");
  ui->adminEntry->setText(" 1234 ");

  ui->backupOne(door);
  auto* info = waitForDialog<QMessageBox>(kInfoDialogName);
  ASSERT_NE(info, nullptr);
  ui->runner->waitForWorkers();
  EXPECT_EQ(info->windowTitle(), "Backup Complete");
  EXPECT_EQ(info->text(), "Backup saved for Vault Door.");
  const auto saved = savedConfigs();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_NE(saved[0].find("/vault_door__127_0_0_11/"), std::string::npos);
  EXPECT_NE(saved[0].find("-manual_backup/config.json"), std::string::npos);
  EXPECT_EQ(statusText(), "Backup saved for Vault Door: " + saved[0]);
  EXPECT_TRUE(visibleDialogs("errorDialog").empty());
  EXPECT_TRUE(visibleDialogs(kAdminRetryDialogName).empty());
}

TEST_F(MaintenanceFlows, BackupOneVirtualDeviceTouchesNothing) {
  Device mock = listed("Virtual Door", "127.0.0.21");
  ui->backupOne(mock);
  EXPECT_EQ(statusText(), "Mock backup complete for virtual device Virtual Door.");
  EXPECT_EQ(ui->runner->workersRunning(), 0u);
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(MaintenanceFlows, BackupOneFailureOtherThanRefusalIsReported) {
  startFleet({controller("127.0.0.11", "Vault Door", "1234")});
  Device gone = listed("Gone", "127.0.0.12");  // nothing answers there
  ui->backupOne(gone);
  const std::string text = errorText();
  ui->runner->waitForWorkers();
  EXPECT_EQ(text.rfind("backup fetch failed: ", 0), 0u) << text;
  EXPECT_EQ(statusText(), "Manual backup failed: " + text);
  EXPECT_TRUE(visibleDialogs(kAdminRetryDialogName).empty());
}

TEST_F(MaintenanceFlows, RefusedBackupOffersTheRetryDialogWhichUsesTheDeviceCode) {
  startFleet({controller("127.0.0.11", "Vault Door", "5678")});
  const Device door = listed("Vault Door", "127.0.0.11");
  ui->adminEntry->setText("1234");

  ui->backupOne(door);
  auto* dialog = waitForDialog<QDialog>(kAdminRetryDialogName);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle(), "Device Admin Code Required");
  EXPECT_EQ(dialog->size(), QSize(520, 220));
  std::vector<QString> labels;
  for (auto* l : dialog->findChildren<QLabel*>()) labels.push_back(l->text());
  EXPECT_EQ(labels, (std::vector<QString>{
                        "Main admin code failed for this device.",
                        "Provide the device-specific admin code to continue manual backup."}));
  auto* entry = dialog->findChild<QLineEdit*>("adminRetryEntry");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->echoMode(), QLineEdit::Password);
  EXPECT_EQ(entry->placeholderText(), "Enter admin code for Vault Door");
  EXPECT_NE(button("Cancel", dialog), nullptr);
  EXPECT_TRUE(savedConfigs().empty() || !fs::exists(savedConfigs()[0]));

  retryWith("  5678 ");
  EXPECT_EQ(statusText(), "manual backup complete for Vault Door.");
  EXPECT_EQ(savedConfigs().size(), 1u);
  EXPECT_TRUE(visibleDialogs(kAdminRetryDialogName).empty());
  EXPECT_TRUE(visibleDialogs("errorDialog").empty());
  EXPECT_TRUE(visibleDialogs(kInfoDialogName).empty());
}

TEST_F(MaintenanceFlows, RetryDialogGivesOneTry) {
  startFleet({controller("127.0.0.11", "Vault Door", "5678")});
  const Device door = listed("Vault Door", "127.0.0.11");
  ui->adminEntry->setText("1234");

  // A blank code: refused without a request, and the dialog does not come back.
  ui->backupOne(door);
  const size_t readsBefore = [&] {
    waitForDialog(kAdminRetryDialogName);
    ui->runner->waitForWorkers();
    return configReads();
  }();
  retryWith("   ");
  EXPECT_EQ(errorText(), "admin code is required");
  EXPECT_EQ(configReads(), readsBefore);
  EXPECT_TRUE(visibleDialogs(kAdminRetryDialogName).empty());
  for (auto* w : visibleDialogs("errorDialog")) w->close();

  // A wrong code: one more try, refused again, reported under the label.
  ui->backupOne(door);
  retryWith("0000");
  const std::string text = errorText();
  EXPECT_EQ(text.rfind("backup fetch failed: ", 0), 0u) << text;
  EXPECT_EQ(statusText(), "manual backup failed: " + text);
  EXPECT_TRUE(visibleDialogs(kAdminRetryDialogName).empty());
}

TEST_F(MaintenanceFlows, BackupAllCountsSuccessesRefusalsAndFailures) {
  startFleet({controller("127.0.0.11", "Vault Door", "1234"),
              controller("127.0.0.12", "Lab Safe", "5678")});
  listed("Vault Door", "127.0.0.11");
  listed("Lab Safe", "127.0.0.12");
  listed("Virtual Lamp", "127.0.0.14");
  listed("Gone", "127.0.0.13");  // nothing answers there
  ui->adminEntry->setText("1234");

  DialogAnswerer yes("confirmDialog", QMessageBox::Yes);
  ui->backupAll();
  EXPECT_EQ(yes.askedTitle, "Confirm Backup All");
  EXPECT_EQ(yes.askedText, "Create config backups for all discovered devices?");
  EXPECT_EQ(statusText(), "Backup-all complete. Success: 1, auth failed: 1, failed: 2.");
  auto* info = waitForDialog<QMessageBox>(kInfoDialogName);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->windowTitle(), "Backup All Complete");
  EXPECT_EQ(info->text(), "Success: 1\nAuth failed: 1\nFailed: 2");
  const auto saved = savedConfigs();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_NE(saved[0].find("-manual_backup_all/config.json"), std::string::npos);
  EXPECT_TRUE(visibleDialogs(kAdminRetryDialogName).empty());
  EXPECT_TRUE(visibleDialogs("progressDialog").empty());
}

TEST_F(MaintenanceFlows, BackupAllAnsweredNoOrWithNothingListed) {
  startFleet({controller("127.0.0.11", "Vault Door", "1234")});
  ui->setStatus("before");
  {
    DialogAnswerer no("confirmDialog", QMessageBox::No);
    ui->backupAll();
  }
  EXPECT_EQ(statusText(), "before");
  {
    DialogAnswerer yes("confirmDialog", QMessageBox::Yes);
    ui->backupAll();
  }
  EXPECT_EQ(statusText(), "No discovered devices to back up.");
  EXPECT_TRUE(visibleDialogs(kInfoDialogName).empty());
  EXPECT_EQ(configReads(), 0u);
}

}  // namespace
}  // namespace halvo::test
