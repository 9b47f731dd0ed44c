#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "discovery/agent.h"
#include "shell/ui.h"
#include "shell/widgets.h"
#include "sim/sim_process.h"
#include "testkit/netns.h"

// Readable QString values in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

namespace halvo::test {

// A UI over a real Agent with no network interfaces, controllable clocks and recorded
// native services, in the test's temporary HOME.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Builds (or rebuilds) the window with the current settings file.
  void makeUI();
  // A controller heard at ip, whose chip is made from its address. It goes into the registry
  // as read, not through the UDP intake: the window's tests run their controllers on loopback
  // addresses, which no announcement may name.
  void announce(const std::string& name, const std::string& ip, const std::string& room,
                const std::string& fw = "1.4.2", const std::string& board = "halvo-io-8");
  void advanceWall(std::chrono::milliseconds d) { wallMs += d.count(); }
  void advanceMono(std::chrono::milliseconds d) { mono += d; }

  // Device cards in the order shown.
  std::vector<QWidget*> cards() const;
  std::vector<std::string> cardTitles() const;
  // The button with this text inside root (the main window when none).
  QPushButton* button(const QString& text, QWidget* root = nullptr) const;
  std::vector<QWidget*> visibleDialogs(const QString& objectName) const;
  std::string statusText() const;
  // The one information dialog shown, as "title|text", once there is one; "<none>" when none
  // came.
  std::string infoShown() const;
  // The one error dialog shown, as "plain sentence|exact text under Details", once there is one;
  // then it is closed.
  std::string errorShown() const;
  // The window's widgets, found by their object names as a test driver would.
  template <class W>
  W* widget(const char* objectName) const {
    return ui->window()->findChild<W*>(objectName);
  }
  QLineEdit* adminEntry() const { return widget<QLineEdit>("adminCode"); }
  QLineEdit* overrideEntry() const { return widget<QLineEdit>("versionOverride"); }
  QCheckBox* includeSpecialBox() const { return widget<QCheckBox>("includeSpecial"); }
  QLineEdit* backupEntry() const { return widget<QLineEdit>("backupFolder"); }
  QLineEdit* searchEntry() const { return widget<QLineEdit>("searchEntry"); }
  RadioGroup* roomFilter() const { return widget<RadioGroup>("roomFilter"); }
  QLabel* statusLabel() const { return widget<QLabel>("status"); }
  QWidget* progressBox() const { return widget<QWidget>("progressBox"); }
  QLabel* progressLabel() const { return widget<QLabel>("progressLabel"); }
  QProgressBar* progressBar() const { return widget<QProgressBar>("progressBar"); }
  // Shows the window at this size (or its minimum, when that is larger) and lets its layouts
  // settle.
  void showAt(QSize size);
  // Lets queued deletions and paints happen.
  static void settle();
  // From "Export List…", Tab goes round the window through controls only, each drawing its
  // focus: no scroll area or frame is a stop.
  void expectEveryTabStopIsAControl();
  // Tick boxes and radio buttons stand out from the dark window: some part of the indicator
  // has the 3:1 contrast that controls need against the colour just beside it, ticked or not.
  void expectTickBoxesStandOut();

  std::atomic<int64_t> wallMs{1'700'000'000'000};
  std::chrono::steady_clock::time_point mono{std::chrono::hours(10'000)};
  std::unique_ptr<Agent> agent;
  std::unique_ptr<UI> ui;

  std::vector<std::string> openedURLs;
  std::vector<std::string> openedFolders;
  std::vector<std::string> chooserTitles;
  Result<std::string> folderAnswer = Error{"folder selection cancelled", ErrorKind::Cancelled};
  // Each file chooser opening as "title|filter description|extensions".
  std::vector<std::string> fileChooserCalls;
  Result<std::string> fileAnswer = Error{"file selection cancelled", ErrorKind::Cancelled};
  // Each save chooser opening as "title|suggested name|filter description|extension".
  std::vector<std::string> saveChooserCalls;
  Result<std::string> saveAnswer = Error{"file selection cancelled", ErrorKind::Cancelled};
  Status urlAnswer;
  Status folderOpenAnswer;
  // Off unless a test asks the cloud: its requests would show in the simulator's record.
  bool checkForUpdates = false;
};

// The window beside a simulated fleet, with its backups in the simulator's folder and local
// time in UTC. Written here whole: the crash driver shares this fixture without a simulator.
class SimShellTest : public ShellTest {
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

  SimProcess sim;
  std::string root;
};

// The same with the simulator's cloud (its "cloud" key at 127.0.0.2:8080) as the manifest
// address.
class SimCloudShellTest : public SimShellTest {
 protected:
  void SetUp() override {
    ::setenv("HALVO_CLOUD_MANIFEST_URL", "http://127.0.0.2:8080/api/firmware/manifest", 1);
    SimShellTest::SetUp();
  }
  void TearDown() override {
    SimShellTest::TearDown();
    ::unsetenv("HALVO_CLOUD_MANIFEST_URL");
  }
};

// Answers the next modal question with this object name by clicking one of its buttons, and
// keeps what it asked. A question is a message box, or a dialog with a "confirmText" label and
// standard buttons (the fleet update's, whose choices prepare may set before the click).
class DialogAnswerer : public QObject {
 public:
  DialogAnswerer(QString objectName, QMessageBox::StandardButton answer,
                 std::function<void(QWidget*)> prepare = {});
  QString askedTitle;
  QString askedText;

 private:
  void tryAnswer();

  QString name_;
  QMessageBox::StandardButton answer_;
  std::function<void(QWidget*)> prepare_;
  QTimer timer_;
};

// The fleet update's choices in its confirmation: ticks skip-current, sets the at-a-time box.
std::function<void(QWidget*)> fleetChoices(bool skipCurrent, int atATime);

// Closes a modal dialog that a failed test left waiting for an answer: the same active modal
// seen at two ticks a period apart. A progress window is left alone: it waits for its work,
// which closes it, and closing it early would hide work that still runs.
class ModalWatchdog : public QObject {
 public:
  explicit ModalWatchdog(std::chrono::milliseconds period);
  // Dialogs closed so far.
  int closed() const { return closed_; }

 private:
  void tick();

  QPointer<QWidget> lastModal_;
  QTimer timer_;
  int closed_ = 0;
};

// Presses the Stop button of the progress window once its text begins with a prefix, and
// keeps what the window showed then and what the button said after.
class StopPresser : public QObject {
 public:
  explicit StopPresser(QString prefix);
  QString windowTitle;
  QString pressedDuring;
  QString buttonAfter;
  bool enabledAfter = true;

 private:
  void tryPress();

  QString prefix_;
  QTimer timer_;
};

// What a fleet job's summary window shows.
struct SummaryShown {
  std::string title;
  std::string counts;
  std::string report;  // the report line, empty when there is none
  // controller|room|outcome|detail|versions, in the order shown.
  std::vector<std::string> rows;
  bool retryEnabled = false;
  bool openEnabled = false;
  // "Retry Failed and Stopped": absent, or enabled or not.
  std::string retryStopped = "absent";
  std::string retryOf;  // a retry's line, empty for a first run
};
SummaryShown readSummary(QWidget* dialog);

// The job reports under root/reports, oldest first.
std::vector<std::string> jobReports(const std::string& root);
// A report's records as controller|outcome|detail|version_before|version_after; its header
// checked.
std::vector<std::string> reportRows(const std::string& path);

// Whether a label shows its text as it is: a label guesses rich text unless told otherwise.
bool showsPlainText(const QLabel* label);
// The text a widget's tooltip shows: tooltips guess rich text from the text.
QString shownToolTip(const QWidget* widget);

}  // namespace halvo::test
