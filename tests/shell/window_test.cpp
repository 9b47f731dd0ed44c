#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QImage>
#include <QLineEdit>
#include <QProgressBar>
#include <QRadioButton>
#include <QSplitter>
#include <QStyleOptionButton>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "common/app_config.h"
#include "shell/contact_dialog.h"
#include "shell/widgets.h"
#include "shell_fixture.h"
#include "testkit/wait.h"

namespace halvo::test {
namespace {

namespace fs = std::filesystem;

using Window = ShellTest;

TEST_F(Window, OpensWithItsTitleSizeDividerAndEveryControl) {
  EXPECT_EQ(ui->window()->windowTitle(), "Halvo Controller Manager");
  EXPECT_EQ(ui->window()->size(), QSize(1240, 800));
  EXPECT_FALSE(QApplication::windowIcon().isNull());
  EXPECT_EQ(QApplication::windowIcon().pixmap(64, 64).size(), QSize(64, 64));
  // The offscreen platform's appearance is light; the fixed colours hold all the same.
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor(11, 15, 20));
  EXPECT_EQ(QApplication::palette().color(QPalette::Base), QColor(16, 24, 35));
  EXPECT_EQ(QApplication::style()->pixelMetric(QStyle::PM_SmallIconSize),
            static_cast<int>(std::lround(16 * 0.92)));

  ui->window()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(ui->window()));
  auto* split = ui->window()->findChild<QSplitter*>("mainSplit");
  ASSERT_NE(split, nullptr);
  const auto sizes = split->sizes();
  const double share = static_cast<double>(sizes[0]) / (sizes[0] + sizes[1]);
  EXPECT_NEAR(share, 0.33, 0.01);

  EXPECT_TRUE(progressBox()->isHidden());
  EXPECT_EQ(statusText(), "Ready.");
  EXPECT_EQ(progressLabel()->text(), "No active update.");
  EXPECT_EQ(adminEntry()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(adminEntry()->placeholderText(), "Device admin code");
  // The version field only shows what the version list last chose: typing changes nothing.
  QLabel* fieldLabel = nullptr;
  for (auto* form : ui->window()->findChildren<QFormLayout*>())
    if (auto* l = qobject_cast<QLabel*>(form->labelForField(overrideEntry()))) fieldLabel = l;
  ASSERT_NE(fieldLabel, nullptr);
  EXPECT_EQ(fieldLabel->text(), "Last Chosen Version");
  EXPECT_EQ(overrideEntry()->placeholderText(), "Chosen in an update's version list");
  overrideEntry()->setFocus();
  QTest::keyClicks(overrideEntry(), "beta-eth");
  EXPECT_EQ(overrideEntry()->text(), "");
  EXPECT_EQ(searchEntry()->placeholderText(),
            "Search devices by room, name, hostname, board, firmware, IP...");
  EXPECT_EQ(includeSpecialBox()->text(), "Include special builds in OTA updates");
  EXPECT_FALSE(includeSpecialBox()->isChecked());
  EXPECT_FALSE(backupEntry()->isEnabled());
  EXPECT_EQ(roomFilter()->options(), QStringList{"All Rooms"});
  EXPECT_EQ(roomFilter()->selected(), "All Rooms");
  EXPECT_EQ(ui->deviceList().filter().room, "All Rooms");

  for (const char* text : {"Choose", "Open Backup Folder", "Update All", "Backup All",
                           "Contact Support", "Get Help", "Get More Controllers"}) {
    auto* b = button(text);
    ASSERT_NE(b, nullptr) << text;
    EXPECT_FALSE(b->icon().isNull()) << text;
  }
  QStringList labels;
  for (auto* l : ui->window()->findChildren<QLabel*>()) labels << l->text();
  for (const char* text :
       {"Halvo Controller Manager",
        "Discover, update, and reset Halvo Prop Controllers in one place.", "Backup Folder",
        "Automatic pre-action backups are created before updates, config pushes, "
        "and resets.",
        "Device discovery refreshes automatically every few seconds.", "Update Progress",
        "Discovered Controllers", "Room Filter:",
        "The controllers found on this computer's networks. Updates are downloaded here first, "
        "then sent to each controller, so you can follow every step and see each result."}) {
    EXPECT_TRUE(labels.contains(text)) << text;
  }
}

TEST_F(Window, BackupFolderEntryShowsTheStoredOrDefaultRoot) {
  const auto settings = fs::path(*appConfigPath());
  EXPECT_EQ(backupEntry()->text().toStdString(), defaultBackupRoot());
  EXPECT_FALSE(fs::exists(settings));  // nothing is written at start-up

  std::ofstream(settings) << R"({"backup_root":"  /tmp/x  "})";
  makeUI();
  EXPECT_EQ(backupEntry()->text(), "/tmp/x");
  EXPECT_EQ(ui->controlCard().backupRoot(), "/tmp/x");

  std::ofstream(settings) << R"({"backup_root":" \t "})";
  makeUI();
  EXPECT_EQ(ui->controlCard().backupRoot(), defaultBackupRoot());
  fs::remove(settings);
}

TEST_F(Window, SearchEntryAndClearButtonSetTheTerm) {
  announce("Vault Door", "10.0.0.5", "Vault");
  announce("Lab Bench", "10.0.0.6", "Lab");
  QTest::keyClicks(searchEntry(), "  Vault ");
  EXPECT_EQ(ui->deviceList().filter().term, "vault");
  EXPECT_EQ(cardTitles(), std::vector<std::string>{"Vault Door  (10.0.0.5)"});

  auto* clear = ui->window()->findChild<QPushButton*>("clearSearch");
  ASSERT_NE(clear, nullptr);
  EXPECT_FALSE(clear->icon().isNull());
  clear->click();
  settle();
  EXPECT_EQ(searchEntry()->text(), "");
  EXPECT_EQ(ui->deviceList().filter().term, "");
  EXPECT_EQ(cards().size(), 2u);
}

TEST_F(Window, DeselectingTheRoomFallsBackToAllRooms) {
  announce("Vault Door", "10.0.0.5", "Vault");
  announce("Lab Bench", "10.0.0.6", "Lab");
  ui->deviceList().refresh();
  auto radio = [this](const QString& text) -> QAbstractButton* {
    for (auto* b : roomFilter()->buttons()) {
      if (b->text() == text) return b;
    }
    return nullptr;
  };
  ASSERT_NE(radio("Vault"), nullptr);
  radio("Vault")->click();
  EXPECT_EQ(ui->deviceList().filter().room, "Vault");
  EXPECT_EQ(cards().size(), 1u);

  radio("Vault")->click();  // the group lets the operator deselect
  EXPECT_EQ(ui->deviceList().filter().room, "All Rooms");
  EXPECT_EQ(roomFilter()->selected(), "All Rooms");
  EXPECT_TRUE(radio("All Rooms")->isChecked());
  EXPECT_FALSE(radio("Vault")->isChecked());
  EXPECT_EQ(cards().size(), 2u);
}

TEST_F(Window, LinkButtonsOpenTheHelpAndStorePages) {
  button("Get Help")->click();
  button("Get More Controllers")->click();
  ASSERT_EQ(openedURLs.size(), 2u);
  EXPECT_EQ(openedURLs[0], helpPageURL());
  EXPECT_EQ(openedURLs[1], storePageURL());
  EXPECT_EQ(openedURLs[0].rfind("https://", 0), 0u);
  EXPECT_NE(openedURLs[0].find("/propcontroller/#resources"), std::string::npos);
  EXPECT_NE(openedURLs[1].find("/pages/escape-room"), std::string::npos);
  EXPECT_EQ(statusText(), "Ready.");
}

// Enter and the keypad's Enter press the focused button, as Space does.
TEST_F(Window, EnterPressesTheFocusedButton) {
  showAt(QSize(1240, 800));
  ui->window()->activateWindow();
  const struct {
    const char* button;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
  } cases[] = {{"Get Help", Qt::Key_Return, Qt::NoModifier},
               {"Get More Controllers", Qt::Key_Enter, Qt::KeypadModifier}};
  for (const auto& c : cases) {
    auto* b = button(c.button);
    b->setFocus();
    ASSERT_TRUE(b->hasFocus()) << c.button;
    QTest::keyClick(b, c.key, c.modifiers);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !b->isDown(); }, 2000));
    settle();
  }
  EXPECT_EQ(openedURLs, (std::vector<std::string>{helpPageURL(), storePageURL()}));
}

// Every Tab stop is a control that draws its focus; the list's scroll area is none.
TEST_F(Window, EveryTabStopIsAControl) {
  announce("Vault Door", "10.0.0.5", "Vault");
  showAt(QSize(1240, 800));
  ui->window()->activateWindow();
  ui->deviceList().refresh();
  settle();
  expectEveryTabStopIsAControl();
}

TEST_F(Window, TickBoxesAndRadioButtonsStandOutFromTheWindow) {
  showAt(QSize(1240, 800));
  expectTickBoxesStandOut();
}

TEST_F(Window, CommandButtonsReachTheirCommands) {
  // Each of these commands writes the status line; "Ready." must not survive a press.
  for (const char* text : {"Update All", "Backup All"}) {
    ui->setStatus("Ready.");
    DialogAnswerer yes("confirmDialog", QMessageBox::Yes);
    button(text)->click();
    EXPECT_NE(statusText(), "Ready.") << text;
  }
  button("Contact Support")->click();
  EXPECT_EQ(visibleDialogs(kContactWindowName).size(), 1u);
  button("Choose")->click();
  EXPECT_EQ(chooserTitles, std::vector<std::string>{"Select backup folder"});
}

TEST_F(Window, ListRefreshRunsOnATimerOnTheUiThread) {
  ui->deviceList().refresh();
  EXPECT_EQ(cardTitles(), std::vector<std::string>{"No devices yet"});
  startListRefresh(*ui, std::chrono::milliseconds(20));
  // An announcement heard on another thread shows up without anyone calling refresh.
  std::thread([this] { announce("Late Prop", "10.0.0.9", "Lab"); }).join();
  EXPECT_TRUE(QTest::qWaitFor(
      [this] { return cards().size() == 1 && cardTitles()[0] != "No devices yet"; }, 5000));
  EXPECT_EQ(cardTitles(), std::vector<std::string>{"Late Prop  (10.0.0.9)"});
}

TEST_F(Window, AdminCodeIsReadTrimmed) {
  adminEntry()->setText("  4321 \t");
  EXPECT_EQ(ui->adminCode(), "4321");
}

}  // namespace
}  // namespace halvo::test
