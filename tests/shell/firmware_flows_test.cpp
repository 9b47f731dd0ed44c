// The firmware commands of the window against the real simulator: version prompt, Update,
// Update All and Selected with their job windows and reports, local install, return to
// standard, and their retry dialogs.

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "common/app_config.h"
#include "common/digest.h"
#include "common/text.h"
#include "shell/admin_retry.h"
#include "shell/command_runner.h"
#include "shell/confirmations.h"
#include "shell/flow_dialogs.h"
#include "shell/job_window.h"
#include "shell/push_preview_dialog.h"
#include "shell_fixture.h"
#include "sim/sim_process.h"
#include "testkit/netns.h"
#include "testkit/test_files.h"

namespace halvo::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The ceiling, in milliseconds, for the polling waits below. qWaitFor returns as soon as its
// condition holds, so a passing test does not spend these 20 seconds; they pass in full only when
// the dialog or text never comes.
constexpr int kWaitMs = 20'000;
// The board that controllers report, that listed() announces and that releases are built for
// unless a test overrides it. The three have to agree for a release to be offered to a controller;
// a test that needs a mismatch overrides "boards" or "board", as with halvo-mini-wifi.
constexpr const char* kBoard = "halvo-main-eth";

// Builds one published release for the simulated cloud. The keys in extra are merged last, so they
// add to the defaults or replace them whole: {"boards", {"halvo-mini-wifi"}} leaves that one
// board, not two.
json release(const std::string& version, const std::string& channel, json extra = {}) {
  json r = {{"version", version},
            {"channel", channel},
            {"boards", {kBoard}},
            {"app_bytes", 40'000},
            {"fs_bytes", 20'000}};
  // The default argument makes a null json, and update() throws when it is given anything but an
  // object, so a call without extra has to skip it.
  if (!extra.is_null()) r.update(extra);
  return r;
}

// The cloud side: 2.1.0 by default, 2.0.3 beside it, and a special build.
json cloud(json releases = nullptr) {
  // Null stands for "no argument given" and brings in the standard three releases. An empty array
  // is not null, so it would pass through as a cloud that publishes nothing.
  if (releases.is_null()) {
    // The order here is not the order of the version dialog: the first test expects 2.1.0, then
    // the special beta, then 2.0.3.
    releases = {release("2.1.0", "stable-eth", {{"default", true}}), release("2.0.3", "stable-eth"),
                release("2.2.0-beta1", "beta-eth", {{"special", true}})};
  }
  return {{"ip", "127.0.0.2"}, {"port", 8080}, {"releases", std::move(releases)}};
}

// Splits a report row at its bars and keeps empty fields, so positions stay fixed: "Vault
// Door|done||2.0.3|2.1.0" gives five fields with an empty one at index 2. The list starts with one
// empty string so that back() is valid before the first bar; an empty line therefore gives one
// empty field, not none.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out(1);
  for (const char c : line) {
    if (c == '|') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// Describes one simulated controller. Its admin code is the one SetUp types into the window, so
// commands pass unless a test overrides it: with "5678" the first upload is answered 403 and the
// retry dialogs come into play. As in release(), keys in extra replace the defaults.
json controller(const std::string& ip, const std::string& name, json extra = {}) {
  json c = {{"ip", ip},        {"name", name},         {"chip", "chip-" + ip}, {"fw", "2.0.3"},
            {"board", kBoard}, {"admin_code", "1234"}, {"reboot_ms", 300}};
  if (!extra.is_null()) c.update(extra);
  return c;
}

// Drives the version dialog: keeps what it showed, then picks an option (or cancels).
class VersionPicker : public QObject {
 public:
  // Create the picker before the command that opens the dialog: the prompt is modal, so its answer
  // has to come from a timer firing inside the dialog's own event loop. A row of 0 or more wins
  // over the option text; otherwise the first entry that starts with the text is taken, so "2.0.3"
  // finds "2.0.3 (installed)".
  explicit VersionPicker(QString option, bool cancel = false, int row = -1)
      : option_(std::move(option)), cancel_(cancel), row_(row) {
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { step(); });
    timer_.start(5);
  }
  QString title, placeholder;
  QSize size;
  std::vector<QString> labels, options;
  int shownIndex = -1;

 private:
  void step() {
    QWidget* w = QApplication::activeModalWidget();
    // Until the version dialog is the active modal window the timer just keeps polling, so other
    // dialogs that come first are left alone.
    if (!w || !w->isVisible() || w->objectName() != kVersionDialogName) return;
    // Stopped before the click, which makes a picker good for one dialog. A test that opens the
    // prompt twice needs a second picker, because the first will not answer again.
    timer_.stop();
    title = w->windowTitle();
    size = w->size();
    for (auto* l : w->findChildren<QLabel*>()) labels.push_back(l->text());
    auto* combo = w->findChild<QComboBox*>();
    placeholder = combo->placeholderText();
    // Read before the picker changes the selection, so it records the row the dialog itself had
    // preselected.
    shownIndex = combo->currentIndex();
    for (int i = 0; i < combo->count(); ++i) options.push_back(combo->itemText(i));
    // A row may carry the installed mark after its label.
    combo->setCurrentIndex(row_ >= 0 ? row_ : combo->findText(option_, Qt::MatchStartsWith));
    // The choice is set even when cancelling, which shows that Cancel discards a selection already
    // made. The loop returns right after its click because the closing dialog's buttons should not
    // be touched again.
    for (auto* b : w->findChildren<QPushButton*>()) {
      if (b->text() == (cancel_ ? "Cancel" : "Use Selection")) {
        QTest::mouseClick(b, Qt::LeftButton);
        return;
      }
    }
  }

  QString option_;
  bool cancel_;
  int row_;
  QTimer timer_;
};

// The fixture runs each test in the same order: startFleet() brings up the simulator, listed()
// puts controllers into the window's list, a command runs, and operationEnd() or summaryEnd()
// waits for its end. Only then are the status line, the simulator's record and the folders under
// root read, since a running worker could still change them.
class FirmwareFlows : public SimCloudShellTest {
 protected:
  void SetUp() override {
    SimCloudShellTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function only, so without
    // this check the lines below would run on a fixture that may not be fully built.
    if (IsSkipped() || HasFatalFailure()) return;
    // Two minutes of reboot wait pass in about two seconds.
    auto virtualMs = std::make_shared<std::atomic<int64_t>>(0);
    // The restart wait gets a clock that moves only when the wait sleeps. A wait that sleeps 1 s
    // at a time reaches 120 s after 120 sleeps, which take 120 x 20 ms = 2.4 s of real time. Both
    // lambdas share ownership of the counter so it outlives SetUp, and it is atomic because the
    // wait can run on a worker thread.
    ui->options().rebootTiming = WaitTiming{[virtualMs] { return milliseconds(virtualMs->load()); },
                                            [virtualMs](milliseconds d) {
                                              *virtualMs += d.count();
                                              // The short real sleep is needed as well: the
                                              // simulated controllers take 300 ms of real time to
                                              // restart, and without it the virtual two minutes
                                              // would be used up before they are back.
                                              std::this_thread::sleep_for(milliseconds(20));
                                            }};
    // The same code as controller() gives by default, so a refusal occurs only where a test sets
    // another one.
    adminEntry()->setText("1234");
  }

  // UDP is switched off in the simulator, so a controller gets into the window's list only through
  // listed() or announce(), in an order the test decides. The ASSERT leaves this helper alone on
  // failure, not the test that called it.
  void startFleet(json controllers, json cloudSide = cloud()) {
    json fleet = {{"controllers", std::move(controllers)},
                  {"cloud", std::move(cloudSide)},
                  {"udp", {{"enabled", false}}}};
    ASSERT_TRUE(sim.start(fleet)) << sim.stderrText();
  }

  // Announces a controller and returns the agent's own record of it, found by address. The
  // announced firmware is separate from the simulator's, so a test that changes "fw" in
  // controller() has to pass the same version here. Announcing an address the simulator does not
  // serve gives a controller that is listed but does not answer.
  Device listed(const std::string& name, const std::string& ip, const std::string& fw = "2.0.3") {
    announce(name, ip, "Vault", fw, kBoard);
    for (const auto& d : agent->listDevices())
      if (d.ip == ip) return d;
    // Records the failure and hands back an empty Device, because a function that returns a value
    // cannot use the ASSERT macros.
    ADD_FAILURE() << "not listed: " << ip;
    return {};
  }

  // Waits until exactly one visible dialog has this name and returns it as W. Two open at once
  // count as not found, which is why tests close an earlier dialog before they wait for the next
  // of the same name. The result is null after kWaitMs or when the dialog is not a W, so callers
  // assert on it first.
  template <class W = QWidget>
  W* waitForDialog(const QString& name) {
    W* found = nullptr;
    (void)QTest::qWaitFor(
        [&] {
          // Looked up afresh on each poll, so no pointer to a dialog that has since been destroyed
          // is kept from an earlier round.
          const auto shown = visibleDialogs(name);
          found = shown.size() == 1 ? qobject_cast<W*>(shown.front()) : nullptr;
          return found != nullptr;
        },
        kWaitMs);
    return found;
  }

  // The operation's closing dialog, once its task has ended.
  QMessageBox* operationEnd() {
    auto* box = waitForDialog<QMessageBox>("operationDialog");
    // The dialog can be up while the worker behind it is still finishing. Waiting here lets the
    // caller read the record, the backups and the status line without a race; it happens even when
    // no dialog was found, so box may be null.
    ui->runner().waitForWorkers();
    return box;
  }

  // The summary window at the end of a fleet job, once its task has ended.
  QWidget* summaryEnd() {
    // Waits for a single visible summary, so after a retry it returns the new window once the
    // earlier one no longer shows beside it. As in operationEnd(), the result can be null and the
    // workers are waited for in any case.
    auto* end = waitForDialog(kJobSummaryDialogName);
    ui->runner().waitForWorkers();
    return end;
  }

  // Gives the detail text of the error dialog. When none appears it returns a marker rather than
  // failing, so the caller's comparison fails and prints why.
  std::string errorText() {
    auto* dialog = waitForDialog("errorDialog");
    if (!dialog) return "<no error dialog>";
    return dialog->findChild<QPlainTextEdit*>("errorText")->toPlainText().toStdString();
  }

  // Answers the admin-code retry dialog with this code. It waits for the dialog itself, so it can
  // be called straight after the command. A failed ASSERT leaves only this helper, and the test
  // goes on to fail at its next check.
  void retryWith(const QString& code) {
    auto* dialog = waitForDialog(kAdminRetryDialogName);
    ASSERT_NE(dialog, nullptr);
    // The retry is pressed only after the refused command's worker has ended: a retry asked for
    // while the window is occupied is turned down and keeps its dialog open.
    ui->runner().waitForWorkers();
    dialog->findChild<QLineEdit*>("adminRetryEntry")->setText(code);
    QTest::mouseClick(button("Retry", dialog), Qt::LeftButton);
  }

  // The simulator's recorded requests for exactly this path, in recorded order; without an ip,
  // those to any address, the cloud's included.
  std::vector<json> requests(const std::string& path, const std::string& ip = "") const {
    std::vector<json> out;
    for (const auto& line : sim.record()) {
      if (line.value("path", "") != path) continue;
      if (!ip.empty() && !line.value("address", "").starts_with(ip + ":")) continue;
      out.push_back(line);
    }
    return out;
  }

  // Each upload as "target reboot file_name version image_type status", or "refused status".
  std::vector<std::string> uploads(const std::string& ip) const {
    std::vector<std::string> out;
    for (const auto& r : requests("/api/ota/upload", ip)) {
      // An upload refused for its admin code is never parsed.
      if (!r.contains("upload")) {
        // Such a record has no target or file name to print. "refused 403" therefore stands for
        // one request, the first image, after which the command stopped without trying the second.
        out.push_back("refused " + r["status"].dump());
        continue;
      }
      const json u = r.value("upload", json::object());
      const json m = u.value("manifest", json::object());
      // For example "fs 0 fs.bin 2.1.0 filesystem 200" is the filesystem image, sent without
      // asking for a restart and answered 200. A null status means the connection ended before an
      // answer and is printed as "reset". Missing fields print as "?", so a malformed upload fails
      // the comparison instead of throwing.
      out.push_back(u.value("target", "?") + " " + (u.value("reboot", false) ? "1" : "0") + " " +
                    u.value("file_name", "?") + " " + m.value("version", "?") + " " +
                    m.value("image_type", "?") + " " +
                    (r["status"].is_null() ? "reset" : std::to_string(r["status"].get<int>())));
    }
    return out;
  }

  // The (channel, version) of each manifest request.
  std::vector<std::string> manifestAsks() const {
    // A bare "|" in the result is a request that named neither channel nor version, such as the
    // one for the version list.
    std::vector<std::string> out;
    for (const auto& r : requests("/api/firmware/manifest")) {
      const json m = r.value("manifest_request", json::object());
      out.push_back(m.value("channel", "") + "|" + m.value("version", ""));
    }
    return out;
  }

  // One entry for each folder under root that holds a config.json. The order is the file system's,
  // so tests look at an element by index only after checking that there is exactly one.
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    // The directory iterator throws on a path that does not exist, and a test whose command saved
    // nothing may have no root folder at all.
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.path().filename() == "config.json") out.push_back(e.path().parent_path().string());
    return out;
  }
};

TEST_F(FirmwareFlows, UpdateOneInstallsTheChosenVersionAndVerifiesIt) {
  startFleet({controller("127.0.0.11", "Vault Door")});
  const Device door = listed("Vault Door", "127.0.0.11");

  VersionPicker picker("2.1.0 [latest]");
  // Answers the restart question. Like the picker, it has to exist before the command starts,
  // because the question opens while the command is still running.
  DialogAnswerer restartYes1(kRestartConfirmDialogName, QMessageBox::Yes);
  ui->firmware().updateOne(door);
  auto* end = operationEnd();
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(picker.title, "Select Cloud Version");
  EXPECT_EQ(picker.size, QSize(560, 220));
  EXPECT_EQ(picker.labels,
            (std::vector<QString>{"Choose firmware version/channel for update Vault Door.",
                                  "WiFi/ETH variant is auto-selected per board."}));
  // The version it runs is marked.
  EXPECT_EQ(picker.options, (std::vector<QString>{"Latest (default channel)", "2.1.0 [latest]",
                                                  "2.2.0-beta1 [special]", "2.0.3 (installed)"}));
  EXPECT_EQ(picker.placeholder, "(Select one)");
  // The first row is already selected when the dialog opens, so accepting it unchanged means the
  // latest version on the default channel.
  EXPECT_EQ(picker.shownIndex, 0);
  // The chosen version is also written to the override entry; choosing the latest leaves that
  // entry empty, as the next test checks.
  EXPECT_EQ(overrideEntry()->text(), "2.1.0");

  EXPECT_EQ(end->windowTitle(), "Operation Complete");
  EXPECT_EQ(end->text(), "Update complete for Vault Door (2.1.0)");
  EXPECT_EQ(statusText(), "Update complete for Vault Door. Running firmware: 2.1.0");
  // The list, the channel for the board, then the images of that channel and version.
  EXPECT_EQ(manifestAsks(), (std::vector<std::string>{"|", "|", "stable-eth|2.1.0"}));
  // The filesystem goes first with the restart flag off and the application last with it on, so
  // the controller restarts once, after it has both images.
  EXPECT_EQ(uploads("127.0.0.11"), (std::vector<std::string>{"fs 0 fs.bin 2.1.0 filesystem 200",
                                                             "app 1 app.bin 2.1.0 app 200"}));
  const auto saved = backups();
  ASSERT_EQ(saved.size(), 1u);
  // The folder name ends with the reason for the backup, which tells this update's backup from
  // those of the fleet update or a local install.
  EXPECT_TRUE(saved[0].ends_with("-ota_update")) << saved[0];
}

// A special build is not overwritten by a plain "latest" choice. The skip comes before anything is
// sent: neither the configuration for a backup nor an upload is asked of the controller.
TEST_F(FirmwareFlows, UpdateOneLeavesASpecialBuildAloneOnTheDefaultChannel) {
  startFleet({controller("127.0.0.11", "Bookshelf", {{"fw", "2.0.0-beta"}})});
  const Device shelf = listed("Bookshelf", "127.0.0.11", "2.0.0-beta");

  VersionPicker picker("Latest (default channel)");
  DialogAnswerer restartYes2(kRestartConfirmDialogName, QMessageBox::Yes);
  ui->firmware().updateOne(shelf);
  auto* end = operationEnd();
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->windowTitle(), "Operation Ended");
  EXPECT_EQ(end->text(), "Update skipped for Bookshelf.");
  EXPECT_EQ(statusText(),
            "Skipped special build for Bookshelf. Enable include-special or choose a specific "
            "channel to allow OTA updates.");
  EXPECT_EQ(overrideEntry()->text(), "");
  EXPECT_TRUE(requests("/api/config").empty());
  EXPECT_TRUE(uploads("127.0.0.11").empty());
  // Closed so that the second operationEnd() finds exactly one dialog and cannot return this one.
  end->close();

  // Ticking include-special lets the same choice through.
  includeSpecialBox()->setChecked(true);
  // The first picker stopped its timer when it answered, so the second run of the prompt needs its
  // own.
  VersionPicker again("Latest (default channel)");
  DialogAnswerer restartYes3(kRestartConfirmDialogName, QMessageBox::Yes);
  ui->firmware().updateOne(shelf);
  end = operationEnd();
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->text(), "Update complete for Bookshelf (2.1.0)");
}

// The controller restarts but on the beta it ran before, which merely contains the version
// chosen: the update did not take.
TEST_F(FirmwareFlows, UpdateOneBackOnTheVersionItRanBeforeFailsVerification) {
  // The extra pair of braces around the fault makes "faults" a list holding one object; with one
  // pair fewer it would be the object itself.
  startFleet({controller("127.0.0.11", "Bookshelf",
                         {{"fw", "2.1.0-beta"}, {"faults", {{{"kind", "no_install"}}}}})});
  const Device shelf = listed("Bookshelf", "127.0.0.11", "2.1.0-beta");

  VersionPicker picker("2.1.0 [latest]");
  DialogAnswerer restartYes4(kRestartConfirmDialogName, QMessageBox::Yes);
  ui->firmware().updateOne(shelf);
  auto* end = operationEnd();
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->text(), "Update failed verification for Bookshelf.");
  EXPECT_EQ(statusText(),
            "Update verification failed for Bookshelf: device came back but firmware mismatch "
            "(expected 2.1.0, got 2.1.0-beta)");
  // Both images were accepted with 200, so the failure can only come from the version read back
  // after the restart. A test for "contains 2.1.0" would have passed 2.1.0-beta; the comparison
  // has to be exact.
  EXPECT_EQ(uploads("127.0.0.11"), (std::vector<std::string>{"fs 0 fs.bin 2.1.0 filesystem 200",
                                                             "app 1 app.bin 2.1.0 app 200"}));
}

// The controller restarts so fast that the answer to the last upload is lost. The update treats
// this as a restart under way and lets the version check decide, instead of reporting a failed
// upload.
TEST_F(FirmwareFlows, UpdateOneTakesAResetDuringTheRestartAsStarted) {
  startFleet({controller("127.0.0.11", "Vault Door", {{"faults", {{{"kind", "reboot_reset"}}}}})});
  const Device door = listed("Vault Door", "127.0.0.11");

  VersionPicker picker("Latest (default channel)");
  DialogAnswerer restartYes5(kRestartConfirmDialogName, QMessageBox::Yes);
  ui->firmware().updateOne(door);
  auto* end = operationEnd();
  ASSERT_NE(end, nullptr);
  // Nothing came back from the update, so for the latest selection any change confirms.
  EXPECT_EQ(end->text(), "Update complete for Vault Door (2.1.0)");
  // The reset falls on the application upload, the one that asks for the restart; the filesystem
  // before it was answered normally.
  EXPECT_EQ(uploads("127.0.0.11"), (std::vector<std::string>{"fs 0 fs.bin 2.1.0 filesystem 200",
                                                             "app 1 app.bin 2.1.0 app reset"}));
  EXPECT_TRUE(visibleDialogs("errorDialog").empty());
}

TEST_F(FirmwareFlows, UpdateWithoutADeclaredVersionWaitsForAnyChangeNotThePlaceholder) {
  startFleet({controller("127.0.0.11", "Vault Door")},
             cloud({release("2.1.0", "stable-eth",
                            {{"default", true}, {"manifest_patch", {{"version", nullptr}}}})}));
  const Device door = listed("Vault Door", "127.0.0.11");

  VersionPicker picker("Latest (default channel)");
  DialogAnswerer restartYes6(kRestartConfirmDialogName, QMessageBox::Yes);
  ui->firmware().updateOne(door);
  auto* end = operationEnd();
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->text(), "Update complete for Vault Door (2.1.0)");
  EXPECT_EQ(uploads("127.0.0.11"),
            (std::vector<std::string>{"fs 0 fs.bin cloud-host-managed filesystem 200",
                                      "app 1 app.bin cloud-host-managed app 200"}));
}

TEST_F(FirmwareFlows, UpdateOneRefusedUploadOffersTheRetryWithoutACompletionDialog) {
  // The backup gets through without a code; the upload wants the device's own.
  startFleet({controller("127.0.0.11", "Vault Door", {{"admin_code", "5678"}})});
  const Device door = listed("Vault Door", "127.0.0.11");

  VersionPicker picker("2.0.3");
  DialogAnswerer restartYes7(kRestartConfirmDialogName, QMessageBox::Yes);
  // This test goes through the button on the controller's card rather than calling the command.
  // The card is expanded and the list refreshed first, so that the button is there to be found.
  ui->deviceList().setExpanded(door.id, true);
  ui->deviceList().refresh();
  QPushButton* update = button("Update", cards().at(0));
  ASSERT_NE(update, nullptr);
  update->click();
  auto* dialog = waitForDialog(kAdminRetryDialogName);
  ASSERT_NE(dialog, nullptr);
  ui->runner().waitForWorkers();
  // The second label of the retry dialog holds the sentence that names the step to be continued.
  // The index depends on the order in which the dialog creates its labels.
  EXPECT_EQ(dialog->findChildren<QLabel*>()[1]->text(),
            "Provide the device-specific admin code to continue host-managed OTA update.");
  // The refusal leaves the retry dialog as the only one: a completion box would say the update had
  // ended, and a progress window would say it was still running.
  EXPECT_TRUE(visibleDialogs("operationDialog").empty());
  EXPECT_TRUE(visibleDialogs("progressDialog").empty());

  retryWith("5678");
  // The retry ends with the texts of a first try that succeeds.
  auto* end = operationEnd();
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->windowTitle(), "Operation Complete");
  EXPECT_EQ(end->text(), "Update complete for Vault Door (2.0.3)");
  EXPECT_EQ(statusText(), "Update complete for Vault Door. Running firmware: 2.0.3");
  // The refused request is the filesystem image of the first try. The retry starts again from that
  // image, so both appear after it with the version chosen at the beginning.
  EXPECT_EQ(uploads("127.0.0.11"),
            (std::vector<std::string>{"refused 403", "fs 0 fs.bin 2.0.3 filesystem 200",
                                      "app 1 app.bin 2.0.3 app 200"}));
  // The retry repeats the update with the channel already resolved, and no new backup.
  EXPECT_EQ(manifestAsks().back(), "stable-eth|2.0.3");
  EXPECT_EQ(backups().size(), 1u);
}

// The backup root is read when the command starts: a folder chosen while the update still
// resolves its version is for the next command.
TEST_F(FirmwareFlows, TheSafetyBackupGoesToTheRootSetWhenTheUpdateStarted) {
  json cloudSide = cloud();
  // With a count of 1 only the first manifest request is held for 1.5 seconds. That keeps the
  // update in its resolving step long enough for the test to change the folder.
  cloudSide["faults"] = {
      {{"kind", "slow"}, {"ms", 1500}, {"paths", {"/api/firmware/manifest"}}, {"count", 1}}};
  startFleet({controller("127.0.0.11", "Vault Door")}, cloudSide);
  const Device door = listed("Vault Door", "127.0.0.11");
  const std::string later = sim.dir() + "/chosen-later";

  // Passing the selection directly avoids the version prompt, whose own list request would
  // otherwise use up the single slow answer.
  ui->firmware().updateOneWithSelection(OtaVersionSelection::chosen("2.1.0", false), door);
  // The progress text proves that the command has started and is still resolving. Changing the
  // folder earlier would test the wrong moment.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return progressLabel()->text().startsWith("Resolving selected version"); }, kWaitMs));
  ui->controlCard().setBackupRoot(later);
  ASSERT_NE(operationEnd(), nullptr);
  EXPECT_EQ(statusText(), "Update complete for Vault Door. Running firmware: 2.1.0");
  // backups() still looks under the first root, so one entry here and no folder at the later path
  // together show where the backup went.
  EXPECT_EQ(backups().size(), 1u);
  EXPECT_FALSE(fs::exists(later));
}

// The first try ends at the refused upload, so the wait for the restart is reached only by the
// retry. It has to report a controller that stays away just as a first try would, not claim
// success because the uploads were accepted.
TEST_F(FirmwareFlows, RetriedUpdateWaitsForTheRestartLikeTheFirstTry) {
  // The device's own code gets the update through, but the controller never comes back.
  startFleet({controller("127.0.0.11", "Vault Door",
                         {{"admin_code", "5678"}, {"faults", {{{"kind", "no_return"}}}}})});
  const Device door = listed("Vault Door", "127.0.0.11");

  VersionPicker picker("2.0.3");
  DialogAnswerer restartYes8(kRestartConfirmDialogName, QMessageBox::Yes);
  ui->firmware().updateOne(door);
  retryWith("5678");
  auto* end = operationEnd();
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->text(), "Update failed verification for Vault Door.");
  EXPECT_EQ(statusText(),
            "Update verification failed for Vault Door: the controller did not answer after the "
            "restart (expected firmware 2.0.3)");
  EXPECT_EQ(uploads("127.0.0.11"),
            (std::vector<std::string>{"refused 403", "fs 0 fs.bin 2.0.3 filesystem 200",
                                      "app 1 app.bin 2.0.3 app 200"}));
  EXPECT_EQ(backups().size(), 1u);
}

// A refusal by the maker's services is no refusal of the admin code: the window shows the error
// and offers no device admin code.
TEST_F(FirmwareFlows, CloudRefusalsShowTheErrorNotTheAdminCodeDialog) {
  json cloudSide = cloud();
  // The counts decide which step meets which refusal. The two 401 answers go to the version list
  // and to the update's own manifest request; later manifest requests succeed, so the two 403
  // answers go to the image downloads, first the Vault Door's and then the Candle's.
  cloudSide["faults"] = {{{"kind", "http_error"},
                          {"status", 401},
                          {"body", R"({"error":"unauthorized"})"},
                          {"paths", {"/api/firmware/manifest"}},
                          {"count", 2}},
                         {{"kind", "http_error"},
                          {"status", 403},
                          {"body", "Forbidden"},
                          {"paths", {"/firmware/"}},
                          {"count", 2}}};
  startFleet({controller("127.0.0.11", "Vault Door"),
              controller("127.0.0.12", "Candle", {{"ota_system", false}})},
             cloudSide);
  const Device door = listed("Vault Door", "127.0.0.11");
  const std::string manifestRefused = R"(manifest fetch failed: http_401:{"error":"unauthorized"})";
  const std::string downloadRefused = "filesystem download failed: http_403:Forbidden";
  // Run between the steps, because errorText() and operationEnd() accept only a single visible
  // dialog and the checks should speak of the latest step alone.
  const auto closeAll = [this] {
    for (const char* name : {"errorDialog", "operationDialog"})
      for (auto* w : visibleDialogs(name)) w->close();
  };

  // The manifest service refuses the version list, then the update's own manifest request.
  bool chose = false;
  ui->firmware().promptCloudVersionSelection({door}, "update Vault Door",
                                             [&](OtaVersionSelection) { chose = true; });
  // The two parts joined by the bar are the sentence for the operator and the technical detail
  // beneath it.
  EXPECT_EQ(errorShown(),
            "The list of firmware versions could not be fetched (HTTP 401). Nothing was sent.|" +
                manifestRefused);
  EXPECT_EQ(statusText(), "Cloud version list fetch failed: " + manifestRefused);
  EXPECT_FALSE(chose);
  closeAll();

  ui->firmware().updateOneWithSelection(OtaVersionSelection::latestDefault(), door);
  ASSERT_NE(operationEnd(), nullptr);
  EXPECT_EQ(errorText(), manifestRefused);
  EXPECT_EQ(statusText(), "Update failed: " + manifestRefused);
  EXPECT_TRUE(visibleDialogs(kAdminRetryDialogName).empty());
  closeAll();

  // The firmware download server refuses the image.
  {
    // The block ends the life of the picker and the answerer with this step, so their timers
    // cannot answer a later question.
    VersionPicker picker("Latest (default channel)");
    DialogAnswerer restartYes9(kRestartConfirmDialogName, QMessageBox::Yes);
    ui->firmware().updateOne(door);
    ASSERT_NE(operationEnd(), nullptr);
  }
  EXPECT_EQ(errorText(), downloadRefused);
  EXPECT_EQ(statusText(), "Update failed: " + downloadRefused);
  EXPECT_TRUE(visibleDialogs(kAdminRetryDialogName).empty());
  closeAll();

  {
    DialogAnswerer yes(kConfirmDialogName, QMessageBox::Yes);
    // The Candle has no update system of its own, so the host downloads the image for it and meets
    // the second 403.
    ui->firmware().returnToStandard(listed("Candle", "127.0.0.12"));
  }
  EXPECT_EQ(errorText(), downloadRefused);
  EXPECT_EQ(statusText(), "Host-managed return to standard failed: " + downloadRefused);
  EXPECT_TRUE(visibleDialogs(kAdminRetryDialogName).empty());
  // The images are fetched before anything is uploaded, so a refused download leaves both
  // controllers without a single upload.
  EXPECT_TRUE(uploads("127.0.0.11").empty());
  EXPECT_TRUE(uploads("127.0.0.12").empty());
}

// Covers the ways the prompt can end without a list to pick from. The manifest here gives its
// versions as bare strings, which the prompt reports as no list returned, so it asks a yes-or-no
// question instead.
TEST_F(FirmwareFlows, VersionPromptWithoutAListOrWithoutAManifest) {
  startFleet({controller("127.0.0.11", "Vault Door")},
             cloud({release("2.1.0", "stable-eth",
                            {{"default", true},
                             {"manifest_patch", {{"available_versions", {"2.1.0", "2.0.3"}}}}})}));
  const Device door = listed("Vault Door", "127.0.0.11");
  overrideEntry()->setText("old");
  std::vector<OtaVersionSelection> chosen;
  // Choices are appended to one list across all the steps, so an unchanged size later proves that
  // a step chose nothing.
  const auto record = [&](OtaVersionSelection s) { chosen.push_back(s); };

  {
    DialogAnswerer no(kConfirmDialogName, QMessageBox::No);
    ui->firmware().promptCloudVersionSelection({door}, "update Vault Door", record);
    EXPECT_EQ(no.askedTitle, "Cloud Version");
    EXPECT_EQ(no.askedText,
              "No version list returned from cloud manifest. Use latest default channel?");
  }
  EXPECT_TRUE(chosen.empty());
  EXPECT_EQ(statusText(), "Update Vault Door canceled. Nothing was sent.");
  {
    DialogAnswerer yes(kConfirmDialogName, QMessageBox::Yes);
    ui->firmware().promptCloudVersionSelection({door}, "update Vault Door", record);
  }
  EXPECT_EQ(chosen, std::vector<OtaVersionSelection>{OtaVersionSelection::latestDefault()});
  // The entry held "old"; choosing the latest clears it, so an earlier version cannot linger as an
  // override.
  EXPECT_EQ(overrideEntry()->text(), "");

  // Virtual controllers only: the latest at once, without asking anyone.
  const size_t asked = requests("/api/firmware/manifest").size();
  // The count before and after the call is compared, because the earlier steps have already asked
  // for the manifest.
  ui->firmware().promptCloudVersionSelection({listed("Virtual Door", "127.0.0.21")}, "update all",
                                             record);
  EXPECT_EQ(chosen.size(), 2u);
  EXPECT_EQ(requests("/api/firmware/manifest").size(), asked);

  // No manifest service: the error, and no choice.
  ::setenv("HALVO_CLOUD_MANIFEST_URL", "http://127.0.0.3:8080/api/firmware/manifest", 1);
  ui->firmware().promptCloudVersionSelection({door}, "update all", record);
  const std::string text = errorText();
  // Finding the prefix at position 0 means "starts with". The rest is the network error, whose
  // wording is not fixed here; the status line is checked to repeat it in full.
  EXPECT_EQ(text.rfind("manifest fetch failed: ", 0), 0u) << text;
  EXPECT_EQ(statusText(), "Cloud version list fetch failed: " + text);
  EXPECT_EQ(chosen.size(), 2u);
}

TEST_F(FirmwareFlows, VersionDialogCancelChoosesNothing) {
  startFleet({controller("127.0.0.11", "Vault Door")});
  const Device door = listed("Vault Door", "127.0.0.11");
  bool called = false;
  VersionPicker picker("2.0.3", true);
  ui->firmware().promptCloudVersionSelection({door}, "update Vault Door",
                                             [&](OtaVersionSelection) { called = true; });
  // A title was captured, so the dialog really did open; without this the unset flag below would
  // also pass if no prompt had come.
  EXPECT_EQ(picker.title, "Select Cloud Version");
  EXPECT_FALSE(called);
  // The fetch's "Fetching available cloud versions..." does not stay.
  EXPECT_EQ(statusText(), "Update Vault Door canceled. Nothing was sent.");
  EXPECT_TRUE(uploads("127.0.0.11").empty());
}

// Labels can read alike: a version spelled "1.0 [special]" beside the special build of 1.0, or
// one spelled like the latest row. The row the operator picked is what gets installed.
TEST_F(FirmwareFlows, VersionDialogChoosesTheRowNotItsText) {
  // Each entry becomes one row after the fixed first one. The last two are different releases but
  // both read "1.0 [special]", and the second entry reads exactly like the first row, so a choice
  // looked up by its text could not tell them apart.
  const json lookAlikes = {{{"version", "2.1.0"}},
                           {{"version", "Latest (default channel)"}},
                           {{"version", "1.0 [special]"}},
                           {{"version", "1.0"}, {"special", true}}};
  startFleet({controller("127.0.0.11", "Vault Door")},
             cloud({release(
                 "2.1.0", "stable-eth",
                 {{"default", true}, {"manifest_patch", {{"available_versions", lookAlikes}}}})}));
  const Device door = listed("Vault Door", "127.0.0.11");
  struct Case {
    int row;
    OtaVersionSelection expected;
  };
  // Row 1 is left out because its label is unique. Rows 3 and 4 show the same text yet must give
  // different selections: a version literally named "1.0 [special]", and version 1.0 with the
  // special flag set.
  const Case cases[] = {
      {0, OtaVersionSelection::latestDefault()},
      {2, OtaVersionSelection::chosen("Latest (default channel)", false)},
      {3, OtaVersionSelection::chosen("1.0 [special]", false)},
      {4, OtaVersionSelection::chosen("1.0", true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    std::vector<OtaVersionSelection> chosen;
    // The empty option is not used, since a row of 0 or more takes precedence.
    VersionPicker picker("", false, c.row);
    ui->firmware().promptCloudVersionSelection({door}, "update Vault Door",
                                               [&](OtaVersionSelection s) { chosen.push_back(s); });
    ASSERT_EQ(picker.options,
              (std::vector<QString>{"Latest (default channel)", "2.1.0 [latest]",
                                    "Latest (default channel)", "1.0 [special]", "1.0 [special]"}));
    EXPECT_EQ(chosen, std::vector<OtaVersionSelection>{c.expected});
  }
}

// The mixed fleet, listed by name: a special build, a backup that fails, a controller that never
// comes back, one that takes the update, and a mock one.
TEST_F(FirmwareFlows, UpdateAllCountsEveryOutcomeOfAMixedFleet) {
  startFleet({controller("127.0.0.11", "Vault Door"),
              controller("127.0.0.12", "Bookshelf", {{"fw", "1.5.0-beta2"}}),
              controller("127.0.0.13", "Laser Grid", {{"faults", {{{"kind", "no_return"}}}}})});
  listed("Vault Door", "127.0.0.11");
  listed("Bookshelf", "127.0.0.12", "1.5.0-beta2");
  listed("Gone", "127.0.0.14");  // nothing answers there: its backup fails
  listed("Laser Grid", "127.0.0.13");
  listed("Virtual Door", "127.0.0.21");

  VersionPicker picker("Latest (default channel)");
  DialogAnswerer yes(kConfirmDialogName, QMessageBox::Yes);
  ui->firmware().updateAll();
  auto* end = summaryEnd();
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(picker.labels.front(), "Choose firmware version/channel for update all.");
  EXPECT_EQ(yes.askedTitle, "Confirm Update All");
  EXPECT_EQ(yes.askedText,
            "Start OTA update on all discovered devices using latest default channel?");
  // The counts overlap. Of five targets two failed: Gone, also counted under backup failed, and
  // Laser Grid, also counted under verify failed. The virtual controller is a target but has no
  // count of its own, and Vault Door's success shows only by its absence.
  const std::string counts =
      "Update-all complete. Targets: 5, skipped special: 1, backup failed: 1, version "
      "unavailable: 0, verify failed: 1, failed: 2.";
  EXPECT_EQ(statusText(), counts);
  EXPECT_EQ(uploads("127.0.0.11").size(), 2u);
  EXPECT_TRUE(requests("/api/config", "127.0.0.12").empty());  // no backup of the special build
  // Laser Grid took both images, so its failure belongs to the check after the restart and not to
  // the upload.
  EXPECT_EQ(uploads("127.0.0.13").size(), 2u);
  EXPECT_TRUE(visibleDialogs("errorDialog").empty());
  EXPECT_TRUE(visibleDialogs("operationDialog").empty());
  EXPECT_TRUE(visibleDialogs(kAdminRetryDialogName).empty());
  for (const auto& b : backups()) EXPECT_TRUE(b.ends_with("-ota_update_all")) << b;

  // The report: one record per controller in list order, from the same results as the window.
  const auto reports = jobReports(root);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].ends_with("-update-all.csv")) << reports[0];
  // No answer after the restart: nothing tells which version it runs.
  const std::string noReturn =
      "the controller did not answer after the restart (expected firmware 2.1.0)";
  // A row reads name, outcome, detail, version before, version after. The last field stays empty
  // when no new version was confirmed, which is why rows end in a bar.
  const auto rows = reportRows(reports[0]);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], "Bookshelf|skipped|special build 1.5.0-beta2|1.5.0-beta2|");
  // The middle of this row is a network error whose wording is not fixed here, so only its
  // beginning and end are compared.
  EXPECT_TRUE(rows[1].starts_with("Gone|failed|backup fetch failed: ")) << rows[1];
  EXPECT_TRUE(rows[1].ends_with("|2.0.3|")) << rows[1];
  EXPECT_EQ(rows[2], "Laser Grid|failed|" + noReturn + "|2.0.3|");
  EXPECT_EQ(rows[3], "Vault Door|done||2.0.3|2.1.0");
  EXPECT_EQ(rows[4], "Virtual Door|skipped|mock controller|2.0.3|");

  // The summary: the status line's counts over the failed, then the skipped, then the done.
  const auto shown = readSummary(end);
  EXPECT_EQ(shown.title, "Operation Ended");
  EXPECT_EQ(shown.counts, counts);
  EXPECT_EQ(shown.report, "Report: " + reports[0]);
  ASSERT_EQ(shown.rows.size(), 5u);
  // The detail is taken from the report and then expected in the window, so the two have to carry
  // the same text whatever the network error says.
  const std::string goneDetail = fields(rows[1])[2];
  EXPECT_EQ(shown.rows, (std::vector<std::string>{
                            "Gone|Vault|failed|" + goneDetail + "|2.0.3",
                            "Laser Grid|Vault|failed|" + noReturn + "|2.0.3",
                            "Bookshelf|Vault|skipped|special build 1.5.0-beta2|1.5.0-beta2",
                            "Virtual Door|Vault|skipped|mock controller|2.0.3",
                            "Vault Door|Vault|done||2.0.3 \u2192 2.1.0"}));
  EXPECT_TRUE(shown.retryEnabled);
  EXPECT_TRUE(shown.openEnabled);

  // Sorted by name and back by outcome, the failed come first again.
  auto* table = end->findChild<QTableWidget*>("jobSummaryTable");
  ASSERT_TRUE(table->isSortingEnabled());
  // Column 0 is the name and column 2 the outcome. As plain text "done" would sort before
  // "failed", so the check on column 2 holds only if outcomes sort by their rank: failed, skipped,
  // done.
  table->sortItems(0);
  EXPECT_EQ(table->item(0, 0)->text(), "Bookshelf");
  table->sortItems(2);
  EXPECT_EQ(table->item(0, 2)->text(), "failed");
  EXPECT_EQ(table->item(4, 2)->text(), "done");

  QTest::mouseClick(button("Open Report", end), Qt::LeftButton);
  EXPECT_EQ(openedURLs, std::vector<std::string>{"file://" + reports[0]});
}

// Retry Failed runs the job again on the failed controllers only, with the choices of the first
// run: the version, skip-current, and the admin code read then.
TEST_F(FirmwareFlows, RetryFailedRunsTheSameChoicesOnTheFailedControllersOnly) {
  // One upload is answered 500 and later ones normally, so the first run fails on Bravo and the
  // retry can succeed without any change to the simulator.
  const json failsOnce = {{{"kind", "http_error"},
                           {"status", 500},
                           {"body", "busy"},
                           {"paths", {"/api/ota/upload"}},
                           {"count", 1}}};
  startFleet({controller("127.0.0.11", "Alpha Door"),
              controller("127.0.0.12", "Bravo Door", {{"faults", failsOnce}}),
              controller("127.0.0.13", "Charlie Door", {{"fw", "2.1.0"}})});
  listed("Alpha Door", "127.0.0.11");
  listed("Bravo Door", "127.0.0.12");
  listed("Charlie Door", "127.0.0.13", "2.1.0");

  VersionPicker picker("2.1.0 [latest]");
  // The choices are skip-current on and two at a time. Charlie already runs 2.1.0, so it is the
  // one that skip-current leaves out.
  DialogAnswerer yes(kConfirmDialogName, QMessageBox::Yes, fleetChoices(true, 2));
  ui->firmware().updateAll();
  auto* end = summaryEnd();
  ASSERT_NE(end, nullptr);
  const std::string counts =
      "Update-all complete. Targets: 3, skipped special: 0, backup failed: 0, version "
      "unavailable: 0, verify failed: 0, failed: 1, already current: 1.";
  EXPECT_EQ(statusText(), counts);
  EXPECT_EQ(readSummary(end).counts, counts);
  auto reports = jobReports(root);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reportRows(reports[0]),
            (std::vector<std::string>{"Alpha Door|done||2.0.3|2.1.0",
                                      "Bravo Door|failed|http_500:busy|2.0.3|",
                                      "Charlie Door|skipped|already on 2.1.0|2.1.0|"}));
  // The controller already on the version was asked for nothing but its version.
  EXPECT_TRUE(requests("/api/config", "127.0.0.13").empty());
  EXPECT_TRUE(uploads("127.0.0.13").empty());

  // A wrong code in the entry now: the retry still sends the one the job read.
  adminEntry()->setText("0000");
  // Marks where the retry's requests will begin in the record, so the first run's can be told from
  // them.
  const auto before = sim.record().size();
  QTest::mouseClick(button("Retry Failed", end), Qt::LeftButton);
  end = summaryEnd();
  ASSERT_NE(end, nullptr);
  const auto shown = readSummary(end);
  EXPECT_EQ(shown.title, "Operation Complete");
  EXPECT_EQ(shown.counts,
            "Update-all complete. Targets: 1, skipped special: 0, backup failed: 0, version "
            "unavailable: 0, verify failed: 0, failed: 0.");
  // Nothing failed this time, so there is nothing to offer again.
  EXPECT_FALSE(shown.retryEnabled);
  reports = jobReports(root);
  ASSERT_EQ(reports.size(), 2u);
  // The retry writes a report of its own that lists just the retried controller; the first report
  // is kept beside it.
  EXPECT_EQ(reportRows(reports[1]), std::vector<std::string>{"Bravo Door|done||2.0.3|2.1.0"});
  const auto record = sim.record();
  std::vector<std::string> asked;  // the manifest requests of the retry: channel|version
  // From the mark onwards neither Alpha nor Charlie may appear in any request. Manifest requests
  // are collected on the way; other records have no such object and are passed over.
  for (std::size_t i = before; i < record.size(); ++i) {
    const std::string address = record[i].value("address", "");
    EXPECT_FALSE(address.starts_with("127.0.0.11:") || address.starts_with("127.0.0.13:"))
        << record[i].dump();
    const json m = record[i].value("manifest_request", json::object());
    if (!m.empty()) asked.push_back(m.value("channel", "") + "|" + m.value("version", ""));
  }
  // The board's list, then the images of the version chosen for the first run.
  EXPECT_EQ(asked, (std::vector<std::string>{"|", "stable-eth|2.1.0"}));
}

// Follows the rows of a fleet job's progress window from the moment it shows: every text each
// row showed, and the most rows under way at once.
class RowRecorder : public QObject {
 public:
  // Filtering at the application level sees the progress window's Show event without having to
  // know the window beforehand. The recorder must exist before the command starts, or the first
  // texts are missed.
  RowRecorder() { qApp->installEventFilter(this); }
  ~RowRecorder() override { qApp->removeEventFilter(this); }
  std::map<int, std::vector<std::string>> texts;
  int mostUnderWay = 0;

  // Tells whether a row's text is a final one. These are prefixes, because most are followed by a
  // version or a reason: "failed: http_500:broken" ends the row, while "waiting for restart" does
  // not.
  static bool ended(const std::string& text) {
    for (const char* last : {"verified ", "failed: ", "skipped: ", "unverified", "backed up"})
      if (text.starts_with(last)) return true;
    return false;
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Shown inside the call that opens it, before any row can change.
    if (event->type() == QEvent::Show && watched->objectName() == "progressDialog") {
      // A progress window without the job table belongs to a single operation and is ignored.
      if (auto* table = watched->findChild<QTableWidget*>(kJobRowsName)) follow(table);
    }
    // False passes the event on; the recorder watches and does not take part.
    return false;
  }

 private:
  // Starts over for a newly shown job window. The rows are recorded once before listening, so the
  // opening "waiting" is kept although no change signal announces it.
  void follow(QTableWidget* table) {
    texts.clear();
    for (int row = 0; row < table->rowCount(); ++row) record(table, row);
    // The recorder is the context object, so the connection ends with it and the model cannot call
    // into a destroyed recorder.
    QObject::connect(table->model(), &QAbstractItemModel::dataChanged, this,
                     [this, table](const QModelIndex& from, const QModelIndex& to) {
                       for (int row = from.row(); row <= to.row(); ++row) record(table, row);
                     });
  }
  void record(QTableWidget* table, int row) {
    const std::string text = table->item(row, 2)->text().toStdString();
    auto& seen = texts[row];
    // The signal also comes for changes in other columns or for the same text set again; only a
    // new text counts as a step.
    if (!seen.empty() && seen.back() == text) return;
    seen.push_back(text);
    // A row is under way when its latest text is neither "waiting" nor final. With rows at
    // "backing up", "failed: ...", "starting" and "waiting" the count is 2. It is taken again on
    // each new step, so the highest value seen is the most that ever ran side by side.
    int underWay = 0;
    for (const auto& [r, steps] : texts)
      underWay += steps.back() != "waiting" && !ended(steps.back());
    mostUnderWay = std::max(mostUnderWay, underWay);
  }
};

// Several at once: each row shows its own controller's steps, and the report reads as one after
// another.
TEST_F(FirmwareFlows, UpdateAllSeveralAtATimeReportsAsOneAfterAnother) {
  // Without a count this fault lasts, so Bravo fails in both passes. That is needed for the two
  // reports to be equal.
  const json refused = {{{"kind", "http_error"},
                         {"status", 500},
                         {"body", "broken"},
                         {"paths", {"/api/ota/upload"}}}};
  // Alpha's backup takes long enough for the others to start beside it.
  const json slowBackup = {{{"kind", "slow"}, {"ms", 800}, {"paths", {"/api/config"}}}};
  startFleet({controller("127.0.0.11", "Alpha Door", {{"faults", slowBackup}}),
              controller("127.0.0.12", "Bravo Door", {{"faults", refused}}),
              controller("127.0.0.13", "Charlie Shelf", {{"fw", "1.5.0-beta2"}}),
              controller("127.0.0.14", "Delta Door")});
  listed("Alpha Door", "127.0.0.11");
  listed("Bravo Door", "127.0.0.12");
  listed("Charlie Shelf", "127.0.0.13", "1.5.0-beta2");
  listed("Delta Door", "127.0.0.14");
  listed("Virtual Door", "127.0.0.21");

  std::vector<std::vector<std::string>> reports;
  // The same fleet is updated twice, one at a time and then up to three at a time, and the two
  // reports are compared at the end.
  for (const int atATime : {1, 3}) {
    SCOPED_TRACE(atATime);
    RowRecorder rows;
    VersionPicker picker("Latest (default channel)");
    // Skip-current is off, so the second pass updates Alpha and Delta again although the first
    // already brought them to 2.1.0.
    DialogAnswerer yes(kConfirmDialogName, QMessageBox::Yes, fleetChoices(false, atATime));
    ui->firmware().updateAll();
    auto* end = summaryEnd();
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(statusText(),
              "Update-all complete. Targets: 5, skipped special: 1, backup failed: 0, version "
              "unavailable: 0, verify failed: 0, failed: 1.");
    reports.push_back(reportRows(jobReports(root).back()));
    // Closed so that the second pass's summaryEnd() finds a single summary window, its own.
    end->close();

    if (atATime == 1) {
      EXPECT_EQ(rows.mostUnderWay, 1);
    } else {
      // With three allowed, at least two must have overlapped, since Alpha's backup takes 800 ms.
      // A third is not required, because timing decides whether it starts before another ends;
      // more than three would break the limit.
      EXPECT_GE(rows.mostUnderWay, 2);
      EXPECT_LE(rows.mostUnderWay, 3);
    }
    ASSERT_EQ(rows.texts.size(), 5u);
    // Rows 0 and 3 are Alpha and Delta, the two that succeed. The named steps must occur, but
    // others may come between them, so each is searched for instead of comparing the whole
    // sequence.
    for (const int done : {0, 3}) {
      const auto& steps = rows.texts[done];
      EXPECT_EQ(steps.front(), "waiting");
      EXPECT_EQ(steps.back(), "verified 2.1.0");
      for (const char* step : {"starting", "backing up", "host upload", "waiting for restart"})
        EXPECT_NE(std::find(steps.begin(), steps.end(), step), steps.end()) << step;
    }
    EXPECT_EQ(rows.texts[1].back(), "failed: http_500:broken");
    EXPECT_EQ(rows.texts[2], (std::vector<std::string>{"waiting", "starting",
                                                       "skipped: special build 1.5.0-beta2"}));
    // A virtual controller goes straight from waiting to skipped: unlike the special build above,
    // it never shows "starting".
    EXPECT_EQ(rows.texts[4], (std::vector<std::string>{"waiting", "skipped: mock controller"}));
  }
  ASSERT_EQ(reports.size(), 2u);
  // Both reports list the controllers in the same order with the same outcomes, although in the
  // second pass they could finish in a different order.
  EXPECT_EQ(reports[0], reports[1]);
  EXPECT_EQ(reports[0].size(), 5u);
}

TEST_F(FirmwareFlows, UpdateSelectedWorksOnTheSelectionWithItsOwnTexts) {
  startFleet({controller("127.0.0.11", "Alpha Door"), controller("127.0.0.12", "Bravo Door")});
  listed("Alpha Door", "127.0.0.11");
  const Device bravo = listed("Bravo Door", "127.0.0.12");

  // An empty selection ends at once with a message. No picker or answerer exists yet, so a prompt
  // here would have nobody to answer it.
  ui->firmware().updateSelected({});
  EXPECT_EQ(statusText(), "No selected devices to update.");

  VersionPicker picker("Latest (default channel)");
  DialogAnswerer yes(kConfirmDialogName, QMessageBox::Yes);
  // Keeps the progress text; its Stop, with nothing left to stop, changes nothing.
  StopPresser watch("Update-selected 1/1: Bravo Door");
  ui->firmware().updateSelected({bravo});
  auto* end = summaryEnd();
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(picker.labels.front(), "Choose firmware version/channel for update selected.");
  EXPECT_EQ(yes.askedTitle, "Confirm Update Selected");
  EXPECT_EQ(yes.askedText, "Start OTA update on selected devices using latest default channel?");
  EXPECT_TRUE(watch.pressedDuring.startsWith("Update-selected 1/1: Bravo Door"))
      << watch.pressedDuring.toStdString();
  const std::string counts =
      "Update-selected complete. Targets: 1, skipped special: 0, backup failed: 0, version "
      "unavailable: 0, verify failed: 0, failed: 0.";
  EXPECT_EQ(statusText(), counts);
  EXPECT_EQ(readSummary(end).counts, counts);
  // Alpha is listed but not selected: neither its configuration was read nor an image sent to it.
  EXPECT_TRUE(requests("/api/config", "127.0.0.11").empty());
  EXPECT_TRUE(uploads("127.0.0.11").empty());
  EXPECT_EQ(uploads("127.0.0.12").size(), 2u);
  const auto reports = jobReports(root);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].ends_with("-update-selected.csv")) << reports[0];
  EXPECT_EQ(reportRows(reports[0]), std::vector<std::string>{"Bravo Door|done||2.0.3|2.1.0"});
}

// Stop while the first controller is being updated: its update runs to the end, uploads and
// restart check included, and the second is skipped without a request.
TEST_F(FirmwareFlows, StopDuringUpdateAllFinishesTheControllerUnderWayAndSkipsTheRest) {
  startFleet({controller("127.0.0.11", "Alpha Door"), controller("127.0.0.12", "Bravo Door")});
  listed("Alpha Door", "127.0.0.11");
  listed("Bravo Door", "127.0.0.12");

  VersionPicker picker("Latest (default channel)");
  DialogAnswerer yes(kConfirmDialogName, QMessageBox::Yes);
  StopPresser stop("Update-all 1/2");
  ui->firmware().updateAll();
  auto* end = summaryEnd();
  ASSERT_NE(end, nullptr);
  EXPECT_TRUE(stop.pressedDuring.startsWith("Update-all 1/2: Alpha Door"))
      << stop.pressedDuring.toStdString();
  // After the press the button shows that the stop is pending, since the controller under way is
  // still finished first.
  EXPECT_EQ(stop.buttonAfter, kStoppingText);
  EXPECT_EQ(progressLabel()->text(), "Update-all stopped. Skipped (stopped): 1.");
  const std::string counts =
      "Update-all stopped. Targets: 2, skipped special: 0, backup failed: 0, version "
      "unavailable: 0, verify failed: 0, failed: 0, skipped (stopped): 1.";
  EXPECT_EQ(statusText(), counts);
  const auto shown = readSummary(end);
  EXPECT_EQ(shown.title, "Operation Ended");
  EXPECT_EQ(shown.counts, counts);
  // The skipped row stands above the done one because the summary orders by outcome, not by name
  // or by when each ended.
  EXPECT_EQ(shown.rows, (std::vector<std::string>{"Bravo Door|Vault|skipped|stopped|2.0.3",
                                                  "Alpha Door|Vault|done||2.0.3 \u2192 2.1.0"}));
  // A stopped controller has not failed, so Retry Failed stays off; the controllers left out by
  // Stop have a button of their own.
  EXPECT_FALSE(shown.retryEnabled);
  EXPECT_EQ(shown.retryOf, "");
  EXPECT_EQ(uploads("127.0.0.11").size(), 2u);
  EXPECT_TRUE(requests("/api/config", "127.0.0.12").empty());
  EXPECT_TRUE(uploads("127.0.0.12").empty());

  // The controller the Stop left out is offered again, and only it is updated.
  ASSERT_EQ(shown.retryStopped, "enabled");
  const auto reports = jobReports(root);
  ASSERT_EQ(reports.size(), 1u);
  QTest::mouseClick(button(kRetryStoppedText, end), Qt::LeftButton);
  end = summaryEnd();
  ASSERT_NE(end, nullptr);
  const auto again = readSummary(end);
  EXPECT_EQ(again.retryOf, "Retry of Update-all (its report: " + reports[0] + ").");
  EXPECT_EQ(again.rows, std::vector<std::string>{"Bravo Door|Vault|done||2.0.3 \u2192 2.1.0"});
  EXPECT_EQ(again.retryStopped, "absent");
  // Still two uploads, the same as before the retry, so Alpha was not updated a second time.
  EXPECT_EQ(uploads("127.0.0.11").size(), 2u);
  EXPECT_EQ(uploads("127.0.0.12").size(), 2u);
}

TEST_F(FirmwareFlows, UpdateAllOfAChosenVersionCountsControllersWithoutIt) {
  // 2.1.0 exists for both boards on separate channels, and 2.0.3 for the eth board alone. The
  // first run can therefore serve all three controllers, and the second has to leave Safe Dial
  // without a version.
  startFleet(
      {controller("127.0.0.11", "Vault Door"),
       controller("127.0.0.12", "Safe Dial", {{"board", "halvo-mini-wifi"}}),
       controller("127.0.0.13", "Bookshelf", {{"fw", "1.5.0-beta2"}})},
      cloud({release("2.1.0", "stable-eth", {{"default", true}}), release("2.0.3", "stable-eth"),
             release("2.1.0", "stable-wifi", {{"boards", {"halvo-mini-wifi"}}})}));
  listed("Vault Door", "127.0.0.11");
  // Announced directly because listed() always reports the board in kBoard.
  announce("Safe Dial", "127.0.0.12", "Vault", "2.0.3", "halvo-mini-wifi");
  listed("Bookshelf", "127.0.0.13", "1.5.0-beta2");

  VersionPicker picker("2.1.0 [latest]");
  DialogAnswerer yes(kConfirmDialogName, QMessageBox::Yes);
  ui->firmware().updateAll();
  auto* end = summaryEnd();
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(yes.askedText, "Start OTA update on all discovered devices using version 2.1.0?");
  EXPECT_EQ(end->windowTitle(), "Operation Complete");
  // A chosen version also reaches the special build; each board gets its own channel.
  EXPECT_EQ(statusText(),
            "Update-all complete. Targets: 3, skipped special: 0, backup failed: 0, version "
            "unavailable: 0, verify failed: 0, failed: 0.");
  EXPECT_EQ(uploads("127.0.0.13").size(), 2u);
  for (const auto& r : requests("/api/firmware/manifest")) {
    const json m = r["manifest_request"];
    // Requests for the version list carry no version and are passed over; only those for the
    // images must name the channel that fits the board.
    if (m.value("version", "") != "2.1.0") continue;
    EXPECT_EQ(m.value("channel", ""),
              m.value("board", "") == "halvo-mini-wifi" ? "stable-wifi" : "stable-eth");
  }
  end->close();

  // 2.0.3 is published for the eth board only.
  VersionPicker older("2.0.3");
  DialogAnswerer again(kConfirmDialogName, QMessageBox::Yes, fleetChoices(false, 1));
  ui->firmware().updateAll();
  end = summaryEnd();
  ASSERT_NE(end, nullptr);
  // Safe Dial is the one without a 2.0.3 build. It counts under version unavailable and again
  // under failed, while the other two are updated normally.
  EXPECT_EQ(statusText(),
            "Update-all complete. Targets: 3, skipped special: 0, backup failed: 0, version "
            "unavailable: 1, verify failed: 0, failed: 1.");
}

// With virtual controllers alone there is no version list to fetch, so no picker is needed and the
// run needs just the confirmation. The simulator is started so that its empty record can prove
// that nothing was sent.
TEST_F(FirmwareFlows, UpdateAllOfVirtualControllersOnlySucceedsWithoutRequests) {
  startFleet({controller("127.0.0.11", "Vault Door")});
  listed("Virtual Door", "127.0.0.21");
  listed("Virtual Lamp", "127.0.0.22");
  DialogAnswerer yes(kConfirmDialogName, QMessageBox::Yes);
  ui->firmware().updateAll();
  auto* end = summaryEnd();
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->windowTitle(), "Operation Complete");
  EXPECT_EQ(statusText(),
            "Update-all complete. Targets: 2, skipped special: 0, backup failed: 0, version "
            "unavailable: 0, verify failed: 0, failed: 0.");
  EXPECT_TRUE(sim.record().empty());
}

// A bundle written with a real zip writer.
TEST_F(FirmwareFlows, LocalInstallOfABundleSendsFilesystemThenApplication) {
  startFleet({controller("127.0.0.11", "Vault Door")});
  const Device door = listed("Vault Door", "127.0.0.11");
  const std::string app(5000, 'a'), filesystem(3000, 'f');
  // The manifest names the images without a folder although they lie under out/ in the bundle, so
  // they have to be found by file name. The checksum is given in capitals to show that its letter
  // case does not matter.
  const json manifest = {{"version", "3.1.0"},
                         {"firmware_file", "app.bin"},
                         {"fs_file", "littlefs.bin"},
                         {"app_sha256", toUpper(sha256Hex(app))}};
  // The capital .ZIP shows that the extension is recognised in either case.
  const std::string path = sim.dir() + "/Bundle.ZIP";
  writeZip(
      path,
      {{"out/littlefs.bin", filesystem}, {"out/app.bin", app}, {"manifest.json", manifest.dump()}});
  fileAnswer = path;

  DialogAnswerer restartYes10(kRestartConfirmDialogName, QMessageBox::Yes);
  ui->firmware().installLocalFirmware(door);
  auto* info = waitForDialog<QMessageBox>(kInfoDialogName);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(fileChooserCalls, std::vector<std::string>{"|Firmware Bundle or Binary|zip,bin,"});
  // The install waits for the restart and reads the version back, as halvoctl install does.
  EXPECT_EQ(info->windowTitle(), "Local Firmware Installed");
  EXPECT_EQ(info->text(), "Installed 3.1.0 on Vault Door (verified)");
  EXPECT_EQ(statusText(), "Installed 3.1.0 on Vault Door (verified)");
  EXPECT_FALSE(requests("/api/state", "127.0.0.11").empty());
  EXPECT_EQ(uploads("127.0.0.11"),
            (std::vector<std::string>{"fs 0 littlefs.bin 3.1.0 filesystem 200",
                                      "app 1 app.bin 3.1.0 app 200"}));
  const auto sent = requests("/api/ota/upload", "127.0.0.11");
  // The upload carries the checksum in lower case, computed here from the bytes themselves,
  // although the manifest had it in capitals.
  EXPECT_EQ(sent[1]["upload"]["firmware_sha256"], sha256Hex(app));
  // Both images of one install carry the same authorisation value in their manifests, which marks
  // them as belonging together.
  EXPECT_EQ(sent[0]["upload"]["manifest"]["auth"], sent[1]["upload"]["manifest"]["auth"]);
  const auto saved = backups();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(saved[0].ends_with("-local_firmware_upload")) << saved[0];
  EXPECT_TRUE(visibleDialogs("progressDialog").empty());
}

TEST_F(FirmwareFlows, LocalInstallOfTwoBinariesRetriesARefusalWithTheSameUploads) {
  startFleet({controller("127.0.0.11", "Vault Door", {{"admin_code", "5678"}})});
  const Device door = listed("Vault Door", "127.0.0.11");
  const std::string fsPath = writeFile(sim.dir(), "fs-image.bin", std::string(3000, 'f'));
  // The first chooser gives the application (any name but .zip), the second the filesystem.
  const std::string appPath = writeFile(sim.dir(), "app.img", std::string(5000, 'a'));
  // Replaces the fixture's chooser with one that answers differently each time: the counter lives
  // inside the lambda, so the first call gives the application and the second the filesystem. The
  // paths are captured by reference and must outlive the command.
  ui->options().chooseFile = [&, calls = 0](QWidget*, const std::string& title,
                                            const std::string& filter,
                                            const std::vector<std::string>& extensions) mutable {
    std::string call = title + "|" + filter + "|";
    for (const auto& e : extensions) call += e + ",";
    fileChooserCalls.push_back(call);
    return Result<std::string>(++calls == 1 ? appPath : fsPath);
  };

  DialogAnswerer restartYes11(kRestartConfirmDialogName, QMessageBox::Yes);
  ui->firmware().installLocalFirmware(door);
  EXPECT_EQ(fileChooserCalls, (std::vector<std::string>{"|Firmware Bundle or Binary|zip,bin,",
                                                        "|Filesystem Binary|bin,"}));
  // The retry uses the two files already chosen; the chooser is not part of it, and the uploads
  // below name the same files.
  retryWith("5678");
  // The retry waits for the restart as the first try does, and ends with the same texts.
  const std::string installed =
      "Installed on Vault Door; it now runs local-upload (the files declare no version to check).";
  EXPECT_EQ(statusText(), installed);
  EXPECT_EQ(infoShown(), "Local Firmware Installed|" + installed);
  EXPECT_EQ(
      uploads("127.0.0.11"),
      (std::vector<std::string>{"refused 403", "fs 0 fs-image.bin local-upload filesystem 200",
                                "app 1 app.img local-upload app 200"}));
}

TEST_F(FirmwareFlows, LocalInstallBadBundleSendsNothing) {
  startFleet({controller("127.0.0.11", "Vault Door")});
  const Device door = listed("Vault Door", "127.0.0.11");
  // A bundle with one image is refused as a whole, since an application without its filesystem
  // would be half an install.
  const std::string path = sim.dir() + "/one.zip";
  writeZip(path, {{"app.bin", "x"}});
  fileAnswer = path;
  // What an earlier install left on the line must not stay.
  ui->setStatus("Local firmware install started for Vault Door.");
  DialogAnswerer restartYes12(kRestartConfirmDialogName, QMessageBox::Yes);
  ui->firmware().installLocalFirmware(door);
  EXPECT_EQ(errorShown(),
            "Vault Door: the chosen file cannot be used. Nothing was sent.|firmware bundle must "
            "contain app and filesystem .bin files");
  EXPECT_EQ(
      statusText(),
      "Local firmware install for Vault Door canceled: the chosen file cannot be used. Nothing "
      "was sent.");
  // An entirely empty record: the bundle is examined before the backup, so not even the
  // configuration was read.
  EXPECT_TRUE(sim.record().empty());
  EXPECT_TRUE(visibleDialogs("progressDialog").empty());

  DialogAnswerer restartYes13(kRestartConfirmDialogName, QMessageBox::Yes);
  // fileAnswer still names the one-image bundle, yet the virtual controller reports its mock
  // success.
  ui->firmware().installLocalFirmware(listed("Virtual Door", "127.0.0.21"));
  EXPECT_EQ(statusText(), "Mock local firmware install success for virtual device Virtual Door.");
}

TEST_F(FirmwareFlows, LocalInstallOfTwoBinariesChecksBothBeforeTheBackup) {
  startFleet({controller("127.0.0.11", "Vault Door")});
  const Device door = listed("Vault Door", "127.0.0.11");
  // An image far over what the controller takes: the filesystem must not go alone.
  const std::string appPath = sim.dir() + "/APP.bin";
  // truncate sets the size without writing the data, so the file costs almost no time or space.
  // 200 MiB is 209,715,200 bytes, which the message gives as 209.7 MB, while the limit is stated
  // in MiB.
  ASSERT_TRUE(test::run("truncate -s 200M '" + appPath + "'"));
  const std::string fsPath = writeFile(sim.dir(), "FS.bin", std::string(3000, 'f'));
  ui->options().chooseFile = [&, calls = 0](QWidget*, const std::string&, const std::string&,
                                            const std::vector<std::string>&) mutable {
    return Result<std::string>(++calls == 1 ? appPath : fsPath);
  };
  DialogAnswerer restartYes14(kRestartConfirmDialogName, QMessageBox::Yes);
  ui->firmware().installLocalFirmware(door);
  EXPECT_EQ(errorText(),
            "firmware app image APP.bin is 209.7 MB; a firmware image can be at most 80 MiB");
  // Neither the backup nor the filesystem image went out, although that second file was small
  // enough by itself.
  EXPECT_TRUE(sim.record().empty());
  EXPECT_TRUE(visibleDialogs("progressDialog").empty());
}

TEST_F(FirmwareFlows, ReturnToStandardAsksTheControllerFirst) {
  startFleet({controller("127.0.0.11", "Vault Door")});
  const Device door = listed("Vault Door", "127.0.0.11");
  DialogAnswerer yes(kConfirmDialogName, QMessageBox::Yes);
  ui->firmware().returnToStandard(door);
  EXPECT_EQ(yes.askedTitle, "Return to Standard Firmware");
  EXPECT_EQ(yes.askedText,
            "This will install standard firmware from the default channel for Vault Door. "
            "Continue?");
  EXPECT_EQ(statusText(), "Return to standard requested for Vault Door.");
  const auto applies = requests("/api/ota/apply");
  ASSERT_EQ(applies.size(), 1u);
  // The controller is asked to do the work itself, with an empty object and no version named; the
  // window sends it no image.
  EXPECT_EQ(applies[0]["body"], "{}");
  EXPECT_TRUE(uploads("127.0.0.11").empty());
  const auto saved = backups();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(saved[0].ends_with("-return_to_standard_firmware")) << saved[0];
}

// Without an update system on the controller the host takes over and sends the default channel's
// images. The controller runs 2.2.0-beta1, so going to 2.1.0 is a step down, and it is still
// carried out.
TEST_F(FirmwareFlows, ReturnToStandardWithoutAnOtaSystemInstallsTheDefaultChannel) {
  startFleet({controller("127.0.0.11", "Candle", {{"ota_system", false}, {"fw", "2.2.0-beta1"}})});
  const Device candle = listed("Candle", "127.0.0.11", "2.2.0-beta1");
  DialogAnswerer yes(kConfirmDialogName, QMessageBox::Yes);
  ui->firmware().returnToStandard(candle);
  EXPECT_EQ(statusText(), "Host-managed return to standard started for Candle.");
  // A single manifest request without channel or version: no prompt is shown, and the cloud's
  // default decides.
  EXPECT_EQ(manifestAsks(), std::vector<std::string>{"|"});
  EXPECT_EQ(uploads("127.0.0.11"), (std::vector<std::string>{"fs 0 fs.bin 2.1.0 filesystem 200",
                                                             "app 1 app.bin 2.1.0 app 200"}));
  EXPECT_TRUE(visibleDialogs("operationDialog").empty());
}

// Two controllers refuse at different steps. The Vault Door refuses the apply request itself; the
// Candle answers it with a 404, which is taken as having no update system, and then refuses the
// host's upload.
TEST_F(FirmwareFlows, ReturnToStandardRetriesOnlyTheRefusedStep) {
  startFleet({controller("127.0.0.11", "Vault Door", {{"admin_code", "5678"}}),
              controller("127.0.0.12", "Candle",
                         {{"admin_code", "5678"},
                          {"faults",
                           {{{"kind", "http_error"},
                             {"status", 404},
                             {"body", R"({"ok":false,"error":"no ota system"})"},
                             {"paths", {"/api/ota/apply"}}}}}})});
  {
    DialogAnswerer yes(kConfirmDialogName, QMessageBox::Yes);
    ui->firmware().returnToStandard(listed("Vault Door", "127.0.0.11"));
  }
  auto* dialog = waitForDialog(kAdminRetryDialogName);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->findChildren<QLabel*>()[1]->text(),
            "Provide the device-specific admin code to continue return to standard.");
  retryWith("5678");
  EXPECT_EQ(statusText(), "Return to standard requested for Vault Door.");
  const auto applies = requests("/api/ota/apply", "127.0.0.11");
  ASSERT_EQ(applies.size(), 2u);
  EXPECT_EQ(applies[0]["status"], 403);
  EXPECT_EQ(applies[1]["status"], 200);

  // A controller without an update system: the host-managed update is what gets retried.
  {
    DialogAnswerer yes(kConfirmDialogName, QMessageBox::Yes);
    ui->firmware().returnToStandard(listed("Candle", "127.0.0.12"));
  }
  dialog = waitForDialog(kAdminRetryDialogName);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->findChildren<QLabel*>()[1]->text(),
            "Provide the device-specific admin code to continue host-managed return to standard.");
  retryWith("5678");
  EXPECT_EQ(statusText(), "Host-managed return to standard started for Candle.");
  // The Candle's retry goes straight to the upload; the apply request, already answered, is not
  // sent again.
  EXPECT_EQ(requests("/api/ota/apply", "127.0.0.12").size(), 1u);
  EXPECT_EQ(uploads("127.0.0.12"),
            (std::vector<std::string>{"refused 403", "fs 0 fs.bin 2.1.0 filesystem 200",
                                      "app 1 app.bin 2.1.0 app 200"}));
  EXPECT_EQ(backups().size(), 2u);  // the retries take no backup of their own
}

// A retry asked for while another command holds the window keeps its dialog and the code typed
// in it, and runs when asked again.
TEST_F(FirmwareFlows, ARetryRefusedWhileAnotherCommandRunsKeepsTheTypedCode) {
  // The Slow Safe holds its configuration back for 1.5 seconds, which keeps Backup All waiting
  // while the Vault Door's retry dialog is still open.
  startFleet(
      {controller("127.0.0.11", "Vault Door", {{"admin_code", "5678"}}),
       controller("127.0.0.12", "Slow Safe",
                  {{"faults", {{{"kind", "slow"}, {"ms", 1500}, {"paths", {"/api/config"}}}}}})});
  listed("Slow Safe", "127.0.0.12");
  {
    DialogAnswerer yes(kConfirmDialogName, QMessageBox::Yes);
    ui->firmware().returnToStandard(listed("Vault Door", "127.0.0.11"));
  }
  auto* dialog = waitForDialog(kAdminRetryDialogName);
  ASSERT_NE(dialog, nullptr);
  dialog->findChild<QLineEdit*>("adminRetryEntry")->setText("5678");

  // Retry pressed while Backup All waits for the slow controller.
  bool keptOpen = false;
  // Runs inside the event loop that Backup All turns while it waits: 300 ms is well within the
  // slow answer's 1500 ms. If the first check fails, keptOpen stays false and the test fails
  // further down as well.
  QTimer::singleShot(300, dialog, [&] {
    ASSERT_TRUE(ui->runner().handlerWaiting());
    button("Retry", dialog)->click();
    keptOpen = dialog->isVisible();
  });
  {
    DialogAnswerer yes("confirmDialog", QMessageBox::Yes);
    ui->maintenance().backupAll();
  }
  EXPECT_TRUE(keptOpen);
  ASSERT_EQ(visibleDialogs(kAdminRetryDialogName).size(), 1u);
  EXPECT_EQ(dialog->findChild<QLineEdit*>("adminRetryEntry")->text(), "5678");
  EXPECT_TRUE(dialog->findChild<QLabel*>("adminRetryBusy")->isVisible());
  // Just the first, refused request is on record, so the press during the backup sent nothing.
  EXPECT_EQ(requests("/api/ota/apply", "127.0.0.11").size(), 1u);

  QTest::mouseClick(button("Retry", dialog), Qt::LeftButton);
  EXPECT_EQ(statusText(), "Return to standard requested for Vault Door.");
  EXPECT_EQ(requests("/api/ota/apply", "127.0.0.11").size(), 2u);
}

// Presses Enter in the next question with this name, which takes its default answer, and keeps
// what it asked.
class EnterPresser : public QObject {
 public:
  // Has to exist before the question opens, as the other dialog helpers do, and answers one
  // question only.
  explicit EnterPresser(QString name) : name_(std::move(name)) {
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { step(); });
    timer_.start(5);
  }
  QString title, text;

 private:
  void step() {
    auto* dialog = QApplication::activeModalWidget();
    if (!dialog || !dialog->isVisible() || dialog->objectName() != name_) return;
    // Stopped before the key press, so a further question is left unanswered instead of being
    // confirmed by accident.
    timer_.stop();
    title = dialog->windowTitle();
    // A message box's text, or the question under a preview.
    if (auto* box = qobject_cast<QMessageBox*>(dialog))
      text = box->text();
    else if (auto* question = dialog->findChild<QLabel*>("confirmText"))
      text = question->text();
    // The key goes to the dialog, not to a particular button, so the outcome depends on which
    // answer is the default. That is what the test needs to find out.
    QTest::keyClick(dialog, Qt::Key_Return);
  }

  QString name_;
  QTimer timer_;
};

// Each change that restarts the controller asks first, naming it, what is sent, the restart and
// the firmware it runs; Enter takes the default No, and nothing reaches the controller. A push
// asks once, under its preview of the changes, which only reads the live configuration.
TEST_F(FirmwareFlows, ChangesThatRestartAControllerAskFirstAndNoSendsNothing) {
  startFleet({controller("127.0.0.11", "Vault Door")});
  const Device door = listed("Vault Door", "127.0.0.11");
  const std::string bundle = sim.dir() + "/Bundle.zip";
  writeZip(bundle, {{"littlefs.bin", std::string(300, 'f')},
                    {"app.bin", std::string(500, 'a')},
                    {"manifest.json", R"({"version": "3.1.0"})"}});
  // The file changes the IO settings, the kind of change for which the push preview announces a
  // restart.
  const std::string ioFile = writeFile(sim.dir(), "io.json", R"({"io": {"pins": []}})");
  const std::string restarts =
      "\n\nVault Door runs 2.0.3 now. It restarts to install the new firmware; its settings are "
      "backed up first.";
  // The status has a default because the three plain updates leave the same line; the local
  // install and the push give their own.
  struct Case {
    const char* version;  // picked in the version list; empty: no list
    std::string file;     // given by the file chooser
    std::function<void()> run;
    const char* dialog;
    std::string title;
    std::string text;
    std::string status = "Update Vault Door canceled. Nothing was sent.";  // what No leaves
  };
  const Case cases[] = {
      {"2.1.0 [latest]", "", [&] { ui->firmware().updateOne(door); }, kRestartConfirmDialogName,
       "Confirm Firmware Install", "Install firmware 2.1.0 on Vault Door?" + restarts},
      {"Latest (default channel)", "", [&] { ui->firmware().updateOne(door); },
       kRestartConfirmDialogName, "Confirm Firmware Install",
       "Install the latest firmware (2.1.0) on Vault Door?" + restarts},
      {"2.0.3", "", [&] { ui->firmware().updateOne(door); }, kRestartConfirmDialogName,
       "Confirm Firmware Install",
       "Vault Door already runs 2.0.3. Install it again?\n\nSending firmware 2.0.3. Vault Door "
       "restarts to install it; its settings are backed up first."},
      {"", bundle, [&] { ui->firmware().installLocalFirmware(door); }, kRestartConfirmDialogName,
       "Confirm Firmware Install",
       "Install Bundle.zip (declared version 3.1.0) on Vault Door?" + restarts,
       "Local firmware install for Vault Door canceled. Nothing was sent."},
      {"", ioFile, [&] { ui->maintenance().pushConfigToOne(door); }, kPushPreviewDialogName,
       "Push Preview",
       "Push io.json to Vault Door?\n\nIt changes the IO settings, so Vault Door restarts to "
       "apply them. Vault Door runs 2.0.3 now. Its settings are backed up first.",
       "Config push canceled for Vault Door."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fileAnswer = c.file;
    // Made only for the cases with a version list. The local install and the push open none, and
    // an empty version marks them.
    std::unique_ptr<VersionPicker> picker;
    if (*c.version) picker = std::make_unique<VersionPicker>(c.version);
    EnterPresser enter(c.dialog);
    c.run();
    ui->runner().waitForWorkers();
    EXPECT_EQ(enter.title.toStdString(), c.title);
    EXPECT_EQ(enter.text.toStdString(), c.text);
    EXPECT_EQ(statusText(), c.status);
    // The record grows over all the cases, so these checks after each one also cover the cases
    // before it. Reading the configuration for the preview is allowed; writing it is not.
    for (const auto& r : requests("/api/config")) EXPECT_EQ(r.value("method", ""), "GET");
    EXPECT_TRUE(requests("/api/device/reboot").empty());
    EXPECT_TRUE(uploads("127.0.0.11").empty());
    EXPECT_TRUE(backups().empty());
    EXPECT_TRUE(visibleDialogs("operationDialog").empty());
  }
  // Only the push's preview read the controller, and asked nothing else of it.
  for (const auto& r : sim.record()) {
    // Requests to the cloud for the version lists are passed over; the rule concerns the
    // controller alone.
    if (!r.value("address", "").starts_with("127.0.0.11:")) continue;
    EXPECT_EQ(r.value("method", ""), "GET") << r.dump();
    EXPECT_EQ(r.value("path", ""), "/api/config") << r.dump();
  }
}

// Update All's confirmation says what the run will do, and offers the choices of the last run,
// kept in the settings file; skipping controllers already on the version is on at first.
TEST_F(FirmwareFlows, UpdateAllConfirmationCountsReplacesAndSkipsAndRemembersTheChoices) {
  startFleet({controller("127.0.0.11", "Vault Door"),
              controller("127.0.0.12", "Bookshelf", {{"fw", "1.5.0-beta2"}}),
              controller("127.0.0.13", "Music Box", {{"fw", "2.1.0"}})});
  listed("Vault Door", "127.0.0.11");
  listed("Bookshelf", "127.0.0.12", "1.5.0-beta2");
  listed("Music Box", "127.0.0.13", "2.1.0");
  listed("Virtual Door", "127.0.0.21");
  // As a first run finds them, whatever an earlier test in this process chose.
  ASSERT_TRUE(saveFleetUpdateDefaults({}));
  struct Seen {
    bool skip = false;
    int atATime = 0;
    std::string facts, factsUnticked;
  };
  // Makes a callback that inspects the confirmation before it is answered. It keeps a reference to
  // the given Seen, which therefore has to outlive the answerer and is declared outside its block.
  const auto look = [](Seen& seen) {
    return [&seen](QWidget* dialog) {
      auto* skip = dialog->findChild<QCheckBox*>("skipCurrentBox");
      const auto facts = [dialog] {
        auto* label = dialog->findChild<QLabel*>("confirmFacts");
        return label ? label->text().toStdString() : std::string("<no facts>");
      };
      seen.skip = skip->isChecked();
      seen.atATime = dialog->findChild<QSpinBox*>("atATimeBox")->value();
      seen.facts = facts();
      // Unticks the box, reads the facts again to see that they follow it, and puts the box back
      // so that the dialog is answered with its own choice.
      skip->setChecked(false);
      seen.factsUnticked = facts();
      skip->setChecked(seen.skip);
    };
  };
  const std::string counts =
      "Controllers: 4.\nThe chosen version replaces the special builds on "
      "Bookshelf (1.5.0-beta2).\nSkipped: 1 virtual controller";

  Seen first;
  {
    VersionPicker picker("2.1.0 [latest]");
    DialogAnswerer no(kConfirmDialogName, QMessageBox::No, look(first));
    ui->firmware().updateAll();
  }
  EXPECT_TRUE(first.skip);
  EXPECT_EQ(first.atATime, 1);
  // With skip-current ticked, Music Box joins the skipped ones; unticked, the same sentence ends
  // after the virtual controller.
  EXPECT_EQ(first.facts, counts + ", 1 already on 2.1.0.");
  EXPECT_EQ(first.factsUnticked, counts + ".");
  for (const auto& r : sim.record())
    EXPECT_FALSE(r.value("address", "").starts_with("127.0.0.1")) << r.dump();

  {
    VersionPicker picker("2.1.0 [latest]");
    DialogAnswerer yes(kConfirmDialogName, QMessageBox::Yes, fleetChoices(false, 3));
    ui->firmware().updateAll();
    ASSERT_NE(summaryEnd(), nullptr);
  }
  EXPECT_EQ(uploads("127.0.0.12").size(), 2u);
  EXPECT_EQ(uploads("127.0.0.13").size(), 2u);  // not skipped: the box was unticked
  // Read from the file itself, so the choices are known to have been saved and not just kept in
  // the open window.
  const json stored = json::parse(readAll(*appConfigPath()));
  EXPECT_EQ(stored["fleet_update"], (json{{"skip_current", false}, {"at_a_time", 3}}));

  // The latest channel leaves the special build alone unless include-special is ticked.
  Seen third;
  {
    VersionPicker picker("Latest (default channel)");
    DialogAnswerer no(kConfirmDialogName, QMessageBox::No, look(third));
    ui->firmware().updateAll();
  }
  // Both values come from the run answered with Yes. The first dialog was answered with No, and
  // this one is too, so it is used only for looking.
  EXPECT_FALSE(third.skip);
  EXPECT_EQ(third.atATime, 3);
  EXPECT_EQ(third.facts,
            "Controllers: 4.\nSkipped: 1 special build (Include special builds is not ticked), 1 "
            "virtual controller.");
}

// Retry Failed asks a controller that refused the job's admin code for its own, and the retry's
// upload carries it; the others keep the job's code.
TEST_F(FirmwareFlows, RetryFailedAsksARefusingControllerForItsOwnCode) {
  startFleet({controller("127.0.0.11", "Alpha Door"),
              controller("127.0.0.12", "Bravo Door", {{"admin_code", "5678"}})});
  listed("Alpha Door", "127.0.0.11");
  listed("Bravo Door", "127.0.0.12");
  VersionPicker picker("2.1.0 [latest]");
  DialogAnswerer yes(kConfirmDialogName, QMessageBox::Yes, fleetChoices(false, 1));
  ui->firmware().updateAll();
  auto* end = summaryEnd();
  ASSERT_NE(end, nullptr);
  // One refused request: the update stopped at the filesystem image and did not try the
  // application with a code that had just been turned down.
  ASSERT_EQ(uploads("127.0.0.12"), std::vector<std::string>{"refused 403"});

  QString asked;
  QTimer giver;
  // Answers the modal question for the controller's own code from a timer, because the click on
  // Retry Failed does not come back until that question is closed. It stops itself before
  // pressing, so it answers once.
  QObject::connect(&giver, &QTimer::timeout, [&] {
    QWidget* w = QApplication::activeModalWidget();
    if (!w || !w->isVisible() || w->objectName() != kDeviceCodeDialogName) return;
    giver.stop();
    asked = w->findChild<QLabel*>("deviceCodeText")->text();
    w->findChild<QLineEdit*>("deviceCodeEntry")->setText("5678");
    QTest::mouseClick(button("Retry", w), Qt::LeftButton);
  });
  giver.start(5);
  QTest::mouseClick(button("Retry Failed", end), Qt::LeftButton);
  end = summaryEnd();
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(asked,
            "Bravo Door refused the admin code. Enter Bravo Door's own admin code to retry it.");
  EXPECT_EQ(readSummary(end).rows,
            std::vector<std::string>{"Bravo Door|Vault|done||2.0.3 \u2192 2.1.0"});
  // The code given in the dialog is what gets the second attempt through; the window's entry still
  // holds the job's code.
  EXPECT_EQ(uploads("127.0.0.12"),
            (std::vector<std::string>{"refused 403", "fs 0 fs.bin 2.1.0 filesystem 200",
                                      "app 1 app.bin 2.1.0 app 200"}));
  EXPECT_EQ(uploads("127.0.0.11").size(), 2u);  // not asked again
}

}  // namespace
}  // namespace halvo::test
