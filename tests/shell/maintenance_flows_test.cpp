// The backup commands and the admin-code retry dialog against the real simulator.
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "client/device_client.h"
#include "shell/admin_retry.h"
#include "shell/command_runner.h"
#include "shell/confirmations.h"
#include "shell/flow_dialogs.h"
#include "shell/job_window.h"
#include "shell/push_preview_dialog.h"
#include "shell_fixture.h"
#include "sim/sim_process.h"
#include "testkit/netns.h"

namespace halvo::test {
namespace {

namespace fs = std::filesystem;

constexpr int kWaitMs = 15'000;

// A controller that wants its admin code for reads too, unless extra says otherwise.
json controller(const std::string& ip, const std::string& name, const std::string& code,
                const json& extra = {{"reads_need_admin", true}}) {
  json c = {
      {"ip", ip}, {"name", name}, {"chip", "chip-" + ip}, {"fw", "2.0.3"}, {"admin_code", code}};
  c.update(extra);
  return c;
}

// Answers a guarded reset's two dialogs: Yes to the question, then the typed word and the run
// button (or Cancel). Keeps what the dialogs showed.
class ResetDriver : public QObject {
 public:
  explicit ResetDriver(QString word, bool cancelFinal = false)
      : word_(std::move(word)), cancel_(cancelFinal) {
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { step(); });
    timer_.start(5);
  }
  QString askedTitle, askedText, finalTitle, finalLabel, placeholder, runButton;
  QSize finalSize;

 private:
  void step() {
    QWidget* w = QApplication::activeModalWidget();
    if (!w || !w->isVisible()) return;
    auto* box = qobject_cast<QMessageBox*>(w);
    if (box && box->objectName() == kConfirmDialogName && askedTitle.isEmpty()) {
      askedTitle = box->windowTitle();
      askedText = box->text();
      QTest::mouseClick(box->button(QMessageBox::Yes), Qt::LeftButton);
      return;
    }
    if (w->objectName() != kFinalConfirmDialogName) return;
    timer_.stop();
    finalTitle = w->windowTitle();
    finalSize = w->size();
    finalLabel = w->findChild<QLabel*>()->text();
    auto* entry = w->findChild<QLineEdit*>("confirmWordEntry");
    placeholder = entry->placeholderText();
    QPushButton *run = nullptr, *cancel = nullptr;
    for (auto* b : w->findChildren<QPushButton*>()) (b->text() == "Cancel" ? cancel : run) = b;
    runButton = run->text();
    entry->setText(word_);
    QTest::mouseClick(cancel_ ? cancel : run, Qt::LeftButton);
  }

  QString word_;
  bool cancel_;
  QTimer timer_;
};

class MaintenanceFlows : public SimShellTest {
 protected:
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

  size_t configReadsAt(const std::string& ip) const {
    size_t n = 0;
    for (const auto& line : sim.record())
      n += line.value("path", "") == "/api/config" &&
           line.value("address", "").starts_with(ip + ":");
    return n;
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
    ui->runner().waitForWorkers();
    dialog->findChild<QLineEdit*>("adminRetryEntry")->setText(code);
    QTest::mouseClick(button("Retry", dialog), Qt::LeftButton);
  }

  // The requests to one path that the simulator answered or reset.
  std::vector<json> requestsTo(const std::string& path) const {
    std::vector<json> out;
    for (const auto& line : sim.record())
      if (line.value("path", "") == path) out.push_back(line);
    return out;
  }

  // Offers a file with these bytes to the next file chooser.
  std::string chooseFileWith(const std::string& name, const std::string& bytes) {
    const std::string path = writeFile(sim.dir(), name, bytes);
    fileAnswer = path;
    return path;
  }
};

TEST_F(MaintenanceFlows, BackupOneSavesTheConfigAndConfirms) {
  startFleet({controller("127.0.0.11", "Vault Door", "1234")});
  const Device door = listed("Vault Door", "127.0.0.11");
  adminEntry()->setText(" 1234 ");

  ui->maintenance().backupOne(door);
  auto* info = waitForDialog<QMessageBox>(kInfoDialogName);
  ASSERT_NE(info, nullptr);
  ui->runner().waitForWorkers();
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

// A backup that outlasts several ticks of a modal watchdog keeps its progress window up until
// its work has ended.
TEST_F(MaintenanceFlows, ASlowBackupKeepsItsProgressWindowUntilItsWorkEnds) {
  startFleet({controller(
      "127.0.0.11", "Vault Door", "1234",
      {{"faults",
        {{{"kind", "slow"}, {"ms", 1500}, {"paths", {"/api/config", "/api/events/export"}}}}}})});
  const Device door = listed("Vault Door", "127.0.0.11");
  adminEntry()->setText("1234");
  std::optional<ModalWatchdog> watchdog(std::in_place, std::chrono::milliseconds(200));

  ui->maintenance().backupOne(door);
  // The slow answer is recorded as it leaves; the work then waits 1.5 s more for the first event
  // log, so its window is still up however late this thread looks.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !requestsTo("/api/config").empty(); }, kWaitMs));
  EXPECT_EQ(visibleDialogs("progressDialog").size(), 1u);
  EXPECT_EQ(watchdog->closed(), 0);
  watchdog.reset();

  auto* info = waitForDialog<QMessageBox>(kInfoDialogName);
  ASSERT_NE(info, nullptr);
  ui->runner().waitForWorkers();
  EXPECT_EQ(info->windowTitle(), "Backup Complete");
  EXPECT_TRUE(visibleDialogs("progressDialog").empty());
}

TEST_F(MaintenanceFlows, BackupOneVirtualDeviceTouchesNothing) {
  Device mock = listed("Virtual Door", "127.0.0.21");
  ui->maintenance().backupOne(mock);
  EXPECT_EQ(statusText(), "Mock backup complete for virtual device Virtual Door.");
  EXPECT_EQ(ui->runner().workersRunning(), 0u);
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(MaintenanceFlows, BackupOneFailureOtherThanRefusalIsReported) {
  startFleet({controller("127.0.0.11", "Vault Door", "1234")});
  Device gone = listed("Gone", "127.0.0.12");  // nothing answers there
  ui->maintenance().backupOne(gone);
  const std::string text = errorText();
  ui->runner().waitForWorkers();
  EXPECT_EQ(text.rfind("backup fetch failed: ", 0), 0u) << text;
  EXPECT_EQ(statusText(), "Manual backup failed: " + text);
  EXPECT_TRUE(visibleDialogs(kAdminRetryDialogName).empty());
}

TEST_F(MaintenanceFlows, RefusedBackupOffersTheRetryDialogWhichUsesTheDeviceCode) {
  startFleet({controller("127.0.0.11", "Vault Door", "5678")});
  const Device door = listed("Vault Door", "127.0.0.11");
  adminEntry()->setText("1234");

  ui->maintenance().backupOne(door);
  auto* dialog = waitForDialog<QDialog>(kAdminRetryDialogName);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle(), "Device Admin Code Required");
  EXPECT_EQ(dialog->size(), QSize(520, 220));
  std::vector<QString> labels;
  for (auto* l : dialog->findChildren<QLabel*>())
    if (l->isVisible()) labels.push_back(l->text());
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
  // The retry ends as a first try that succeeds.
  ASSERT_EQ(savedConfigs().size(), 1u);
  EXPECT_EQ(statusText(), "Backup saved for Vault Door: " + savedConfigs()[0]);
  EXPECT_EQ(infoShown(), "Backup Complete|Backup saved for Vault Door.");
  EXPECT_TRUE(visibleDialogs(kAdminRetryDialogName).empty());
  EXPECT_TRUE(visibleDialogs("errorDialog").empty());
}

// A refusal says so while the code is asked for; Cancel or Escape then ends the command on a
// line of its own, never on the progress line it left.
TEST_F(MaintenanceFlows, ARefusalAndACanceledRetryEachEndOnTheirOwnLine) {
  startFleet({controller("127.0.0.11", "Vault Door", "5678")});
  const Device door = listed("Vault Door", "127.0.0.11");
  adminEntry()->setText("1234");
  const std::function<void(QDialog*)> ends[] = {
      [this](QDialog* d) { QTest::mouseClick(button("Cancel", d), Qt::LeftButton); },
      [](QDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }};
  for (const auto& end : ends) {
    ui->maintenance().backupOne(door);
    auto* dialog = waitForDialog<QDialog>(kAdminRetryDialogName);
    ASSERT_NE(dialog, nullptr);
    ui->runner().waitForWorkers();
    EXPECT_EQ(statusText(),
              "Vault Door refused the admin code. Enter its own code to go on with the manual "
              "backup.");
    end(dialog);
    settle();
    EXPECT_TRUE(visibleDialogs(kAdminRetryDialogName).empty());
    EXPECT_EQ(statusText(),
              "Manual backup for Vault Door canceled: Vault Door refused the admin code.");
    EXPECT_TRUE(savedConfigs().empty() || !fs::exists(savedConfigs()[0]));
  }
}

TEST_F(MaintenanceFlows, RetryDialogGivesOneTry) {
  startFleet({controller("127.0.0.11", "Vault Door", "5678")});
  const Device door = listed("Vault Door", "127.0.0.11");
  adminEntry()->setText("1234");

  // A blank code: refused without a request, and the dialog does not come back.
  ui->maintenance().backupOne(door);
  const size_t readsBefore = [&] {
    waitForDialog(kAdminRetryDialogName);
    ui->runner().waitForWorkers();
    return configReads();
  }();
  retryWith("   ");
  EXPECT_EQ(errorText(), "admin code is required");
  EXPECT_EQ(configReads(), readsBefore);
  EXPECT_TRUE(visibleDialogs(kAdminRetryDialogName).empty());
  for (auto* w : visibleDialogs("errorDialog")) w->close();

  // A wrong code: one more try, refused again, reported under the label.
  ui->maintenance().backupOne(door);
  retryWith("0000");
  const std::string text = errorText();
  EXPECT_EQ(text.rfind("backup fetch failed: ", 0), 0u) << text;
  EXPECT_EQ(statusText(), "manual backup failed: " + text);
  EXPECT_TRUE(visibleDialogs(kAdminRetryDialogName).empty());
}

// Listed by name: nothing answers at Gone, Lab Safe wants another code, Vault Door gives its
// backup, Virtual Lamp is a mock.
TEST_F(MaintenanceFlows, BackupAllCountsSuccessesRefusalsAndFailures) {
  startFleet({controller("127.0.0.11", "Vault Door", "1234"),
              controller("127.0.0.12", "Lab Safe", "5678")});
  listed("Vault Door", "127.0.0.11");
  listed("Lab Safe", "127.0.0.12");
  listed("Virtual Lamp", "127.0.0.14");
  listed("Gone", "127.0.0.13");  // nothing answers there
  adminEntry()->setText("1234");

  DialogAnswerer yes("confirmDialog", QMessageBox::Yes);
  ui->maintenance().backupAll();
  EXPECT_EQ(yes.askedTitle, "Confirm Backup All");
  EXPECT_EQ(yes.askedText, "Create config backups for all discovered devices?");
  EXPECT_EQ(statusText(), "Backup-all complete. Success: 1, auth failed: 1, failed: 2.");
  auto* end = waitForDialog(kJobSummaryDialogName);
  ASSERT_NE(end, nullptr);
  const auto saved = savedConfigs();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_NE(saved[0].find("-manual_backup_all/config.json"), std::string::npos);
  EXPECT_TRUE(visibleDialogs(kAdminRetryDialogName).empty());
  EXPECT_TRUE(visibleDialogs(kInfoDialogName).empty());
  EXPECT_TRUE(visibleDialogs("progressDialog").empty());

  // The report and the summary come from the same results: the mock one skipped, the failed
  // first in the summary.
  auto reports = jobReports(root);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].ends_with("-backup-all.csv")) << reports[0];
  const auto rows = reportRows(reports[0]);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_TRUE(rows[0].starts_with("Gone|failed|backup fetch failed: ")) << rows[0];
  EXPECT_TRUE(rows[1].starts_with("Lab Safe|failed|backup fetch failed: ")) << rows[1];
  EXPECT_EQ(rows[2], "Vault Door|done||1.4.2|");
  EXPECT_EQ(rows[3], "Virtual Lamp|skipped|mock controller|1.4.2|");
  const auto shown = readSummary(end);
  EXPECT_EQ(shown.title, "Backup All Complete");
  EXPECT_EQ(shown.counts, "Success: 1\nAuth failed: 1\nFailed: 2");
  ASSERT_EQ(shown.rows.size(), 4u);
  EXPECT_TRUE(shown.rows[0].starts_with("Gone|Vault|failed|backup fetch failed: "));
  EXPECT_TRUE(shown.rows[1].starts_with("Lab Safe|Vault|failed|backup fetch failed: "));
  EXPECT_EQ(shown.rows[2], "Virtual Lamp|Vault|skipped|mock controller|1.4.2");
  EXPECT_EQ(shown.rows[3], "Vault Door|Vault|done||1.4.2");
  EXPECT_TRUE(shown.retryEnabled);

  QTest::mouseClick(button("Open Report", end), Qt::LeftButton);
  EXPECT_EQ(openedURLs, std::vector<std::string>{"file://" + reports[0]});

  // The retry asks the two failed ones again, and no one else: the one that refused the code
  // with its own code, asked for first; the other with the code read for the first walk.
  adminEntry()->setText("0000");
  const size_t vaultReads = configReadsAt("127.0.0.11");
  const size_t safeReads = configReadsAt("127.0.0.12");
  const std::string firstReport = reports[0];
  QString asked;
  QTimer giver;
  QObject::connect(&giver, &QTimer::timeout, [&] {
    QWidget* w = QApplication::activeModalWidget();
    if (!w || !w->isVisible() || w->objectName() != kDeviceCodeDialogName) return;
    giver.stop();
    asked = w->findChild<QLabel*>("deviceCodeText")->text();
    auto* entry = w->findChild<QLineEdit*>("deviceCodeEntry");
    entry->setText("5678");
    QTest::keyClick(entry, Qt::Key_Return);  // the default: Retry
  });
  giver.start(5);
  QTest::mouseClick(button("Retry Failed", end), Qt::LeftButton);
  end = waitForDialog(kJobSummaryDialogName);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(asked, "Lab Safe refused the admin code. Enter Lab Safe's own admin code to retry it.");
  EXPECT_EQ(statusText(), "Backup-all complete. Success: 1, auth failed: 0, failed: 1.");
  EXPECT_EQ(readSummary(end).counts, "Success: 1\nAuth failed: 0\nFailed: 1");
  // The summary says which job it retried.
  EXPECT_EQ(readSummary(end).retryOf, "Retry of Backup All (its report: " + firstReport + ").");
  EXPECT_EQ(configReadsAt("127.0.0.11"), vaultReads);
  EXPECT_GT(configReadsAt("127.0.0.12"), safeReads);
  reports = jobReports(root);
  ASSERT_EQ(reports.size(), 2u);
  const auto again = reportRows(reports[1]);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_TRUE(again[0].starts_with("Gone|failed|")) << again[0];
  EXPECT_TRUE(again[1].starts_with("Lab Safe|done|")) << again[1];
}

// Stop on the progress window while the first of three controllers is under way: it is
// finished, the other two are skipped without a request, and the counts say so.
TEST_F(MaintenanceFlows, StopDuringBackupAllSkipsTheRestAndCountsThem) {
  const json slowConfig = {
      {"reads_need_admin", true},
      {"faults", {{{"kind", "slow"}, {"ms", 1500}, {"paths", {"/api/config"}}}}}};
  startFleet({controller("127.0.0.11", "Alpha Door", "1234", slowConfig),
              controller("127.0.0.12", "Bravo Door", "1234"),
              controller("127.0.0.13", "Charlie Door", "1234")});
  for (const auto& [name, ip] :
       {std::pair{"Alpha Door", "127.0.0.11"}, std::pair{"Bravo Door", "127.0.0.12"},
        std::pair{"Charlie Door", "127.0.0.13"}})
    listed(name, ip);
  adminEntry()->setText("1234");

  StopPresser stop("Backing up");
  DialogAnswerer yes("confirmDialog", QMessageBox::Yes);
  ui->maintenance().backupAll();

  EXPECT_EQ(stop.pressedDuring, "Backing up Alpha Door (1/3)...");
  EXPECT_EQ(stop.buttonAfter, kStoppingText);
  EXPECT_FALSE(stop.enabledAfter);
  EXPECT_EQ(statusText(),
            "Backup-all stopped. Success: 1, auth failed: 0, failed: 0, skipped (stopped): 2.");
  auto* end = waitForDialog(kJobSummaryDialogName);
  ASSERT_NE(end, nullptr);
  const auto shown = readSummary(end);
  EXPECT_EQ(shown.title, "Backup All Stopped");
  EXPECT_EQ(shown.counts, "Success: 1\nAuth failed: 0\nFailed: 0\nSkipped (stopped): 2");
  EXPECT_EQ(shown.rows, (std::vector<std::string>{"Bravo Door|Vault|skipped|stopped|1.4.2",
                                                  "Charlie Door|Vault|skipped|stopped|1.4.2",
                                                  "Alpha Door|Vault|done||1.4.2"}));
  EXPECT_FALSE(shown.retryEnabled);
  const auto saved = savedConfigs();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_NE(saved[0].find("/alpha_door__127_0_0_11/"), std::string::npos) << saved[0];
  EXPECT_EQ(configReads(), 1u);
  EXPECT_TRUE(visibleDialogs("progressDialog").empty());
}

TEST_F(MaintenanceFlows, BackupAllAnsweredNoOrWithNothingListed) {
  startFleet({controller("127.0.0.11", "Vault Door", "1234")});
  ui->setStatus("before");
  {
    DialogAnswerer no("confirmDialog", QMessageBox::No);
    ui->maintenance().backupAll();
  }
  EXPECT_EQ(statusText(), "Backup All canceled. Nothing was sent.");
  {
    DialogAnswerer yes("confirmDialog", QMessageBox::Yes);
    ui->maintenance().backupAll();
  }
  EXPECT_EQ(statusText(), "No discovered devices to back up.");
  EXPECT_TRUE(visibleDialogs(kInfoDialogName).empty());
  EXPECT_TRUE(visibleDialogs(kJobSummaryDialogName).empty());
  EXPECT_EQ(configReads(), 0u);
  EXPECT_TRUE(jobReports(root).empty());
}

TEST_F(MaintenanceFlows, BackupSelectedBacksUpTheSelectionWithItsOwnTexts) {
  // A slow answer keeps the progress window up long enough to be read.
  const json slowConfig = {
      {"reads_need_admin", true},
      {"faults", {{{"kind", "slow"}, {"ms", 500}, {"paths", {"/api/config"}}}}}};
  startFleet({controller("127.0.0.11", "Vault Door", "1234"),
              controller("127.0.0.12", "Lab Safe", "1234", slowConfig)});
  listed("Vault Door", "127.0.0.11");
  const Device safe = listed("Lab Safe", "127.0.0.12");
  adminEntry()->setText("1234");

  ui->maintenance().backupSelected({});
  EXPECT_EQ(statusText(), "No selected devices to back up.");

  StopPresser watch("Backing up");  // keeps the progress window's texts; Stop ends nothing here
  DialogAnswerer yes("confirmDialog", QMessageBox::Yes);
  // The mock one first, so the Stop comes after it.
  ui->maintenance().backupSelected({listed("Virtual Lamp", "127.0.0.14"), safe});
  EXPECT_EQ(yes.askedTitle, "Confirm Backup Selected");
  EXPECT_EQ(yes.askedText, "Create config backups for selected devices?");
  EXPECT_EQ(watch.pressedDuring, "Backing up Lab Safe (1/2)...");
  EXPECT_EQ(watch.windowTitle, "Backup Selected In Progress");
  EXPECT_EQ(statusText(), "Backup-selected complete. Success: 1, auth failed: 0, failed: 0.");
  auto* end = waitForDialog(kJobSummaryDialogName);
  ASSERT_NE(end, nullptr);
  const auto shown = readSummary(end);
  EXPECT_EQ(shown.title, "Backup Selected Complete");
  EXPECT_EQ(shown.counts, "Success: 1\nAuth failed: 0\nFailed: 0");
  EXPECT_FALSE(shown.retryEnabled);
  EXPECT_EQ(configReadsAt("127.0.0.11"), 0u);
  const auto reports = jobReports(root);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].ends_with("-backup-selected.csv")) << reports[0];
  EXPECT_EQ(reportRows(reports[0]),
            (std::vector<std::string>{"Virtual Lamp|skipped|mock controller|1.4.2|",
                                      "Lab Safe|done||1.4.2|"}));
}

// A report that cannot be written is an error of its own; the backups and the summary stand.
TEST_F(MaintenanceFlows, AReportThatCannotBeWrittenStillShowsTheSummary) {
  startFleet({controller("127.0.0.11", "Vault Door", "1234")});
  listed("Vault Door", "127.0.0.11");
  adminEntry()->setText("1234");
  fs::create_directories(root);
  writeFile(root, "reports", "a file where the reports folder would go");

  DialogAnswerer yes("confirmDialog", QMessageBox::Yes);
  ui->maintenance().backupAll();
  const std::string error = errorText();
  EXPECT_NE(error.find(root + "/reports"), std::string::npos) << error;
  auto* end = waitForDialog(kJobSummaryDialogName);
  ASSERT_NE(end, nullptr);
  const auto shown = readSummary(end);
  EXPECT_EQ(shown.counts, "Success: 1\nAuth failed: 0\nFailed: 0");
  EXPECT_EQ(shown.report, "");
  EXPECT_FALSE(shown.openEnabled);
  EXPECT_EQ(statusText(), "Backup-all complete. Success: 1, auth failed: 0, failed: 0.");
  EXPECT_EQ(savedConfigs().size(), 1u);
}

TEST_F(MaintenanceFlows, PushSendsTheFileBytesUnchangedAfterABackup) {
  startFleet({controller("127.0.0.11", "Vault Door", "1234")});
  const Device door = listed("Vault Door", "127.0.0.11");
  adminEntry()->setText("1234");
  // Key order, white space and the written form of numbers must survive.
  const std::string bytes = "{ \"zeta\": 1.50,\n  \"alpha\": [ ], \"name\": \"Vault\" }";
  chooseFileWith("door.json", bytes);

  DialogAnswerer preview(kPushPreviewDialogName, QMessageBox::Yes);
  ui->maintenance().pushConfigToOne(door);
  auto* info = waitForDialog<QMessageBox>(kInfoDialogName);
  ASSERT_NE(info, nullptr);
  ui->runner().waitForWorkers();
  EXPECT_EQ(fileChooserCalls, std::vector<std::string>{"|Config JSON|json,"});
  EXPECT_EQ(preview.askedText, "Push to Vault Door?");
  EXPECT_EQ(info->windowTitle(), "Config Push Complete");
  EXPECT_EQ(info->text(), "Applied door.json to Vault Door.");
  EXPECT_EQ(statusText(), "Config push complete for Vault Door.");
  const auto pushes = requestsTo("/api/config");
  ASSERT_EQ(pushes.size(), 3u);  // the preview's read, the backup's, then the push
  EXPECT_EQ(pushes[0]["method"], "GET");
  EXPECT_EQ(pushes[1]["method"], "GET");
  EXPECT_EQ(pushes[2]["method"], "POST");
  EXPECT_EQ(pushes[2]["body"], bytes);
  EXPECT_EQ(pushes[2]["query"], "allow_empty=1&allow_destructive=1&allow_empty_sections=all");
  EXPECT_EQ(pushes[2]["status"], 200);
  EXPECT_TRUE(requestsTo("/api/device/reboot").empty());
  const auto saved = savedConfigs();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_NE(saved[0].find("-config_push/config.json"), std::string::npos);
}

TEST_F(MaintenanceFlows, PushWithIoRebootsAndTakesADroppedConnectionAsSuccess) {
  startFleet(
      {controller("127.0.0.11", "Vault Door", "1234", {{"faults", {{{"kind", "reboot_reset"}}}}})});
  const Device door = listed("Vault Door", "127.0.0.11");
  adminEntry()->setText("1234");
  chooseFileWith("io.json", R"({"io": {"pins": []}})");

  DialogAnswerer preview(kPushPreviewDialogName, QMessageBox::Yes);
  ui->maintenance().pushConfigToOne(door);
  auto* info = waitForDialog<QMessageBox>(kInfoDialogName);
  ASSERT_NE(info, nullptr);
  ui->runner().waitForWorkers();
  EXPECT_EQ(info->text(), "Applied io.json to Vault Door. Reboot sent to apply IO changes.");
  EXPECT_EQ(statusText(),
            "Config push complete for Vault Door; reboot triggered to apply IO changes.");
  const auto reboots = requestsTo("/api/device/reboot");
  ASSERT_EQ(reboots.size(), 1u);
  EXPECT_EQ(reboots[0]["body"], "{}");
  EXPECT_TRUE(visibleDialogs("errorDialog").empty());
}

TEST_F(MaintenanceFlows, PushRejectsFilesThatAreNotAJsonObjectBeforeAnyRequest) {
  startFleet({controller("127.0.0.11", "Vault Door", "1234")});
  const Device door = listed("Vault Door", "127.0.0.11");
  constexpr const char* kRefusedFile =
      "Config push for Vault Door canceled: the chosen file cannot be used. Nothing was sent.";
  struct Case {
    std::string bytes;
    const char* errorStart;
    const char* status;
  };
  const Case cases[] = {
      {"[1, 2]", "config JSON must be an object at the top level",
       "Config push canceled: JSON root must be an object."},
      {"42", "config JSON must be an object at the top level",
       "Config push canceled: JSON root must be an object."},
      {"{\"a\": 1} trailing", "invalid JSON: ", kRefusedFile},
      {"", "invalid JSON: ", kRefusedFile},
      {std::string("\xFF\xFE{\0}\0", 6), "the file is UTF-16; save it as UTF-8", kRefusedFile},
      // More than a backup reads back: every later safety backup would fail.
      {"{\"notes\": \"" + std::string(3'400'000 - 13, 'x') + "\"}",
       "configuration file is 3.4 MB; a controller's configuration can be at most 2 MiB",
       kRefusedFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    ui->setStatus("before");
    chooseFileWith("bad.json", c.bytes);
    ui->maintenance().pushConfigToOne(door);
    const std::string text = errorText();
    EXPECT_EQ(text.rfind(c.errorStart, 0), 0u) << text;
    EXPECT_EQ(statusText(), c.status);
    EXPECT_EQ(ui->runner().workersRunning(), 0u);
    for (auto* w : visibleDialogs("errorDialog")) w->close();
  }
  // A cancelled chooser, and a virtual controller that never opens it.
  fileAnswer = Error{"file selection cancelled", ErrorKind::Cancelled};
  ui->maintenance().pushConfigToOne(door);
  EXPECT_TRUE(visibleDialogs("errorDialog").empty());
  EXPECT_EQ(statusText(), "Config push for Vault Door canceled. Nothing was sent.");
  const size_t opened = fileChooserCalls.size();
  ui->maintenance().pushConfigToOne(listed("Virtual Door", "127.0.0.21"));
  EXPECT_EQ(fileChooserCalls.size(), opened);
  EXPECT_EQ(statusText(), "Mock config push success for virtual device Virtual Door.");
  EXPECT_TRUE(sim.record().empty());
}

// A backup's snapshot pushed by hand would become the whole configuration; a file equal to the
// live configuration changes nothing. Neither is sent.
TEST_F(MaintenanceFlows, PushSendsNeitherASnapshotNorAFileThatChangesNothing) {
  startFleet({controller("127.0.0.11", "Vault Door", "1234")});
  const Device door = listed("Vault Door", "127.0.0.11");
  adminEntry()->setText("1234");
  const DeviceClient client;
  const auto snapshot = client.fetchDeviceJSONText("127.0.0.11", "/api/config_snapshot", "1234");
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  chooseFileWith("config.json", *snapshot);
  ui->maintenance().pushConfigToOne(door);
  EXPECT_EQ(errorText().rfind("the file is a configuration snapshot (board, chip, config)", 0), 0u);
  for (auto* w : visibleDialogs("errorDialog")) w->close();

  // The live configuration with its keys the other way round.
  const auto live = parseOneValue(*client.fetchDeviceJSONText("127.0.0.11", "/api/config", "1234"));
  ASSERT_TRUE(live);
  std::string reversed = "{";
  for (auto it = live->rbegin(); it != live->rend(); ++it)
    reversed += (reversed.size() > 1 ? ", " : "") + json(it.key()).dump() + ": " + it->dump(2);
  chooseFileWith("same.json", reversed + "}");
  ui->maintenance().pushConfigToOne(door);
  auto* info = waitForDialog<QMessageBox>(kInfoDialogName);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->text(), "same.json holds the configuration Vault Door has now; nothing is sent.");
  EXPECT_EQ(statusText(),
            "Nothing pushed to Vault Door: same.json changes nothing; nothing is sent.");
  for (const auto& r : requestsTo("/api/config")) EXPECT_EQ(r["method"], "GET");
  EXPECT_TRUE(savedConfigs().empty());  // not even the safety backup
}

TEST_F(MaintenanceFlows, PushRefusedForTheCodeRetriesWithTheDeviceCodeWithoutANewBackup) {
  // The wrong main code is refused; the backup still succeeds with its code-less second try.
  startFleet({controller("127.0.0.11", "Vault Door", "5678", json::object())});
  const Device door = listed("Vault Door", "127.0.0.11");
  adminEntry()->setText("1234");
  chooseFileWith("door.json", R"({"name": "Vault"})");

  DialogAnswerer preview(kPushPreviewDialogName, QMessageBox::Yes);
  ui->maintenance().pushConfigToOne(door);
  retryWith("5678");
  EXPECT_EQ(statusText(), "Config push complete for Vault Door.");
  EXPECT_EQ(infoShown(), "Config Push Complete|Applied door.json to Vault Door.");
  const auto posts = [&] {
    std::vector<json> out;
    for (const auto& r : requestsTo("/api/config"))
      if (r["method"] == "POST") out.push_back(r);
    return out;
  }();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0]["status"], 403);
  EXPECT_EQ(posts[1]["status"], 200);
  EXPECT_EQ(savedConfigs().size(), 1u);
}

TEST_F(MaintenanceFlows, PushFailuresAreReportedAndAFailedBackupSendsNothing) {
  startFleet({controller("127.0.0.11", "Vault Door", "1234",
                         {{"faults",
                           {{{"kind", "reject"},
                             {"paths", {"/api/config"}},
                             {"body", R"({"ok":false,"message":"50% busy"})"}}}}})});
  adminEntry()->setText("1234");
  chooseFileWith("door.json", R"({"name": "Vault"})");

  // A controller whose live configuration cannot be read gets no preview and nothing sent.
  ui->maintenance().pushConfigToOne(listed("Gone", "127.0.0.12"));
  std::string text = errorText();
  ui->runner().waitForWorkers();
  EXPECT_EQ(text.rfind("live config fetch failed: ", 0), 0u) << text;
  EXPECT_EQ(statusText(), "Config push canceled for Gone: " + text);
  for (auto* w : visibleDialogs("errorDialog")) w->close();

  // A safety backup that cannot be written sends nothing either.
  const Device door = listed("Vault Door", "127.0.0.11");
  ui->controlCard().setBackupRoot(writeFile(sim.dir(), "a-file", "x") + "/backups");
  {
    DialogAnswerer preview(kPushPreviewDialogName, QMessageBox::Yes);
    ui->maintenance().pushConfigToOne(door);
    text = errorText();
    ui->runner().waitForWorkers();
  }
  EXPECT_EQ(statusText(), "Backup failed, config push canceled for Vault Door.");
  for (const auto& r : requestsTo("/api/config")) EXPECT_EQ(r["method"], "GET");
  for (auto* w : visibleDialogs("errorDialog")) w->close();
  ui->controlCard().setBackupRoot(root);

  // The rejection fault answers the reads too, so they need the snapshot route.
  DialogAnswerer preview(kPushPreviewDialogName, QMessageBox::Yes);
  ui->maintenance().pushConfigToOne(door);
  text = errorText();
  ui->runner().waitForWorkers();
  EXPECT_EQ(text, "50% busy");
  EXPECT_EQ(statusText(), "Config push failed: 50% busy");
}

// The error dialog says in one plain sentence what failed and what was left as it was; the
// exact error follows under Details.
TEST_F(MaintenanceFlows, AFailureSaysWhatWasNotChangedWithTheExactTextUnderDetails) {
  startFleet({controller("127.0.0.11", "Vault Door", "1234",
                         {{"faults",
                           // The preview's and the safety backup's reads go through.
                           {{{"kind", "http_error"},
                             {"status", 503},
                             {"body", R"({"error":"config busy"})"},
                             {"skip", 2},
                             {"paths", {"/api/config"}}}}}})});
  adminEntry()->setText("1234");
  chooseFileWith("door.json", R"({"name": "Vault"})");
  struct Case {
    const char* name;
    const char* ip;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"Vault Door", "127.0.0.11",
       R"(Vault Door: the config push failed (HTTP 503). The configuration was not changed.|)"
       R"(http_503:{"error":"config busy"})"},
      {"Gone", "127.0.0.12",
       "Gone: its configuration could not be read (controller not reachable). Nothing was "
       "sent.|live config fetch failed: "},
  };
  DialogAnswerer preview(kPushPreviewDialogName, QMessageBox::Yes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui->maintenance().pushConfigToOne(listed(c.name, c.ip));
    const std::string shown = errorShown();
    ui->runner().waitForWorkers();
    EXPECT_EQ(shown.substr(0, c.shown.size()), c.shown);
  }
}

TEST_F(MaintenanceFlows, KeepNetworkResetAfterTheTypedWordAndABackup) {
  startFleet({controller("127.0.0.11", "Vault Door", "1234")});
  const Device door = listed("Vault Door", "127.0.0.11");
  adminEntry()->setText("1234");

  ResetDriver driver("keep net");
  ui->maintenance().resetKeepNetwork(door);
  EXPECT_EQ(driver.askedTitle, "Confirm Keep-Network Reset");
  EXPECT_EQ(driver.askedText, "Reset Vault Door while preserving network settings?");
  EXPECT_EQ(driver.finalTitle, "Final Confirmation");
  // The dialog names the controller and says what the check ignores ("keep net" passes).
  EXPECT_EQ(driver.finalLabel,
            "Type KEEP_NET (case, spaces, - and _ do not matter) to reset Vault Door while "
            "keeping its network settings.");
  EXPECT_EQ(driver.placeholder, "Type KEEP_NET");
  EXPECT_EQ(driver.runButton, "Run Keep-Network Reset");
  EXPECT_EQ(driver.finalSize, QSize(420, 180));
  auto* info = waitForDialog<QMessageBox>(kInfoDialogName);
  ASSERT_NE(info, nullptr);
  ui->runner().waitForWorkers();
  EXPECT_EQ(info->windowTitle(), "Keep-Network Reset Sent");
  EXPECT_EQ(info->text(), "Reset command sent for Vault Door.");
  EXPECT_EQ(statusText(), "Keep-network reset sent for Vault Door.");
  const auto resets = requestsTo("/api/factory_reset_keep_network");
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0]["body"], R"({"confirm":"KEEP_NET"})");
  EXPECT_EQ(resets[0]["status"], 200);
  const auto saved = savedConfigs();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_NE(saved[0].find("-reset_keep_network/config.json"), std::string::npos);
}

TEST_F(MaintenanceFlows, FactoryResetDroppedByTheRestartIsReportedAsAFailure) {
  startFleet(
      {controller("127.0.0.11", "Vault Door", "1234", {{"faults", {{{"kind", "reboot_reset"}}}}})});
  const Device door = listed("Vault Door", "127.0.0.11");
  adminEntry()->setText("1234");

  ResetDriver driver("  Neura-lyze ");
  ui->maintenance().factoryReset(door);
  EXPECT_EQ(driver.askedTitle, "Confirm Neuralyze");
  EXPECT_EQ(driver.askedText, "Full factory reset Vault Door? A config backup is required first.");
  EXPECT_EQ(driver.finalLabel,
            "Type NEURALYZE (case, spaces, - and _ do not matter) to factory reset Vault Door.");
  EXPECT_EQ(driver.placeholder, "Type NEURALYZE");
  EXPECT_EQ(driver.runButton, "Run Neuralyze");
  EXPECT_EQ(driver.finalSize, QSize(360, 180));
  const std::string text = errorText();
  ui->runner().waitForWorkers();
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(statusText(), "Neuralyze failed: " + text);
  const auto resets = requestsTo("/api/device/neuralyze");
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0]["body"], R"({"confirm":"NEURALYZE","reset":"RESET"})");
  EXPECT_EQ(savedConfigs().size(), 1u);
  EXPECT_TRUE(visibleDialogs(kInfoDialogName).empty());
  EXPECT_TRUE(visibleDialogs(kAdminRetryDialogName).empty());
}

TEST_F(MaintenanceFlows, ResetsRefuseAWrongWordAndStopOnCancel) {
  startFleet({controller("127.0.0.11", "Vault Door", "1234")});
  const Device door = listed("Vault Door", "127.0.0.11");
  adminEntry()->setText("1234");
  struct Case {
    bool full;
    const char* word;
  };
  for (const Case c : {Case{false, "NEURALYZE"}, Case{false, ""}, Case{false, "KEEP.NET"},
                       Case{true, "KEEP_NET"}, Case{true, "NEURA.LYZE"}}) {
    SCOPED_TRACE(c.word);
    // What an earlier reset left on the line must not stay.
    ui->setStatus("Keep-network reset sent for Vault Door.");
    ResetDriver driver(c.word);
    c.full ? ui->maintenance().factoryReset(door) : ui->maintenance().resetKeepNetwork(door);
    EXPECT_EQ(errorShown(),
              "Vault Door: the confirmation word did not match. Nothing was sent.|confirmation "
              "mismatch");
    EXPECT_EQ(statusText(), std::string(c.full ? "Neuralyze" : "Keep-network reset") +
                                " for Vault Door canceled: the confirmation word did not match. "
                                "Nothing was sent.");
  }
  ui->setStatus("before");
  {
    ResetDriver cancel("keep net", true);
    ui->maintenance().resetKeepNetwork(door);
  }
  EXPECT_EQ(statusText(), "Keep-network reset for Vault Door canceled. Nothing was sent.");
  {
    DialogAnswerer no(kConfirmDialogName, QMessageBox::No);
    ui->maintenance().factoryReset(door);
  }
  EXPECT_EQ(statusText(), "Neuralyze for Vault Door canceled. Nothing was sent.");
  EXPECT_EQ(ui->runner().workersRunning(), 0u);
  EXPECT_TRUE(visibleDialogs("errorDialog").empty());
  EXPECT_TRUE(sim.record().empty());
  ui->maintenance().resetKeepNetwork(listed("Virtual Door", "127.0.0.21"));
  EXPECT_EQ(statusText(), "Mock keep-network reset success for virtual device Virtual Door.");
  ui->maintenance().factoryReset(listed("Virtual Door", "127.0.0.21"));
  EXPECT_EQ(statusText(), "Mock neuralyze success for virtual device Virtual Door.");
}

TEST_F(MaintenanceFlows, ResetRefusedForTheCodeRetriesWithTheDeviceCode) {
  startFleet({controller("127.0.0.11", "Vault Door", "5678", json::object())});
  const Device door = listed("Vault Door", "127.0.0.11");
  adminEntry()->setText("1234");
  {
    ResetDriver driver("KEEP_NET");
    ui->maintenance().resetKeepNetwork(door);
  }
  retryWith("5678");
  EXPECT_EQ(statusText(), "Keep-network reset sent for Vault Door.");
  EXPECT_EQ(infoShown(), "Keep-Network Reset Sent|Reset command sent for Vault Door.");
  const auto resets = requestsTo("/api/factory_reset_keep_network");
  ASSERT_EQ(resets.size(), 2u);
  EXPECT_EQ(resets[0]["status"], 403);
  EXPECT_EQ(resets[1]["status"], 200);
  EXPECT_EQ(resets[1]["body"], R"({"confirm":"KEEP_NET"})");
  EXPECT_EQ(savedConfigs().size(), 1u);  // no new safety backup for the retry
}

TEST_F(MaintenanceFlows, ResetNeverSentWithoutABackupAndRefusalsReported) {
  startFleet({controller("127.0.0.11", "Vault Door", "1234",
                         {{"faults",
                           {{{"kind", "reject"},
                             {"paths", {"/api/device/neuralyze"}},
                             {"body", R"({"ok":false,"message":"50% busy"})"}}}}})});
  adminEntry()->setText("1234");
  {
    ResetDriver driver("NEURALYZE");
    ui->maintenance().factoryReset(listed("Gone", "127.0.0.12"));
  }
  std::string text = errorText();
  ui->runner().waitForWorkers();
  EXPECT_EQ(text.rfind("backup fetch failed: ", 0), 0u) << text;
  EXPECT_EQ(statusText(), "Backup failed, neuralyze canceled for Gone.");
  EXPECT_TRUE(requestsTo("/api/device/neuralyze").empty());
  for (auto* w : visibleDialogs("errorDialog")) w->close();

  {
    ResetDriver driver("NEURALYZE");
    ui->maintenance().factoryReset(listed("Vault Door", "127.0.0.11"));
  }
  text = errorText();
  ui->runner().waitForWorkers();
  EXPECT_EQ(text, "50% busy");
  EXPECT_EQ(statusText(), "Neuralyze failed: 50% busy");
}

}  // namespace
}  // namespace halvo::test
