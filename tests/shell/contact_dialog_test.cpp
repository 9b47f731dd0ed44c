// The contact window's send flow against the real simulator's controllers and support inbox.
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "common/files.h"
#include "common/version.h"
#include "shell/command_runner.h"
#include "shell/contact_dialog.h"
#include "shell_fixture.h"
#include "sim/sim_process.h"
#include "testkit/netns.h"
#include "testkit/test_files.h"

namespace halvo::test {
namespace {

namespace fs = std::filesystem;

// Upper bound in milliseconds for the waits on dialogs and labels. Each wait ends as soon as its
// condition holds, so only a failing test spends the full 20 seconds.
constexpr int kWaitMs = 20'000;
constexpr const char* kInbox = "127.0.0.2";

// Describes one simulated controller whose reads need the admin code. Keys in extra are merged
// last, so they add to the defaults or replace them; slowConfig, for example, adds "faults".
json controller(const std::string& ip, const std::string& name, json extra = json::object()) {
  json c = {{"ip", ip},      {"name", name},         {"chip", "chip-" + ip},
            {"fw", "2.0.3"}, {"admin_code", "1234"}, {"reads_need_admin", true}};
  c.update(extra);
  return c;
}

// Delays only /api/config by ms, which keeps a send that collects diagnostics running long enough
// for a test to look at the window meanwhile.
json slowConfig(int ms) {
  return {{"faults", {{{"kind", "slow"}, {"ms", ms}, {"paths", {"/api/config"}}}}}};
}

// Fixture for sending from the contact window. A test starts its fleet first, then announces
// controllers, opens a window, fills it in and ticks options. The results are read back from three
// places: the dialogs and status text, the simulator's record, and the queue file on disk.
class ContactFlows : public ShellTest {
 protected:
  void SetUp() override {
    HALVO_REQUIRE_ISOLATED_NETWORK();
    ::setenv("TZ", "UTC", 1);
    ::setenv("HALVO_SUPPORT_ENDPOINT",
             (std::string("http://") + kInbox + ":8080/wp-json/zvk/v1/support/messages").c_str(),
             1);
    ::unsetenv("HALVO_SUPPORT_API_KEY");
    // Test programs run by hand share one HOME between their tests; the window sends what waits
    // there as it starts.
    fs::remove_all(queuePath());
    // Comes after the environment and the queue are prepared, because the base class makes the UI
    // and a message left in the queue would be sent as it starts.
    ShellTest::SetUp();
    // Keeps attachments under the simulator's own directory, where the tests look for
    // "/support-attachments".
    ui->controlCard().setBackupRoot(sim.dir() + "/backups");
    // The controllers expect 1234, so the padded entry also checks that the spaces are dropped
    // before the code is used to read a configuration.
    adminEntry()->setText(" 1234 ");
  }

  // The controllers, and the inbox answering supportStatus (none when 0).
  void startFleet(json controllers, int supportStatus = 201, json cloudExtra = json::object()) {
    // UDP is off in the simulator; the tests make controllers known through announce() instead,
    // which also lets them announce an address where nothing answers.
    json fleet = {{"controllers", std::move(controllers)}, {"udp", {{"enabled", false}}}};
    // With status 0 the "cloud" key must stay absent. Indexing a missing key creates it, which is
    // why this line and the next are both guarded.
    if (supportStatus) fleet["cloud"] = {{"ip", kInbox}, {"support_status", supportStatus}};
    if (supportStatus) fleet["cloud"].update(cloudExtra);
    // A failed ASSERT in a helper leaves only this helper, not the test that called it; the
    // simulator's error output is attached to explain the failures that follow.
    ASSERT_TRUE(sim.start(fleet)) << sim.stderrText();
  }

  // Opens a contact window and returns the one not handed out before, or null if none appeared.
  // All contact windows share one object name, so opened_ is what tells a second window from the
  // first.
  QWidget* open() {
    ui->support().showContactDialog();
    settle();
    QWidget* found = nullptr;
    for (auto* w : QApplication::topLevelWidgets())
      if (w->objectName() == kContactWindowName && w->isVisible() && !opened_.contains(w))
        found = w;
    opened_.insert(found);
    return found;
  }

  static void fill(QWidget* w, const QString& name, const QString& email, const QString& text) {
    w->findChild<QLineEdit*>("contactName")->setText(name);
    w->findChild<QLineEdit*>("contactEmail")->setText(email);
    w->findChild<QPlainTextEdit*>("contactMessage")->setPlainText(text);
  }

  static QCheckBox* option(QWidget* w, const QString& label) {
    for (auto* check : w->findChildren<QCheckBox*>())
      if (check->text() == label) return check;
    ADD_FAILURE() << "no option " << label.toStdString();
    return nullptr;
  }

  static void tick(QWidget* w, const QString& label) {
    if (auto* check = option(w, label)) check->setChecked(true);
  }

  // The visible dialogs with this object name over w, once there are `count` of them.
  std::vector<QWidget*> waitForDialogs(const QString& name, QWidget* w = nullptr,
                                       std::size_t count = 1) {
    // Holds the matches of the latest poll. On a timeout that list is still returned, so callers
    // must check its size themselves.
    std::vector<QWidget*> found;
    (void)QTest::qWaitFor(
        [&] {
          // The predicate runs many times, so matches from the previous poll have to go or the
          // same dialog would be counted twice.
          found.clear();
          for (auto* d : visibleDialogs(name))
            if (!w || d->parentWidget() == w) found.push_back(d);
          // The count must match exactly: more dialogs than expected also run into the timeout.
          // This way a duplicate dialog shows up as a wrong size in the caller.
          return found.size() == count;
        },
        kWaitMs);
    return found;
  }

  // Waits for a single error dialog over w. Otherwise it returns a placeholder, so the caller's
  // comparison fails with readable text instead of reading from a dialog that is not there.
  std::string errorText(QWidget* w) {
    const auto shown = waitForDialogs("errorDialog", w);
    if (shown.size() != 1) return "<no error dialog>";
    return shown.front()->findChild<QPlainTextEdit*>("errorText")->toPlainText().toStdString();
  }

  // Messages the simulator recorded, in order of arrival. One answered with support status 500 is
  // still recorded, while one turned away by the refusing() fault is not, so a record does not by
  // itself mean the sender saw success.
  std::vector<json> inboxRecords() const {
    std::vector<json> out;
    for (const auto& line : sim.record())
      if (line.contains("support_record")) out.push_back(line["support_record"]);
    return out;
  }

  // The queue file below XDG_CONFIG_HOME. The variable must be set before SetUp runs, since a
  // std::string cannot be built from a null pointer.
  static std::string queuePath() {
    return std::string(std::getenv("XDG_CONFIG_HOME")) +
           "/HalvoControllerManager/support-messages.ndjson";
  }

  // Reads the queue as one JSON value per line; a file that does not exist gives an empty list. A
  // line that is not JSON makes json::parse throw, so tests that add such a line compare the raw
  // file text instead.
  static std::vector<json> queueLines() {
    std::vector<json> out;
    std::ifstream in(queuePath());
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  // The inbox refuses the first `count` messages.
  static json refusing(int count) {
    // The fault applies to the first count posts only; later ones get the normal support status.
    // With refusing(2), two sends end up in the queue and the third post is taken.
    return {{"faults",
             {{{"kind", "http_error"},
               {"status", 503},
               {"count", count},
               {"paths", {"/wp-json/zvk/v1/support/messages"}}}}}};
  }
  std::vector<std::string> takenMessages() const {
    std::vector<std::string> out;
    for (const auto& r : inboxRecords()) out.push_back(r["message"]);
    return out;
  }
  // The control card's count, empty while it is hidden.
  std::string waitingLabel() const {
    // isHidden() asks whether the label itself was hidden, whereas isVisible() would also be false
    // whenever the main window is not shown, as in tests that never show it.
    auto* label = widget<QLabel>("supportWaiting");
    return label && !label->isHidden() ? label->text().toStdString() : "";
  }
  // Sends one message from a new window and acknowledges the dialog that ends it.
  void sendFromWindow(const QString& message) {
    QWidget* w = open();
    ASSERT_NE(w, nullptr);
    fill(w, "Kim", "kim@venue.example", message);
    QTest::mouseClick(button("Send Message", w), Qt::LeftButton);
    const auto done = waitForDialogs(kContactSentDialogName, w);
    ASSERT_EQ(done.size(), 1u);
    // The dialog can appear while the worker still has work to do, such as sending queued
    // messages, so the worker must finish before the caller looks at the inbox or the status.
    ui->runner().waitForWorkers();
    // Copied before accept(), because the dialog may be gone afterwards.
    lastDialogText_ = qobject_cast<QMessageBox*>(done.front())->text().toStdString();
    qobject_cast<QMessageBox*>(done.front())->accept();
    settle();
    // Gone with the dialog; the next window may be made at its address.
    opened_.erase(w);
  }

  // Tells whether any controller was asked for its configuration. Record entries without a "path"
  // count as an empty path rather than throwing.
  bool fetchedConfig() const {
    for (const auto& line : sim.record())
      if (line.value("path", "") == "/api/config") return true;
    return false;
  }

  SimProcess sim;
  // Windows already returned by open(). The pointers are only compared, never followed, so one may
  // outlive its window; an address reused by a new window would hide it, though, unless erased
  // first.
  std::set<QWidget*> opened_;
  std::string lastDialogText_;
};

// Follows one successful send from click to closed window: the buttons lock, one message arrives
// with trimmed fields, and the attachments land both in the record and on disk.
TEST_F(ContactFlows, SendsOnceWithDiagnosticsInTickOrderAndClosesOnAcknowledge) {
  startFleet({controller("127.0.0.11", "Vault Door"), controller("127.0.0.13", "Safe Dial")});
  announce("Vault Door", "127.0.0.11", "Vault");
  announce("Safe Dial", "127.0.0.13", "Vault");
  QPointer<QWidget> w = open();
  ASSERT_FALSE(w.isNull());
  // The outer spaces must be trimmed from every field, while the line break inside the message has
  // to survive.
  fill(w, " Kim ", " kim@venue.example ", "  The vault door\nwill not open.  ");
  // Ticked against the list order.
  tick(w, "Vault Door (127.0.0.11)");
  tick(w, "Safe Dial (127.0.0.13)");

  auto* send = button("Send Message", w);
  QTest::mouseClick(send, Qt::LeftButton);
  EXPECT_FALSE(send->isEnabled());
  EXPECT_FALSE(button("Close", w)->isEnabled());
  const auto progress = waitForDialogs("progressDialog", w);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress.front()->windowTitle(), "Sending Support Message");
  // Both ways of clicking hit a disabled button and must do nothing; the single inbox record
  // checked below proves no second send began.
  QTest::mouseClick(send, Qt::LeftButton);
  send->click();

  const auto sent = waitForDialogs(kContactSentDialogName, w);
  ASSERT_EQ(sent.size(), 1u);
  ui->runner().waitForWorkers();
  auto* box = qobject_cast<QMessageBox*>(sent.front());
  EXPECT_EQ(box->windowTitle(), "Support Message Sent");
  EXPECT_EQ(box->text(), "Support message sent (remote) with 2 device attachment(s).");
  EXPECT_EQ(statusText(), "Support message sent (remote) with 2 device attachment(s).");
  EXPECT_TRUE(visibleDialogs("errorDialog").empty());

  const auto records = inboxRecords();
  ASSERT_EQ(records.size(), 1u);
  const json& r = records.front();
  EXPECT_EQ(r["name"], "Kim");
  EXPECT_EQ(r["email"], "kim@venue.example");
  EXPECT_EQ(r["message"], "The vault door\nwill not open.");
  ASSERT_EQ(r["devices"].size(), 2u);
  EXPECT_EQ(r["devices"][0]["device"], "Vault Door");
  EXPECT_EQ(r["devices"][1]["device"], "Safe Dial");
  // A controller that was read carries its configuration as an object and has no "error" key; a
  // failed one is marked by that key.
  EXPECT_TRUE(r["devices"][0]["config"].is_object());
  EXPECT_FALSE(r["devices"][0].contains("error"));
  const json& meta = r["meta"];
  EXPECT_EQ(meta["app_version"], kVersion);  // the program's own
  EXPECT_EQ(meta["discovered_device_cnt"], 2);
  EXPECT_EQ(meta["selected_device_cnt"], 2);
  const std::string folder = meta.value("local_attachments_dir", "");
  // rfind with position 0 can match only at the start, so this is a prefix test. A missing folder
  // entry becomes an empty string and fails here instead of throwing.
  EXPECT_EQ(folder.rfind(ui->controlCard().backupRoot() + "/support-attachments/", 0), 0u)
      << folder;
  EXPECT_TRUE(fs::exists(fs::path(folder) / "vault_door__127_0_0_11" / "config.json"));

  QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
  settle();
  // The QPointer turns null only when the window is destroyed, so this shows it was not merely
  // hidden.
  EXPECT_TRUE(w.isNull());
}

// Covers two tries from one window: the first can neither deliver nor save, the second can save.
TEST_F(ContactFlows, DeliveryErrorKeepsEverythingForAnotherTry) {
  startFleet({controller("127.0.0.11", "Vault Door")}, 500);
  announce("Vault Door", "127.0.0.11", "Vault");
  // Neither the inbox nor the queue takes the message.
  fs::create_directories(queuePath());
  QWidget* w = open();
  ASSERT_NE(w, nullptr);
  fill(w, "Kim", "kim@venue.example", "Door stuck");
  tick(w, "Vault Door (127.0.0.11)");

  QTest::mouseClick(button("Send Message", w), Qt::LeftButton);
  const std::string error = errorText(w);
  ui->runner().waitForWorkers();
  // The text names the queue file, so the operator learns that saving failed as well as delivery.
  EXPECT_NE(error.find("support-messages.ndjson"), std::string::npos) << error;
  // Not the collection's "Collecting diagnostics from 1 device(s)...": what happened.
  EXPECT_EQ(statusText(), "Support message not sent: " + error);
  const auto* sentence = visibleDialogs("errorDialog").front()->findChild<QLabel*>("errorSentence");
  ASSERT_NE(sentence, nullptr);
  EXPECT_EQ(sentence->text().toStdString(),
            "The support message was neither sent nor saved. It is still in this window, ready "
            "to send again.");
  // The inbox records the message although it answers 500, so one record means exactly one attempt
  // was made.
  EXPECT_EQ(inboxRecords().size(), 1u);
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->findChild<QLineEdit*>("contactName")->text(), "Kim");
  EXPECT_EQ(w->findChild<QLineEdit*>("contactEmail")->text(), "kim@venue.example");
  EXPECT_EQ(w->findChild<QPlainTextEdit*>("contactMessage")->toPlainText(), "Door stuck");
  EXPECT_TRUE(option(w, "Vault Door (127.0.0.11)")->isChecked());
  EXPECT_TRUE(button("Send Message", w)->isEnabled());
  EXPECT_TRUE(button("Close", w)->isEnabled());
  EXPECT_TRUE(visibleDialogs(kContactSentDialogName).empty());
  EXPECT_EQ(statusText().find("Support message sent"), std::string::npos);

  // With the queue writable again the same window sends what was kept.
  for (auto* d : visibleDialogs("errorDialog")) d->close();
  // Removes the directory that stood in the file's place, so the queue file can now be created.
  fs::remove_all(queuePath());
  QTest::mouseClick(button("Send Message", w), Qt::LeftButton);
  const auto sent = waitForDialogs(kContactSentDialogName, w);
  ASSERT_EQ(sent.size(), 1u);
  ui->runner().waitForWorkers();
  // The inbox still answers 500, so this try succeeds only by saving. The dialog must therefore
  // report a saved message, not a sent one.
  EXPECT_EQ(qobject_cast<QMessageBox*>(sent.front())->text().toStdString(),
            notDeliveredText(queuePath()));
  const auto queued = queueLines();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["message"], "Door stuck");
  EXPECT_EQ(queued[0]["devices"][0]["device"], "Vault Door");
}

// The message goes with what could be read; the window names the controllers whose
// diagnostics could not be read, and why, without calling it an error or asking for a resend.
TEST_F(ContactFlows, FetchErrorsAreSentAndNamedWithoutAskingToSendAgain) {
  startFleet({controller("127.0.0.11", "Vault Door"),
              controller("127.0.0.13", "Music Box",
                         {{"faults",
                           {{{"kind", "http_error"},
                             {"status", 503},
                             {"body", R"({"error":"config busy"})"},
                             {"paths",
                              {"/api/config", "/api/config_snapshot", "/api/events/export",
                               "/api/events"}}}}}})});
  announce("Vault Door", "127.0.0.11", "Vault");
  announce("Music Box", "127.0.0.13", "Vault");
  announce("Gone", "127.0.0.12", "Vault");  // nothing answers there
  QWidget* w = open();
  ASSERT_NE(w, nullptr);
  fill(w, "Kim", "kim@venue.example", "Door stuck");
  // The tick order differs from the announce order, so the text expected below also fixes the
  // order in which failures are named: Music Box before Gone.
  tick(w, "Music Box (127.0.0.13)");
  tick(w, "Vault Door (127.0.0.11)");
  tick(w, "Gone (127.0.0.12)");

  QTest::mouseClick(button("Send Message", w), Qt::LeftButton);
  const auto sent = waitForDialogs(kContactSentDialogName, w);
  ASSERT_EQ(sent.size(), 1u);
  ui->runner().waitForWorkers();
  auto* box = qobject_cast<QMessageBox*>(sent.front());
  EXPECT_EQ(box->windowTitle(), "Support Message Sent");
  const std::string said =
      "Sent. Music Box's diagnostics could not be read (HTTP 503); Gone's diagnostics could not "
      "be read (controller not reachable)";
  EXPECT_EQ(box->text().toStdString(), said);
  EXPECT_EQ(statusText(), said);
  EXPECT_TRUE(visibleDialogs("errorDialog").empty());
  const auto records = inboxRecords();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0]["devices"].size(), 3u);
  // All three controllers stay in the message. The two that could not be read carry an "error"
  // key, and only Vault Door must not.
  for (const auto& d : records[0]["devices"])
    EXPECT_EQ(d.contains("error"), d["device"] != "Vault Door") << d["device"];
}

TEST_F(ContactFlows, UntickedAttachSendsNoDiagnosticsAndAnInboxDownQueuesLocally) {
  startFleet({controller("127.0.0.11", "Vault Door")}, 0);
  announce("Vault Door", "127.0.0.11", "Vault");
  QWidget* w = open();
  ASSERT_NE(w, nullptr);
  fill(w, "Kim", "kim@venue.example", "Door stuck");
  tick(w, "Vault Door (127.0.0.11)");
  // The controller stays ticked; switching off this one box must be enough to keep its diagnostics
  // out.
  w->findChild<QCheckBox*>("attachDevices")->setChecked(false);

  QTest::mouseClick(button("Send Message", w), Qt::LeftButton);
  const auto sent = waitForDialogs(kContactSentDialogName, w);
  ASSERT_EQ(sent.size(), 1u);
  ui->runner().waitForWorkers();
  // Saved, not sent: the window says where, and the control card that it waits.
  EXPECT_EQ(qobject_cast<QMessageBox*>(sent.front())->windowTitle(), "Support Message Saved");
  EXPECT_EQ(qobject_cast<QMessageBox*>(sent.front())->text().toStdString(),
            "Not delivered yet. Saved in " + queuePath() +
                "; it will be sent when the support inbox can be reached.");
  EXPECT_EQ(statusText(), notDeliveredText(queuePath()));
  EXPECT_EQ(waitingLabel(), "1 support message waiting");
  EXPECT_FALSE(fetchedConfig());
  EXPECT_FALSE(fs::exists(ui->controlCard().backupRoot() + "/support-attachments"));
  const auto queued = queueLines();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_FALSE(queued[0].contains("devices"));
  // Comparing the whole object also rules out extra keys, such as the attachment folder that a
  // send with diagnostics adds. The selected count stays 1 because the controller is still ticked.
  EXPECT_EQ(
      queued[0]["meta"],
      (json{{"app_version", kVersion}, {"discovered_device_cnt", 1}, {"selected_device_cnt", 1}}));
}

TEST_F(ContactFlows, TwoWindowsSendAtTheSameTime) {
  // The 700 ms delay keeps the first send running while the second is started, so the two really
  // overlap.
  startFleet({controller("127.0.0.11", "Vault Door", slowConfig(700))});
  announce("Vault Door", "127.0.0.11", "Vault");
  QWidget* first = open();
  QWidget* second = open();
  ASSERT_TRUE(first && second);
  fill(first, "Kim", "kim@venue.example", "first");
  fill(second, "Lee", "lee@venue.example", "second");
  for (auto* w : {first, second}) {
    tick(w, "Vault Door (127.0.0.11)");
    QTest::mouseClick(button("Send Message", w), Qt::LeftButton);
  }
  EXPECT_FALSE(button("Send Message", first)->isEnabled());
  EXPECT_FALSE(button("Send Message", second)->isEnabled());

  // No parent is given, so dialogs over either window count, and both must be open together.
  EXPECT_EQ(waitForDialogs(kContactSentDialogName, nullptr, 2).size(), 2u);
  ui->runner().waitForWorkers();
  // Either send may reach the inbox first, so the messages are compared as a set.
  std::set<std::string> messages;
  for (const auto& r : inboxRecords()) messages.insert(r["message"].get<std::string>());
  EXPECT_EQ(messages, (std::set<std::string>{"first", "second"}));
}

TEST_F(ContactFlows, ClosingWhileSendingAsksToWaitAndAGoneWindowIsLeftAlone) {
  startFleet({controller("127.0.0.11", "Vault Door", slowConfig(1'500))});
  announce("Vault Door", "127.0.0.11", "Vault");
  QPointer<QWidget> w = open();
  ASSERT_FALSE(w.isNull());
  fill(w, "Kim", "kim@venue.example", "Door stuck");
  tick(w, "Vault Door (127.0.0.11)");
  QTest::mouseClick(button("Send Message", w), Qt::LeftButton);
  // The collection reports into the progress dialog while the controller takes its time.
  const auto progress = waitForDialogs("progressDialog", w);
  ASSERT_EQ(progress.size(), 1u);
  auto* progressText = progress.front()->findChild<QLabel*>();
  // Waiting for this text makes sure the configuration request is under way, so the close below
  // falls in the middle of a send.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return progressText->text() == "Fetching config (1/1): Vault Door"; }, kWaitMs))
      << progressText->text().toStdString();
  EXPECT_EQ(statusText(), "Collecting diagnostics from 1 device(s)...");

  // Closing during a send must be refused: the window stays visible and a dialog asks the operator
  // to wait.
  w->close();
  const auto busy = waitForDialogs(kContactBusyDialogName, w);
  ASSERT_EQ(busy.size(), 1u);
  auto* box = qobject_cast<QMessageBox*>(busy.front());
  EXPECT_EQ(box->windowTitle(), "Sending In Progress");
  EXPECT_EQ(box->text(), "Please wait until send completes.");
  EXPECT_TRUE(w->isVisible());

  // The window goes while its send runs; the send finishes without it.
  delete w.data();
  ui->runner().waitForWorkers();
  settle();
  // The outcome still reaches the main window's status although the contact window that started
  // the send no longer exists.
  EXPECT_EQ(statusText(), "Support message sent (remote) with 1 device attachment(s).");
  EXPECT_EQ(inboxRecords().size(), 1u);
  EXPECT_TRUE(visibleDialogs("errorDialog").empty());
}

TEST_F(ContactFlows, SendQueuedPostsTheWaitingMessagesInOrder) {
  // Both refusals are used up by the first sends of "one" and "two", so each is queued and the
  // later resend is accepted.
  startFleet({controller("127.0.0.11", "Vault Door")}, 201, refusing(2));
  sendFromWindow("one");
  sendFromWindow("two");
  EXPECT_EQ(lastDialogText_, notDeliveredText(queuePath()));
  EXPECT_EQ(waitingLabel(), "2 support messages waiting");
  // An unreadable line must not count as waiting, hence "Send Queued (2)" below, and must not stop
  // the two real messages.
  std::ofstream(queuePath(), std::ios::app) << "not a message\n";

  QWidget* w = open();
  ASSERT_NE(w, nullptr);
  QPushButton* sendQueued = button("Send Queued (2)", w);
  ASSERT_NE(sendQueued, nullptr);
  EXPECT_TRUE(sendQueued->isVisible());
  QTest::mouseClick(sendQueued, Qt::LeftButton);
  ui->runner().waitForWorkers();
  settle();
  EXPECT_EQ(takenMessages(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(statusText(), "Sent 2 queued support message(s).");
  EXPECT_EQ(waitingLabel(), "");
  EXPECT_FALSE(sendQueued->isVisible());
  // Only the delivered messages leave the queue; the line that could not be read is kept as it
  // was.
  EXPECT_EQ(test::readAll(queuePath()), "not a message\n");
}

// At start-up, and after a message the inbox took, what waits is sent after it.
TEST_F(ContactFlows, QueuedMessagesGoAtStartUpAndAfterASend) {
  // The first refusal meets "one" when it is sent and the second meets its retry at the next
  // start. The inbox then takes "two", followed by the waiting "one".
  startFleet({controller("127.0.0.11", "Vault Door")}, 201, refusing(2));
  sendFromWindow("one");
  makeUI();  // the inbox still refuses at this start
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return waitingLabel() == "1 support message waiting"; }, kWaitMs));
  ui->runner().waitForWorkers();
  EXPECT_TRUE(takenMessages().empty());

  sendFromWindow("two");
  // The dialog speaks only of the message just sent; the count of queued messages sent along with
  // it appears in the status text alone.
  EXPECT_EQ(lastDialogText_, "Support message sent (remote).");
  EXPECT_EQ(takenMessages(), (std::vector<std::string>{"two", "one"}));
  EXPECT_EQ(statusText(), "Support message sent (remote). Sent 1 queued support message(s).");
  EXPECT_EQ(waitingLabel(), "");

  // Written straight into the empty queue, as if left by an earlier run, so that only the start-up
  // send of the next UI can deliver it.
  ASSERT_TRUE(
      appendLine(queuePath(), R"({"message":"three","source":"halvo-controller-manager"})", 0600));
  makeUI();
  // "two" and "one" are already recorded, so a third entry means the queued "three" arrived.
  EXPECT_TRUE(QTest::qWaitFor([&] { return takenMessages().size() == 3; }, kWaitMs));
  ui->runner().waitForWorkers();
  settle();
  EXPECT_EQ(statusText(), "Sent 1 queued support message(s).");
  EXPECT_EQ(test::readAll(queuePath()), "");
}

}  // namespace
}  // namespace halvo::test
