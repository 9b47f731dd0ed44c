// The real window over a real Agent, running one command flow to its end: the crash tests
// start it as a child process (in their own network) and kill it part way.
// HALVO_CRASH_DEVICES lists the controllers as "ip|name;ip|name"; HALVO_CRASH_PUSH_FILE is
// the file a configuration push sends.
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "client/http_client.h"
#include "shell/command_runner.h"
#include "shell/contact_dialog.h"
#include "shell/flow_dialogs.h"
#include "shell/job_window.h"
#include "shell/push_preview_dialog.h"
#include "shell_fixture.h"
#include "testkit/netns.h"

namespace halvo::test {
namespace {

constexpr int kWaitMs = 45'000;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class CrashDriver : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // Backup folders are named by the time; a clock that stands still would give every run
    // the same folders.
    wallMs = systemClock()();
    const std::string list = env("HALVO_CRASH_DEVICES");
    for (size_t start = 0; start < list.size();) {
      const size_t end = std::min(list.find(';', start), list.size());
      const std::string item = list.substr(start, end - start);
      const size_t bar = item.find('|');
      ips.push_back(item.substr(0, bar));
      names.push_back(item.substr(bar + 1));
      announce(names.back(), ips.back(), "Vault", "2.0.3");
      start = end + 1;
    }
    ASSERT_FALSE(ips.empty()) << "HALVO_CRASH_DEVICES names no controller";
  }

  QWidget* waitForDialog(const QString& name) {
    QWidget* found = nullptr;
    (void)QTest::qWaitFor(
        [&] {
          const auto shown = visibleDialogs(name);
          found = shown.size() == 1 ? shown.front() : nullptr;
          return found != nullptr;
        },
        kWaitMs);
    return found;
  }

  std::string errorText() {
    auto* shown = waitForDialog("errorDialog");
    return shown ? shown->findChild<QPlainTextEdit*>("errorText")->toPlainText().toStdString() : "";
  }

  Device device(const std::string& ip) const {
    for (const auto& d : agent->listDevices())
      if (d.ip == ip) return d;
    return {};
  }

  std::vector<std::string> ips, names;
};

TEST_F(CrashDriver, BackupAll) {
  DialogAnswerer yes(kConfirmDialogName, QMessageBox::Yes);
  ui->maintenance().backupAll();
  auto* summary = waitForDialog(kJobSummaryDialogName);
  ASSERT_NE(summary, nullptr) << statusText() << " " << errorText();
  ui->runner().waitForWorkers();
  EXPECT_EQ(summary->findChild<QLabel*>("jobSummaryCounts")->text().toStdString(),
            "Success: " + std::to_string(ips.size()) + "\nAuth failed: 0\nFailed: 0");
}

TEST_F(CrashDriver, ConfigPush) {
  fileAnswer = env("HALVO_CRASH_PUSH_FILE");
  DialogAnswerer preview(kPushPreviewDialogName, QMessageBox::Yes);
  ui->maintenance().pushConfigToOne(device(ips.front()));
  auto* info = qobject_cast<QMessageBox*>(waitForDialog(kInfoDialogName));
  ASSERT_NE(info, nullptr) << statusText() << " " << errorText();
  EXPECT_EQ(info->windowTitle(), "Config Push Complete");
}

TEST_F(CrashDriver, SupportSend) {
  ui->support().showContactDialog();
  settle();
  auto shown = visibleDialogs(kContactWindowName);
  ASSERT_EQ(shown.size(), 1u);
  QWidget* w = shown.front();
  w->findChild<QLineEdit*>("contactName")->setText("Kim");
  w->findChild<QLineEdit*>("contactEmail")->setText("kim@venue.example");
  w->findChild<QPlainTextEdit*>("contactMessage")->setPlainText("Door stuck");
  for (auto* check : w->findChildren<QCheckBox*>("", Qt::FindChildrenRecursively))
    if (check->text().contains("(")) check->setChecked(true);
  QTest::mouseClick(button("Send Message", w), Qt::LeftButton);
  auto* sent = qobject_cast<QMessageBox*>(waitForDialog(kContactSentDialogName));
  ASSERT_NE(sent, nullptr) << statusText() << " " << errorText();
  ui->runner().waitForWorkers();
  EXPECT_EQ(sent->text().toStdString(),
            notDeliveredText(std::string(std::getenv("XDG_CONFIG_HOME")) +
                             "/HalvoControllerManager/support-messages.ndjson"));
}

}  // namespace
}  // namespace halvo::test

int main(int argc, char** argv) {
  // A child of a crash test, in that test's network; never anywhere else.
  if (!halvo::test::networkIsIsolated()) {
    std::fprintf(stderr, "crash driver: not in a private network, not starting\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  halvo::initHttpGlobals();
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
