#include <QCheckBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QRadioButton>
#include <QSplitter>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <fstream>

#include "common/app_config.h"
#include "shell/contact_dialog.h"
#include "shell/widgets.h"
#include "shell_fixture.h"
#include "support/wait.h"

namespace halvo::test {
namespace {

namespace fs = std::filesystem;

using Window = ShellTest;

TEST_F(Window, OpensWithItsTitleSizeDividerAndEveryControl) {
  EXPECT_EQ(ui->win->windowTitle(), "Halvo Controller Manager");
  EXPECT_EQ(ui->win->size(), QSize(1240, 800));
  EXPECT_FALSE(QApplication::windowIcon().isNull());
  EXPECT_EQ(QApplication::windowIcon().pixmap(64, 64).size(), QSize(64, 64));
  // The offscreen platform's appearance is light; the fixed colours hold all the same.
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor(11, 15, 20));
  EXPECT_EQ(QApplication::palette().color(QPalette::Base), QColor(16, 24, 35));
  EXPECT_EQ(QApplication::style()->pixelMetric(QStyle::PM_SmallIconSize),
            static_cast<int>(std::lround(16 * 0.92)));

  ui->win->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(ui->win));
  auto* split = ui->win->findChild<QSplitter*>("mainSplit");
  ASSERT_NE(split, nullptr);
  const auto sizes = split->sizes();
  const double share = static_cast<double>(sizes[0]) / (sizes[0] + sizes[1]);
  EXPECT_NEAR(share, 0.33, 0.01);

  EXPECT_TRUE(ui->progressBox->isHidden());
  EXPECT_EQ(statusText(), "Ready.");
  EXPECT_EQ(ui->progressLabel->text(), "No active update.");
  EXPECT_EQ(ui->adminEntry->echoMode(), QLineEdit::Password);
  EXPECT_EQ(ui->adminEntry->placeholderText(), "Device admin code");
  EXPECT_EQ(ui->override->placeholderText(), "Branch / override token (optional)");
  EXPECT_EQ(ui->searchEntry->placeholderText(),
            "Search devices by room, name, hostname, board, firmware, IP...");
  EXPECT_EQ(ui->includeSpecial->text(), "Include special builds in OTA updates");
  EXPECT_FALSE(ui->includeSpecial->isChecked());
  EXPECT_FALSE(ui->backupDirEntry->isEnabled());
  EXPECT_EQ(ui->roomFilter->options(), QStringList{"All Rooms"});
  EXPECT_EQ(ui->roomFilter->selected(), "All Rooms");
  EXPECT_EQ(ui->selectedRoom, "All Rooms");

  for (const char* text : {"Choose", "Open Backup Folder", "Update All", "Backup All",
                           "Contact Support", "Get Help", "Get More Controllers"}) {
    auto* b = button(text);
    ASSERT_NE(b, nullptr) << text;
    EXPECT_FALSE(b->icon().isNull()) << text;
  }
  QStringList labels;
  for (auto* l : ui->win->findChildren<QLabel*>()) labels << l->text();
  for (const char* text :
       {"Halvo Controller Manager",
        "Discover, update, and reset Halvo Prop Controllers in one place.", "Backup Folder",
        "Automatic pre-action backups are created before updates, config pushes, "
        "and resets.",
        "Device discovery refreshes automatically every few seconds.", "Update Progress",
        "Discovered Controllers", "Room Filter:",
        "Cloud updates use host-managed download/upload (like the firmware UI) so progress and "
        "verification are visible."}) {
    EXPECT_TRUE(labels.contains(text)) << text;
  }
}

TEST_F(Window, BackupFolderEntryShowsTheStoredOrDefaultRoot) {
  const auto settings = fs::path(*appConfigPath());
  EXPECT_EQ(ui->backupDirEntry->text().toStdString(), defaultBackupRoot());
  EXPECT_FALSE(fs::exists(settings));  // nothing is written at start-up

  std::ofstream(settings) << R"({"backup_root":"  /tmp/x  "})";
  makeUI();
  EXPECT_EQ(ui->backupDirEntry->text(), "/tmp/x");
  EXPECT_EQ(ui->backupRoot, "/tmp/x");

  std::ofstream(settings) << R"({"backup_root":" \t "})";
  makeUI();
  EXPECT_EQ(ui->backupRoot, defaultBackupRoot());
  fs::remove(settings);
}

TEST_F(Window, SearchEntryAndClearButtonSetTheTerm) {
  announce("Vault Door", "10.0.0.5", "Vault");
  announce("Lab Bench", "10.0.0.6", "Lab");
  QTest::keyClicks(ui->searchEntry, "  Vault ");
  EXPECT_EQ(ui->searchTerm, "vault");
  EXPECT_EQ(cardTitles(), std::vector<std::string>{"Vault Door  (10.0.0.5)"});

  auto* clear = ui->win->findChild<QPushButton*>("clearSearch");
  ASSERT_NE(clear, nullptr);
  EXPECT_FALSE(clear->icon().isNull());
  clear->click();
  settle();
  EXPECT_EQ(ui->searchEntry->text(), "");
  EXPECT_EQ(ui->searchTerm, "");
  EXPECT_EQ(cards().size(), 2u);
}

TEST_F(Window, DeselectingTheRoomFallsBackToAllRooms) {
  announce("Vault Door", "10.0.0.5", "Vault");
  announce("Lab Bench", "10.0.0.6", "Lab");
  ui->refreshDevices();
  auto radio = [this](const QString& text) -> QAbstractButton* {
    for (auto* b : ui->roomFilter->buttons()) {
      if (b->text() == text) return b;
    }
    return nullptr;
  };
  ASSERT_NE(radio("Vault"), nullptr);
  radio("Vault")->click();
  EXPECT_EQ(ui->selectedRoom, "Vault");
  EXPECT_EQ(cards().size(), 1u);

  radio("Vault")->click();  // the group lets the operator deselect
  EXPECT_EQ(ui->selectedRoom, "All Rooms");
  EXPECT_EQ(ui->roomFilter->selected(), "All Rooms");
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
  ui->refreshDevices();
  EXPECT_EQ(cardTitles(), std::vector<std::string>{"No devices yet"});
  startListRefresh(*ui, std::chrono::milliseconds(20));
  // An announcement heard on another thread shows up without anyone calling refresh.
  std::thread([this] { announce("Late Prop", "10.0.0.9", "Lab"); }).join();
  EXPECT_TRUE(QTest::qWaitFor(
      [this] { return cards().size() == 1 && cardTitles()[0] != "No devices yet"; }, 5000));
  EXPECT_EQ(cardTitles(), std::vector<std::string>{"Late Prop  (10.0.0.9)"});
}

TEST_F(Window, AdminCodeIsReadTrimmedFromAnyThread) {
  ui->adminEntry->setText("  4321 \t");
  EXPECT_EQ(ui->currentAdminForDevice(Device{}), "4321");
  std::string fromWorker;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    fromWorker = ui->currentAdminForDevice(Device{});
    done = true;
  });
  EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 5000));
  worker.join();
  EXPECT_EQ(fromWorker, "4321");
}

}  // namespace
}  // namespace halvo::test
