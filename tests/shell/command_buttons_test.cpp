// Every command button of a device card and of the control card, clicked through the real
// widgets against the simulator: each click must start its own command, which the first
// question it asks, the window it opens or the requests that reach the controller tell apart.
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <string>
#include <vector>

#include "shell/contact_dialog.h"
#include "shell/flow_dialogs.h"
#include "shell/history_window.h"
#include "shell/network_check.h"
#include "shell_fixture.h"
#include "sim/sim_process.h"
#include "testkit/netns.h"

namespace halvo::test {
namespace {

constexpr const char* kBoard = "halvo-main-eth";

// Notes each modal question as "name|title|text" and answers it: No to a question, Cancel to
// anything else, except that with a word it says Yes to a guarded reset's question and types
// the word into its final confirmation.
class DialogNotes : public QObject {
 public:
  explicit DialogNotes(QString word) : word_(std::move(word)) {
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { answer(); });
    timer_.start(5);
  }
  std::vector<std::string> seen;

 private:
  void answer() {
    QWidget* w = QApplication::activeModalWidget();
    // A progress window waits for its work; closing it would stop the command.
    if (!w || !w->isVisible() || w->objectName() == "progressDialog") return;
    auto* box = qobject_cast<QMessageBox*>(w);
    // A closing message may be caught here or after the click; its title is enough.
    const bool closing = w->objectName() == kInfoDialogName;
    std::string text = box && !closing ? box->text().toStdString() : "";
    if (!box) {
      for (auto* l : w->findChildren<QLabel*>()) text += l->text().toStdString() + "/";
    }
    seen.push_back(w->objectName().toStdString() + "|" + w->windowTitle().toStdString() +
                   (closing ? "" : "|" + text));
    if (box && box->objectName() == kConfirmDialogName && !word_.isEmpty()) {
      QTest::mouseClick(box->button(QMessageBox::Yes), Qt::LeftButton);
    } else if (w->objectName() == kFinalConfirmDialogName && !word_.isEmpty()) {
      w->findChild<QLineEdit*>("confirmWordEntry")->setText(word_);
      for (auto* b : w->findChildren<QPushButton*>()) {
        if (b->text() != "Cancel") QTest::mouseClick(b, Qt::LeftButton);
      }
    } else if (auto* dialog = qobject_cast<QDialog*>(w)) {
      dialog->reject();
    } else {
      w->close();
    }
  }

  QString word_;
  QTimer timer_;
};

class CommandButtons : public SimCloudShellTest {
 protected:
  void SetUp() override {
    SimCloudShellTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    adminEntry()->setText("1234");
    const json release = {{"version", "2.1.0"}, {"channel", "stable-eth"}, {"boards", {kBoard}},
                          {"app_bytes", 4000},  {"fs_bytes", 2000},        {"default", true}};
    const json fleet = {{"controllers",
                         {{{"ip", "127.0.0.11"},
                           {"name", "Vault Door"},
                           {"chip", "chip-127.0.0.11"},  // as announce() makes it
                           {"fw", "2.0.3-special"},
                           {"board", kBoard},
                           {"admin_code", "1234"}}}},
                        {"cloud", {{"ip", "127.0.0.2"}, {"port", 8080}, {"releases", {release}}}},
                        {"udp", {{"enabled", false}}}};
    ASSERT_TRUE(sim.start(fleet)) << sim.stderrText();
    announce("Vault Door", "127.0.0.11", "Vault", "2.0.3-special", kBoard);
    door = agent->listDevices().at(0);
  }

  // What one click did: the dialogs it asked (and their answers' effects), the file choosers it
  // opened, the windows it left open and the controller paths it asked, in order.
  std::vector<std::string> click(QPushButton* b, const QString& word = {}) {
    const std::size_t before = sim.record().size();
    fileChooserCalls.clear();
    std::vector<std::string> out;
    {
      DialogNotes notes(word);
      QTest::mouseClick(b, Qt::LeftButton);
      ui->runner().waitForWorkers();
      settle();
      out = notes.seen;
    }
    for (const auto& call : fileChooserCalls) out.push_back("chooser|" + call);
    for (const char* name : {kContactWindowName, kNetworkCheckWindowName, kHistoryWindowName,
                             kInfoDialogName, "errorDialog"}) {
      for (auto* w : visibleDialogs(name)) {
        std::string shown = std::string(name) + "|" + w->windowTitle().toStdString();
        if (auto* text = w->findChild<QPlainTextEdit*>("errorText"))
          shown += "|" + text->toPlainText().toStdString();
        out.push_back(shown);
        w->close();
      }
    }
    const auto record = sim.record();
    for (std::size_t i = before; i < record.size(); ++i) {
      const std::string path = record[i].value("path", "");
      if (path != "/api/state") out.push_back("sent|" + path);
    }
    settle();
    return out;
  }

  QWidget* expandedCard() {
    ui->deviceList().setExpanded(door.id, true);
    ui->deviceList().refresh();
    return cards().at(0);
  }

  Device door;
};

using Seen = std::vector<std::string>;

// The manifest's answer that every update asks first, then the version dialog, which names the
// command it chooses for.
Seen versionDialogFor(const std::string& what) {
  return {"cloudVersionDialog|Select Cloud Version|Choose firmware version/channel for " + what +
              "./WiFi/ETH variant is auto-selected per board./",
          "sent|/api/firmware/manifest"};
}

struct ResetWords {
  const char* question;
  const char* word;
  const char* action;
  const char* path;
  const char* sent;  // the closing message's title
};
constexpr ResetWords kKeepNetwork{
    "Confirm Keep-Network Reset|Reset Vault Door while preserving network settings?", "KEEP_NET",
    "reset Vault Door while keeping its network settings", "/api/factory_reset_keep_network",
    "Keep-Network Reset Sent"};
constexpr ResetWords kFactory{
    "Confirm Neuralyze|Full factory reset Vault Door? A config backup is required first.",
    "NEURALYZE", "factory reset Vault Door", "/api/device/neuralyze", "Neuralyze Sent"};

// A guarded reset's two questions, its safety backup and then its own request.
Seen resetSeen(const ResetWords& r) {
  return {std::string("confirmDialog|") + r.question,
          std::string("finalConfirmDialog|Final Confirmation|Type ") + r.word +
              " (case, spaces, - and _ do not matter) to " + r.action + "./",
          "infoDialog|" + std::string(r.sent),
          "sent|/api/config",
          "sent|/api/events/export",
          "sent|/api/events/persistent/export",
          "sent|/api/events",
          std::string("sent|") + r.path};
}

TEST_F(CommandButtons, EachCardButtonStartsItsOwnCommand) {
  struct Case {
    const char* label;
    const char* word;  // typed into a guarded reset's final confirmation
    Seen seen;
  };
  const std::vector<Case> cases = {
      {"Update", "", versionDialogFor("update Vault Door")},
      {"Install Local Firmware", "", {"chooser||Firmware Bundle or Binary|zip,bin,"}},
      {"Push Config JSON", "", {"chooser||Config JSON|json,"}},
      {"Backups…", "", {"historyWindow|Backups of Vault Door"}},
      {"Backup Config",
       "",
       {"infoDialog|Backup Complete", "sent|/api/config", "sent|/api/events/export",
        "sent|/api/events/persistent/export", "sent|/api/events"}},
      {"Return to Standard Firmware",
       "",
       {"confirmDialog|Return to Standard Firmware|This will install standard firmware from the "
        "default channel for Vault Door. Continue?"}},
      // Last: the reset restarts the controller.
      {"Reset (Keep Network)", "KEEP_NET", resetSeen(kKeepNetwork)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    QPushButton* b = button(c.label, expandedCard());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(click(b, c.word), c.seen);
  }
}

// On a controller of its own, as the other reset restarts it.
TEST_F(CommandButtons, TheFullResetButtonSendsTheFullReset) {
  QPushButton* b = button("Neuralyze (Full Reset)", expandedCard());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(click(b, "NEURALYZE"), resetSeen(kFactory));
}

TEST_F(CommandButtons, EachControlCardCommandButtonStartsItsOwnCommand) {
  ui->deviceList().setSelected(door.id, true);
  struct Case {
    const char* label;
    Seen seen;
  };
  const std::vector<Case> cases = {
      {"Update All", versionDialogFor("update all")},
      {"Backup All",
       {"confirmDialog|Confirm Backup All|Create config backups for all discovered "
        "devices?"}},
      {"Update Selected (1)", versionDialogFor("update selected")},
      {"Backup Selected (1)",
       {"confirmDialog|Confirm Backup Selected|Create config backups for selected devices?"}},
      {"Network Check", {"networkCheckWindow|Network Check"}},
      {"Contact Support", {"contactWindow|Contact Support"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    QPushButton* b = button(c.label);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(click(b), c.seen);
  }
}

}  // namespace
}  // namespace halvo::test
