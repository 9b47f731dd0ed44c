// The backup windows against the real simulator: the schedule of Backup All, the push preview,
// and the history window with its restores.
#include <gmock/gmock.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "backup/operations.h"
#include "common/app_config.h"

#include "shell/flow_dialogs.h"
#include "shell/history_window.h"
#include "shell/push_preview_dialog.h"
#include "shell_fixture.h"
#include "sim/sim_process.h"
#include "testkit/netns.h"
#include "testkit/test_files.h"

namespace halvo::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;

// An upper limit for waits, in milliseconds. A wait ends as soon as its condition holds, so a
// large value costs time only when a test fails.
constexpr int kWaitMs = 15'000;

// Runs a window against simulated controllers. Two clocks are moved by hand: the monotonic one
// decides when a scheduled run is due, the wall clock dates the backups. The helpers read back
// what reached the simulator, what lies in the backup root and which windows are showing.
class BackupWindows : public SimShellTest {
 protected:
  // The chip is derived from the address, so controllers differ unless extra says otherwise.
  // Members of extra replace the defaults, which lets a test give two addresses the same chip.
  json controller(const std::string& ip, const std::string& name, json extra = json::object()) {
    json c = {{"ip", ip}, {"name", name}, {"chip", "chip-" + ip}, {"fw", "2.0.3"}};
    c.update(extra);
    return c;
  }

  // Counts requests to the path from the simulator's record, whatever their method and whichever
  // controller they went to.
  size_t requestsTo(const std::string& path) const {
    size_t n = 0;
    for (const auto& line : sim.record()) n += line.value("path", "") == path;
    return n;
  }

  // Sorted by path, so the backups of one controller folder stand together and, within it, the
  // newest comes last. A root that does not exist yet gives an empty list; the directory iterator
  // would throw on it.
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
    // The clock has to move first, since check() compares the present time with the time of the
    // next run.
    advanceMono(d);
    ui->schedule().check();
  }

  void waitForScheduledRun() {
    // A timeout is recorded but does not end the helper, so the workers are still waited for
    // before the test goes on.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !ui->schedule().running(); }, kWaitMs));
    ui->runner().waitForWorkers();
  }

  // A backup of the device as Backup Config takes it, through the core.
  void backUp(const Device& device) {
    // Backups take their time from the fixture's wall clock. It moves two seconds after each one,
    // so that two backups in a row do not share a time. A failed assertion leaves this helper
    // only, not the calling test.
    const BackupContext context{*agent, root, [this] { return wallMs.load(); }};
    ASSERT_EQ(backupController(context, "manual-backup", "", device).outcome, Outcome::Done);
    advanceWall(std::chrono::seconds(2));
  }

  Device listed(const std::string& ip) const {
    for (const auto& d : agent->listDevices())
      if (d.ip == ip) return d;
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and an empty device handed back.
    ADD_FAILURE() << "not listed: " << ip;
    return {};
  }

  // The configuration pushes that reached one controller.
  std::vector<json> pushesTo(const std::string& ip) const {
    std::vector<json> out;
    for (const auto& line : sim.record())
      if (line.value("path", "") == "/api/config" && line.value("method", "") == "POST" &&
          line.value("address", "").starts_with(ip + ":"))
        out.push_back(line);
    return out;
  }

  // Looks at visible windows, so one that was closed earlier is passed over and a newly opened one
  // found. Null means that none is open.
  QWidget* historyWindow() const {
    for (auto* w : QApplication::topLevelWidgets())
      if (w->isVisible() && w->objectName() == kHistoryWindowName) return w;
    return nullptr;
  }

  template <class W>
  static W* part(QWidget* w, const char* name) {
    // A null window gives a null part, the same result as a name that is not found.
    return w ? w->findChild<W*>(name) : nullptr;
  }

  // Waits for the information dialog and returns its text, closed.
  std::string informationText() {
    // The wait runs the event loop, which lets the work behind the dialog finish. On a timeout a
    // marker text is returned, so the caller's comparison fails with a readable message.
    QMessageBox* box = nullptr;
    (void)QTest::qWaitFor(
        [&] {
          for (auto* w : visibleDialogs(kInfoDialogName)) box = qobject_cast<QMessageBox*>(w);
          return box != nullptr;
        },
        kWaitMs);
    ui->runner().waitForWorkers();
    if (!box) return "<no information dialog>";
    const std::string text = box->text().toStdString();
    box->close();
    return text;
  }
};

// What a preview window showed, read when it opens; then it presses one of its buttons.
class PreviewReader : public QObject {
 public:
  // A modal preview does not return to its caller until it is closed, so the reader must exist
  // before the command runs. Its timer fires inside the dialog's own event loop and looks every 5
  // ms. The button given here decides whether the push goes ahead.
  explicit PreviewReader(QDialogButtonBox::StandardButton press) : press_(press) {
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { read(); });
    timer_.start(5);
  }
  // Stays false when no preview came up. Tests check it first, because the texts below would then
  // be empty for the wrong reason.
  bool seen = false;
  QString title, heading, source, warning, removed, lines, question;
  bool noIsDefault = false;

 private:
  // Returns until the active modal window is a visible preview. It then stops the timer, so that
  // the dialog is read and answered once, and copies everything before the click, which closes the
  // window.
  void read() {
    QWidget* w = QApplication::activeModalWidget();
    if (!w || !w->isVisible() || w->objectName() != kPushPreviewDialogName) return;
    timer_.stop();
    seen = true;
    title = w->windowTitle();
    // A label that is missing reads as an empty text, so an expected "" covers both a missing and
    // an empty label.
    const auto text = [w](const char* name) {
      auto* label = w->findChild<QLabel*>(name);
      return label ? label->text() : QString();
    };
    heading = text("previewHeading");
    source = text("previewSource");
    warning = text("previewWarning");
    removed = text("previewRemoved");
    question = text("confirmText");
    lines = w->findChild<QPlainTextEdit*>("previewLines")->toPlainText();
    auto* buttons = w->findChild<QDialogButtonBox*>();
    // No has to be the default button and Yes must not be, so that pressing Enter cannot start a
    // push.
    noIsDefault = buttons->button(QDialogButtonBox::No)->isDefault() &&
                  !buttons->button(QDialogButtonBox::Yes)->isDefault();
    QTest::mouseClick(buttons->button(press_), Qt::LeftButton);
  }

  QDialogButtonBox::StandardButton press_;
  QTimer timer_;
};

// A small configuration with four sections. What a preview says is dropped depends on which of
// these the pushed file lacks.
const json kLiveConfig = {{"device", {{"label", "Vault"}}},
                          {"network", {{"dhcp", true}}},
                          {"io", {{"pins", json::array()}}},
                          {"game", {{"room", "A"}}}};

TEST_F(BackupWindows, TheScheduledRunBacksUpEveryControllerWhenItsTimeComesWithoutADialog) {
  // The second controller answers 500 on both routes a backup can be read from, so its backup
  // fails while the other succeeds.
  startFleet({controller("127.0.0.11", "Vault Door"),
              controller("127.0.0.12", "Laser Grid",
                         {{"faults",
                           {{{"kind", "http_error"},
                             {"status", 500},
                             {"paths", {"/api/config", "/api/config_snapshot"}}}}}})});
  // Kept: the newest of each controller after a run.
  const fs::path settings = *appConfigPath();
  // Written before the window is built, which is when the settings are read.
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
  // One minute short of two hours nothing may start; the next minute completes the interval and
  // the run is due.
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
  // The report has two rows although one backup was saved, so the failed controller is not passed
  // over in silence.
  EXPECT_EQ(reportRows(reports[0]).size(), 2u);
  EXPECT_EQ(statusText(),
            "Scheduled backup complete. Success: 1, auth failed: 0, failed: 1. Report: " +
                reports[0] + ".");
  // A scheduled run may find nobody at the screen, so its failure goes to the status line and the
  // report, and no dialog waits for an answer.
  EXPECT_EQ(shownDialogs(), std::vector<QString>{});

  // The next run is one interval after the last one, not at every look.
  const size_t reads = requestsTo("/api/config");
  after(hours(1));
  EXPECT_FALSE(ui->schedule().running());
  EXPECT_EQ(requestsTo("/api/config"), reads);
  // The wall clock is moved apart from the monotonic one, so the second backup carries another
  // time than the first.
  advanceWall(std::chrono::seconds(5));
  after(hours(1));
  EXPECT_TRUE(ui->schedule().running());
  waitForScheduledRun();
  const auto kept = savedConfigs();
  // With backup_keep at 1 the second run removes the first backup. Still one file, but at another
  // path.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(kept[0], saved[0]);
  EXPECT_THAT(statusText(),
              testing::EndsWith(" Removed 1 old backup, keeping 1 of each controller."));
  EXPECT_EQ(shownDialogs(), std::vector<QString>{});

  // Off stops the runs; the saved setting comes back with the window.
  everyHours()->setValue(0);
  EXPECT_EQ(statusText(), "Scheduled backups off.");
  // 200 hours is more than the longest interval the settings allow, 168, so an active schedule
  // would have been due.
  after(hours(200));
  EXPECT_FALSE(ui->schedule().running());
  writeFile(settings.parent_path().string(), settings.filename().string(),
            R"({"backup_every_hours": 5})");
  // A new window has to take the interval from the file, not from the one before it.
  makeUI();
  EXPECT_EQ(everyHours()->value(), 5);
}

TEST_F(BackupWindows, ARunWhoseTimeComesWhileAnotherCommandHoldsTheWindowWaitsForIt) {
  // The push preview's read of this controller is slow: the window waits in its handler.
  startFleet({controller(
      "127.0.0.11", "Vault Door",
      {{"faults", {{{"kind", "slow"}, {"ms", 1500}, {"paths", {"/api/config"}}, {"count", 1}}}}})});
  announce("Vault Door", "127.0.0.11", "Vault");
  // Copied now, because the push command below takes the device itself.
  const Device door = listed("127.0.0.11");
  fileAnswer = writeFile(sim.dir(), "partial.json", R"({"device": {"label": "Vault 2"}})");
  everyHours()->setValue(1);
  // The time is moved without a look, so the run is due but not started when the first command
  // takes the window.
  advanceMono(hours(1));

  // Each command holds the window in its own way; the schedule looks meanwhile and waits.
  const struct {
    const char* what;
    std::function<bool()> holding;
    std::function<void()> command;
  } holds[] = {
      {"Backup All's question",
       [] {
         auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
         if (!box || !box->isVisible() || box->objectName() != kConfirmDialogName) return false;
         // The click is queued, not made at once: the schedule has to look while the question is
         // still open. With the box as context the click is dropped if the box is destroyed first.
         QTimer::singleShot(0, box, [box] { box->button(QMessageBox::No)->click(); });
         return true;
       },
       [&] { ui->maintenance().backupAll(); }},
      {"the push preview's read of the live configuration",
       [&] { return ui->runner().handlerWaiting() && !QApplication::activeModalWidget(); },
       [&] {
         // Made before the command so that it can answer the preview with No; the command would
         // otherwise wait there for good.
         PreviewReader reader(QDialogButtonBox::No);
         ui->maintenance().pushConfigToOne(door);
         EXPECT_TRUE(reader.seen);
       }},
  };
  for (const auto& hold : holds) {
    // The flag looked guards the test itself: if the schedule had never been checked during the
    // hold, finding no run would prove nothing.
    bool looked = false, ranWhileHeld = false;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
      if (!hold.holding()) return;
      // Stopped before the check, so there is one look per command.
      look.stop();
      ui->schedule().check();
      looked = true;
      ranWhileHeld = ui->schedule().running();
    });
    look.start(5);
    hold.command();
    ui->runner().waitForWorkers();
    EXPECT_TRUE(looked) << hold.what;
    EXPECT_FALSE(ranWhileHeld) << hold.what;
    EXPECT_TRUE(savedConfigs().empty()) << hold.what;
  }

  // The due run was put off, not lost: the same check, with no more time passed, now starts it.
  ui->schedule().check();
  EXPECT_TRUE(ui->schedule().running());
  waitForScheduledRun();
  EXPECT_EQ(savedConfigs().size(), 1u);
  EXPECT_TRUE(pushesTo("127.0.0.11").empty());
  EXPECT_EQ(shownDialogs(), std::vector<QString>{});
}

TEST_F(BackupWindows, ThePushPreviewNamesTheSectionsItDropsAndNoSendsNothing) {
  startFleet({controller("127.0.0.11", "Vault Door", {{"config", kLiveConfig}})});
  announce("Vault Door", "127.0.0.11", "Vault");
  const Device door = listed("127.0.0.11");
  // The file has two of the four live sections. Its game section equals the live one, so the
  // preview has no line for it.
  fileAnswer = writeFile(sim.dir(), "partial.json",
                         R"({"device": {"label": "Vault 2"}, "game": {"room": "A"}})");

  PreviewReader reader(QDialogButtonBox::No);
  ui->maintenance().pushConfigToOne(door);
  ui->runner().waitForWorkers();
  ASSERT_TRUE(reader.seen);
  EXPECT_EQ(reader.title, "Push Preview");
  EXPECT_EQ(reader.heading,
            "What pushing partial.json changes in the live configuration of Vault Door:");
  EXPECT_EQ(reader.removed, "Removes these sections, which it lacks: io, network.");
  // The lines come in two parts: first the differences by path, with ~ for changed and - for
  // removed, then one line for each section that goes.
  EXPECT_EQ(reader.lines,
            "~ /device/label: \"Vault\" -> \"Vault 2\"\n- /io/pins: []\n- /network/dhcp: true\n"
            "removes section io\nremoves section network");
  EXPECT_EQ(reader.question, "Push to Vault Door?");
  EXPECT_TRUE(reader.noIsDefault);
  EXPECT_EQ(statusText(), "Config push canceled for Vault Door.");
  // Answering No must end the command before the safety backup that goes ahead of a push, so
  // neither the controller nor the backup folder is touched.
  EXPECT_TRUE(pushesTo("127.0.0.11").empty());
  EXPECT_TRUE(savedConfigs().empty());  // not even the safety backup
}

TEST_F(BackupWindows, TheHistoryWindowKeepsOneHistoryAcrossARenameAndAMoveWithUnchangedMarks) {
  // One chip: first "Door" at .11, then renamed "Vault Door" at .14 with another configuration.
  json moved = kLiveConfig;
  moved["game"]["room"] = "B";
  startFleet({controller("127.0.0.11", "Door", {{"config", kLiveConfig}}),
              controller("127.0.0.14", "Vault Door",
                         {{"chip", "chip-127.0.0.11"}, {"config", moved}, {"fw", "2.1.0"}})});
  announce("Door", "127.0.0.11", "Vault");
  const Device door = listed("127.0.0.11");
  // Two backups of the same configuration, so that the second can be marked as unchanged from the
  // first.
  backUp(door);
  backUp(door);
  // The copy keeps the chip and changes name, address and firmware. The id is rebuilt, as it is
  // made of chip and address.
  Device renamed = door;
  renamed.device = "Vault Door";
  renamed.ip = "127.0.0.14";
  renamed.fw = "2.1.0";
  renamed.id = renamed.chip + "|" + renamed.ip;
  backUp(renamed);
  // The rename and the move start another folder.
  const auto folderOf = [](const std::string& config) {
    return fs::path(config).parent_path().parent_path();
  };
  ASSERT_NE(folderOf(savedConfigs().front()), folderOf(savedConfigs().back()));

  openHistoryWindow(*ui, renamed);
  QWidget* window = historyWindow();
  ASSERT_NE(window, nullptr);
  // The old name's backups are this controller's, not another controller's.
  EXPECT_EQ(part<QComboBox>(window, "historySource")->count(), 1);
  auto* table = part<QTableWidget>(window, "historyTable");
  ASSERT_EQ(table->rowCount(), 3);
  // Rows run from newest to oldest. The mark compares a backup with the one before it: the top row
  // differs in the room, the middle one is equal, and the oldest has nothing to compare with.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"2.1.0", ""}, {"1.4.2", "unchanged"}, {"1.4.2", ""}};
  for (int row = 0; row < 3; ++row) {
    EXPECT_EQ(table->item(row, 2)->text().toStdString(), rows[row].first) << row;
    EXPECT_EQ(table->item(row, 4)->text().toStdString(), rows[row].second) << row;
  }
  // Index 1 compares the selected backup with the one before it. The newest row is selected from
  // the start, so the difference shown is between the two names' backups.
  part<QComboBox>(window, "historyCompare")->setCurrentIndex(1);
  EXPECT_EQ(part<QPlainTextEdit>(window, "historyDiff")->toPlainText(),
            "~ /game/room: \"A\" -> \"B\"\n");
  table->selectRow(1);
  EXPECT_EQ(part<QPlainTextEdit>(window, "historyDiff")->toPlainText(), "No differences.");
  window->close();
}

TEST_F(BackupWindows, ARestoreThroughTheHistoryWindowIsPreviewedSentAndVerified) {
  // The base of the test: the first backup holds it, and the restore must send exactly this.
  const json venue = {{"device", {{"label", "Vault Door"}, {"volume", 7}}},
                      {"network", {{"dhcp", true}, {"hostname", "vault-door"}}},
                      {"io",
                       {{"pins",
                         {{{"pin", 4}, {"mode", "input"}, {"name", "lid"}},
                          {{"pin", 5}, {"mode", "output"}, {"name", "maglock"}}}}}},
                      {"game", {{"hint_delay_s", 90}, {"solve_code", "4711"}}}};
  // The first backup's read of /api/config fails: it is taken through the snapshot route.
  startFleet({controller(
      "127.0.0.11", "Vault Door",
      {{"config", venue},
       {"reboot_ms", 300},
       {"faults",
        {{{"kind", "http_error"}, {"status", 500}, {"paths", {"/api/config"}}, {"count", 1}}}}})});
  announce("Vault Door", "127.0.0.11", "Vault");
  const Device door = listed("127.0.0.11");
  backUp(door);
  // The controller is changed by hand after its backup: a section gone, a pin rewired.
  json changed = venue;
  changed["device"] = {{"label", "Vault Door (spare)"}, {"volume", 4}};
  changed["io"]["pins"][1]["mode"] = "pulse";
  changed["game"]["hint_delay_s"] = 60;
  changed.erase("network");
  // Sent straight to the simulator and not through the window, as someone else's change would be.
  // It still counts among the recorded pushes.
  auto client = simClient("127.0.0.11");
  const auto posted = client.Post("/api/config", {{"X-Allow-Destructive", "1"}}, changed.dump(),
                                  "application/json");
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->status, 200) << posted->body;
  // This read succeeds, as the fault was limited to one request, so the second backup comes from
  // /api/config.
  backUp(door);

  openHistoryWindow(*ui, door);
  QWidget* window = historyWindow();
  ASSERT_NE(window, nullptr);
  auto* table = part<QTableWidget>(window, "historyTable");
  auto* diff = part<QPlainTextEdit>(window, "historyDiff");
  ASSERT_EQ(table->rowCount(), 2);
  EXPECT_EQ(table->item(0, 1)->text(), "manual-backup");
  EXPECT_EQ(table->item(0, 3)->text(), "/api/config");
  EXPECT_EQ(table->item(1, 3)->text(), "/api/config_snapshot");
  // Newest first, selected, against the live configuration it equals.
  EXPECT_EQ(diff->toPlainText(), "No differences.");
  // What restoring would do, from the live values to those of the backup: the volume goes from 4
  // to 7, and the network members are added.
  const std::string toBackup =
      "~ /device/label: \"Vault Door (spare)\" -> \"Vault Door\"\n~ /device/volume: 4 -> 7\n"
      "~ /game/hint_delay_s: 60 -> 90\n~ /io/pins/1/mode: \"pulse\" -> \"output\"\n"
      "+ /network/dhcp: true\n+ /network/hostname: \"vault-door\"\n";
  // Row 1 is the older backup, taken before the change by hand.
  table->selectRow(1);
  EXPECT_EQ(diff->toPlainText().toStdString(), toBackup);
  // Runs only when the variable is set. It comes while the older backup is selected, so the
  // picture shows a difference.
  if (const char* dir = std::getenv("HALVO_SCREENSHOT_DIR")) {
    // The README's picture of this window, grabbed offscreen (scripts/refresh-screenshots).
    window->resize(860, 560);
    settle();
    window->grab().save(QString(dir) + "/history-window.png");
  }
  part<QComboBox>(window, "historyCompare")->setCurrentIndex(1);
  EXPECT_EQ(diff->toPlainText(), "The oldest backup: none before it.");
  // Against the backup before it the direction turns round, from older to newer: the volume goes
  // from 7 to 4, and the network members are removed.
  table->selectRow(0);
  EXPECT_EQ(diff->toPlainText(),
            "~ /device/label: \"Vault Door\" -> \"Vault Door (spare)\"\n~ /device/volume: 7 -> "
            "4\n~ /game/hint_delay_s: 90 -> 60\n~ /io/pins/1/mode: \"output\" -> \"pulse\"\n"
            "- /network/dhcp: true\n- /network/hostname: \"vault-door\"\n");
  // Selected again because the restore takes the selected row, and its time appears in the
  // messages checked below.
  table->selectRow(1);
  const std::string when = table->item(1, 0)->text().toStdString();

  PreviewReader reader(QDialogButtonBox::Yes);
  QTest::mouseClick(part<QPushButton>(window, "historyRestore"), Qt::LeftButton);
  ASSERT_TRUE(reader.seen);
  EXPECT_EQ(reader.title, "Restore Preview");
  // The preview must show the same lines as the history window. Its text has no final line end, so
  // one is added for the comparison.
  EXPECT_EQ(reader.lines.toStdString() + "\n", toBackup);
  EXPECT_EQ(reader.question, QString::fromStdString("Restore Vault Door from " + when + "?"));
  // The backup is the controller's own, so no sentence about another source is shown.
  EXPECT_EQ(reader.source, "");
  EXPECT_EQ(informationText(), "Restored Vault Door from " + when + " (verified)");
  EXPECT_EQ(statusText(), "Restored Vault Door from " + when + " (verified)");
  const auto pushes = pushesTo("127.0.0.11");
  ASSERT_EQ(pushes.size(), 2u);  // the test's change, then the restore
  // The snapshot's "config" member, never the snapshot around it.
  EXPECT_EQ(json::parse(pushes[1]["body"].get<std::string>()), venue);
  EXPECT_EQ(requestsTo("/api/device/reboot"), 1u);  // the io section changed
  // The restore's safety backup.
  EXPECT_NE(savedConfigs().back().find("-config_restore/"), std::string::npos);
}

// A backup that cannot be restored ends the restore with what happened: the plain sentence,
// the exact text under Details, a status line of its own, and nothing sent.
TEST_F(BackupWindows, ARestoreThatCannotStartSaysSoAndSendsNothing) {
  startFleet({controller("127.0.0.11", "Vault Door")});
  announce("Vault Door", "127.0.0.11", "Vault");
  const Device door = listed("127.0.0.11");
  backUp(door);
  ASSERT_EQ(savedConfigs().size(), 1u);
  const std::string config = savedConfigs().front();
  // Valid JSON, but a list and not an object, so the failure comes from the check of its shape and
  // not from the parser.
  std::ofstream(config, std::ios::trunc) << "[1, 2]";
  // Kept to show that the failed restore replaces the status line instead of leaving the earlier
  // text there.
  const std::string stale = statusText();

  openHistoryWindow(*ui, door);
  QWidget* window = historyWindow();
  ASSERT_NE(window, nullptr);
  part<QTableWidget>(window, "historyTable")->selectRow(0);
  QTest::mouseClick(part<QPushButton>(window, "historyRestore"), Qt::LeftButton);
  // The helper joins the dialog's sentence and its exact text with a bar.
  EXPECT_EQ(errorShown(), "Vault Door: the backup could not be restored. Nothing was sent.|" +
                              config + " does not hold a JSON object");
  EXPECT_NE(statusText(), stale);
  EXPECT_EQ(statusText(),
            "Restore canceled for Vault Door: " + config + " does not hold a JSON object");
  EXPECT_TRUE(pushesTo("127.0.0.11").empty());
  window->close();
  settle();
}

TEST_F(BackupWindows, ARestoreWhoseReadBackDiffersIsReportedAsNotVerified) {
  // The fault makes the configuration read back after the push differ from the one sent.
  startFleet({controller("127.0.0.11", "Vault Door",
                         {{"config", kLiveConfig}, {"faults", {{{"kind", "readback_differs"}}}}})});
  announce("Vault Door", "127.0.0.11", "Vault");
  const Device door = listed("127.0.0.11");
  backUp(door);

  openHistoryWindow(*ui, door);
  QWidget* window = historyWindow();
  ASSERT_NE(window, nullptr);
  PreviewReader reader(QDialogButtonBox::Yes);
  QTest::mouseClick(part<QPushButton>(window, "historyRestore"), Qt::LeftButton);
  ASSERT_TRUE(reader.seen);
  // There is nothing to change, yet the preview still opens and says what a restore would do, in
  // place of an empty list.
  EXPECT_EQ(reader.lines,
            "The backup holds the live configuration; the restore sends it again "
            "and reads it back.");
  // Set by the wait below, which runs the event loop until the restore has ended in an error
  // dialog.
  QWidget* error = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const auto shown = visibleDialogs("errorDialog");
        error = shown.empty() ? nullptr : shown.front();
        return error != nullptr;
      },
      kWaitMs));
  ui->runner().waitForWorkers();
  const std::string notVerified = "restore of Vault Door not verified: read back differs at /drift";
  EXPECT_EQ(part<QPlainTextEdit>(error, "errorText")->toPlainText().toStdString(), notVerified);
  EXPECT_EQ(statusText(), notVerified);
  EXPECT_TRUE(visibleDialogs(kInfoDialogName).empty());
  // The push did reach the controller. The error is about the check afterwards, so no success
  // dialog may appear beside it.
  EXPECT_EQ(pushesTo("127.0.0.11").size(), 1u);
}

TEST_F(BackupWindows, ARestoreOntoAReplacementNamesTheControllerItCameFrom) {
  // One label is different, which is enough to tell which configuration was sent to the
  // replacement.
  json oldConfig = kLiveConfig;
  oldConfig["device"]["label"] = "Old";
  startFleet({controller("127.0.0.11", "Old Door", {{"config", oldConfig}}),
              controller("127.0.0.12", "New Door", {{"config", kLiveConfig}})});
  announce("Old Door", "127.0.0.11", "Vault");
  announce("New Door", "127.0.0.12", "Vault");
  // Only the old controller has a backup, so the new one's own history is empty and the old one
  // has to be chosen as the source.
  backUp(listed("127.0.0.11"));
  const Device fresh = listed("127.0.0.12");

  // While the old controller is still listed, the preview warns, and No sends nothing.
  openHistoryWindow(*ui, fresh);
  QWidget* window = historyWindow();
  ASSERT_NE(window, nullptr);
  auto* sources = part<QComboBox>(window, "historySource");
  ASSERT_EQ(sources->count(), 2);
  EXPECT_EQ(sources->itemText(0), "New Door (this controller)");
  EXPECT_EQ(sources->itemText(1), "Old Door (chip chip-127.0.0.11, listed)");
  EXPECT_EQ(part<QTableWidget>(window, "historyTable")->rowCount(), 0);
  sources->setCurrentIndex(1);
  ASSERT_EQ(part<QTableWidget>(window, "historyTable")->rowCount(), 1);
  {
    // The inner block ends this reader's life before the second restore, which needs one that
    // presses Yes.
    PreviewReader reader(QDialogButtonBox::No);
    QTest::mouseClick(part<QPushButton>(window, "historyRestore"), Qt::LeftButton);
    ASSERT_TRUE(reader.seen);
    EXPECT_EQ(reader.source,
              "This backup is of Old Door (chip chip-127.0.0.11), not of New Door; New Door "
              "takes its place.");
    EXPECT_EQ(reader.warning,
              "Old Door (chip chip-127.0.0.11) is still listed: two controllers would share a "
              "name and network settings");
    EXPECT_EQ(reader.question,
              "Restore the backup of Old Door (chip chip-127.0.0.11) onto New Door?");
    EXPECT_EQ(reader.lines, "~ /device/label: \"Vault\" -> \"Old\"");
  }
  EXPECT_TRUE(pushesTo("127.0.0.12").empty());
  window->close();
  settle();

  // Gone from the list: offered as no longer listed, restored without the warning.
  advanceWall(hours(1));
  announce("New Door", "127.0.0.12", "Vault");
  ASSERT_EQ(agent->listDevices().size(), 1u);
  // The device is looked up again, since the record taken earlier dates from before the list was
  // emptied.
  openHistoryWindow(*ui, listed("127.0.0.12"));
  window = historyWindow();
  ASSERT_NE(window, nullptr);
  sources = part<QComboBox>(window, "historySource");
  ASSERT_EQ(sources->count(), 2);
  EXPECT_EQ(sources->itemText(1), "Old Door (chip chip-127.0.0.11, no longer listed)");
  sources->setCurrentIndex(1);
  PreviewReader reader(QDialogButtonBox::Yes);
  QTest::mouseClick(part<QPushButton>(window, "historyRestore"), Qt::LeftButton);
  ASSERT_TRUE(reader.seen);
  // With the old controller gone from the list no two devices would share a name, so the warning
  // is empty.
  EXPECT_EQ(reader.warning, "");
  EXPECT_THAT(informationText(), testing::StartsWith("Restored New Door from "));
  const auto pushes = pushesTo("127.0.0.12");
  ASSERT_EQ(pushes.size(), 1u);
  // The backup is sent as it was stored, with the old label, and goes to the new controller's
  // address alone.
  EXPECT_EQ(json::parse(pushes[0]["body"].get<std::string>()), oldConfig);
  EXPECT_TRUE(pushesTo("127.0.0.11").empty());
}

}  // namespace
}  // namespace halvo::test
