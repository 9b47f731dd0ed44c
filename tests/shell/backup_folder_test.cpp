/*
 * Drives the backup folder part of the window's control card and checks what the user sees against
 * what lands in the settings file. A test sets the answer that a chooser or opener will give, such
 * as folderAnswer, runs the action, and then reads the status line, the path entry, the recorded
 * calls and the file's text. Answers stay set until replaced, so a later action may reuse an
 * earlier one. Settings are read when a window is built, which is why tests that start from a
 * prepared file write it first and then call makeUI.
 */
#include <sys/stat.h>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/app_config.h"
#include "shell/widgets.h"
#include "shell_fixture.h"
#include "testkit/editor_files.h"

namespace halvo::test {
namespace {

namespace fs = std::filesystem;

// Adds to the shell fixture the path of the settings file and readers for its text and for the
// error dialog. The path comes from appConfigPath, so it follows the environment in force when
// SetUp runs.
class BackupFolder : public ShellTest {
 protected:
  void SetUp() override {
    settings = fs::path(*appConfigPath());
    // Removed before the base SetUp, so that a window built there does not start from the settings
    // of an earlier test. fs::remove throws on a directory that is not empty, so a test that puts
    // a folder here has to leave it empty.
    fs::remove(settings);
    ShellTest::SetUp();
  }
  std::string settingsText() const {
    std::ifstream in(settings);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // An empty string means that no error dialog is visible. With several open the last one listed
  // is read, so tests close a dialog before they provoke the next.
  std::string errorShown() const {
    auto dialogs = visibleDialogs("errorDialog");
    if (dialogs.empty()) return "";
    return dialogs.back()->findChild<QPlainTextEdit*>()->toPlainText().toStdString();
  }

  fs::path settings;
};

TEST_F(BackupFolder, ChoosingAFolderSavesItKeepingTheStoredManifestURL) {
  folderAnswer = std::string("/Volumes/Backup");
  ui->controlCard().chooseBackupFolder();
  EXPECT_EQ(settingsText(), "{\n  \"backup_root\": \"/Volumes/Backup\"\n}");
  EXPECT_EQ(statusText(), "Backup folder set to /Volumes/Backup");
  EXPECT_EQ(backupEntry()->text(), "/Volumes/Backup");
  EXPECT_EQ(chooserTitles, std::vector<std::string>{"Select backup folder"});

  // The stored address has blanks around it on purpose: the save keeps the address but writes it
  // trimmed.
  std::ofstream(settings) << R"({"cloud_manifest_url":"  https://m.example/api  "})";
  folderAnswer = std::string("/srv/b");
  ui->controlCard().chooseBackupFolder();
  EXPECT_EQ(
      settingsText(),
      "{\n  \"backup_root\": \"/srv/b\",\n  \"cloud_manifest_url\": \"https://m.example/api\"\n}");

  // The other settings, known or not, stay.
  std::ofstream(settings) << R"({"extra_addresses":["10.9.0.0/24"],"future":1})";
  folderAnswer = std::string("/srv/c");
  ui->controlCard().chooseBackupFolder();
  EXPECT_EQ(
      settingsText(),
      "{\n  \"backup_root\": \"/srv/c\",\n  \"extra_addresses\": [\n    \"10.9.0.0/24\"\n  ],\n"
      "  \"future\": 1\n}");
}

// Settings files as editors leave them: "Choose" never replaces one it cannot read, and says
// why; the root holds for this run.
TEST_F(BackupFolder, ChooseLeavesASettingsFileItCannotReadByteForByte) {
  const std::string hand =
      "{\n  \"cloud_manifest_url\": \"https://m.example/api\",\n"
      "  \"extra_addresses\": [\"10.9.0.0/24\"],\n  \"future\": 1\n}\n";
  struct Case {
    std::string text, encoding, newline, reason;
  };
  const Case cases[] = {
      {hand, "utf-16", "\\r\\n", "the file is UTF-16; save it as UTF-8"},
      {"{\n  \"cloud_manifest_url\": \"https://m.example/api\",\n}\n", "utf-8", "\\r\\n",
       "a trailing comma at line 3, column 1"},
      {"// the venue's\n" + hand, "utf-8", "\\n",
       "a comment at line 1, column 1; JSON has no comments"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(test::writeAsPythonDoes(settings.string(), c.text, c.encoding, c.newline));
    const std::string before = settingsText();
    folderAnswer = std::string("/srv/b");
    // The button itself is clicked here, so its connection to the card is tested along with the
    // save.
    QTest::mouseClick(button("Choose"), Qt::LeftButton);
    EXPECT_EQ(settingsText(), before) << c.reason;
    EXPECT_EQ(statusText(), "Backup folder /srv/b is used for this run only; settings not saved: " +
                                settings.string() + " cannot be read (" + c.reason +
                                "); left as it is");
    // The chosen root takes effect although the save failed: the card keeps it in memory for this
    // run.
    EXPECT_EQ(ui->controlCard().backupRoot(), "/srv/b");
  }

  // A folder at the settings path must be refused too. folderAnswer still holds /srv/b from the
  // loop.
  fs::remove(settings);
  fs::create_directory(settings);
  QTest::mouseClick(button("Choose"), Qt::LeftButton);
  EXPECT_EQ(statusText(), "Backup folder /srv/b is used for this run only; settings not saved: " +
                              settings.string() + " is a folder, not a file; left as it is");
  EXPECT_TRUE(fs::is_empty(settings));
  fs::remove(settings);
}

TEST_F(BackupFolder, AKeyOfTheWrongTypeIsLeftOutWithANoteAtStartAndAfterChoose) {
  std::ofstream(settings) << R"({"backup_root": "halvo-backups", "cloud_manifest_url": 7})";
  // A new window is needed for the prepared file to be read. Its notes are joined with "; " in one
  // status line, the root's before the address's.
  makeUI();
  EXPECT_EQ(
      statusText(),
      "settings: backup_root: \"halvo-backups\" is a relative path, which would depend on the "
      "folder the program was started in; left out; "
      "settings: cloud_manifest_url: a number, not a text; left out");
  EXPECT_EQ(backupEntry()->text().toStdString(), defaultBackupRoot());

  folderAnswer = std::string("/srv/b");
  QTest::mouseClick(button("Choose"), Qt::LeftButton);
  // The save replaces the unusable root, so its note disappears. The 7 is not the program's to
  // correct: it stays in the file and is noted again.
  EXPECT_EQ(settingsText(), "{\n  \"backup_root\": \"/srv/b\",\n  \"cloud_manifest_url\": 7\n}");
  EXPECT_EQ(statusText(),
            "Backup folder set to /srv/b; settings: cloud_manifest_url: a number, not a text; "
            "left out");

  std::ofstream(settings) << R"({"backup_root": "~/halvo-backups", "cloud_manifest_url": 7})";
  makeUI();
  EXPECT_EQ(backupEntry()->text().toStdString(),
            std::string(std::getenv("HOME")) + "/halvo-backups");

  // Readable JSON in the wrong encoding: the stored root must not be used, so the entry shows the
  // default.
  ASSERT_TRUE(test::writeAsPythonDoes(settings.string(), R"({"backup_root": "/srv/b"})", "utf-16"));
  makeUI();
  EXPECT_EQ(statusText(),
            "settings: " + settings.string() +
                " cannot be read (the file is UTF-16; save it as UTF-8); its settings "
                "are not used");
  EXPECT_EQ(backupEntry()->text().toStdString(), defaultBackupRoot());
}

TEST_F(BackupFolder, CancelledBlankOrFailedChoices) {
  const std::string before = ui->controlCard().backupRoot();
  // Two different texts with the same kind must both pass silently. The blank answer after them is
  // no error either, and no choice: root, status line and settings file stay as they were.
  for (const char* error : {"folder selection cancelled", "closed"}) {
    folderAnswer = Error{error, ErrorKind::Cancelled};
    ui->controlCard().chooseBackupFolder();
  }
  folderAnswer = std::string("  ");
  ui->controlCard().chooseBackupFolder();
  EXPECT_EQ(ui->controlCard().backupRoot(), before);
  EXPECT_EQ(statusText(), "Ready.");
  EXPECT_TRUE(visibleDialogs("errorDialog").empty());
  EXPECT_FALSE(fs::exists(settings));

  // Only the kind tells a cancel apart, not words in the text.
  for (const char* error : {"portal not available", "portal cancelled the request"}) {
    folderAnswer = Error{error, ErrorKind::Other};
    ui->controlCard().chooseBackupFolder();
    EXPECT_EQ(errorShown(), error);
    EXPECT_EQ(ui->controlCard().backupRoot(), before);
    // Closed before the next round, which would otherwise find two dialogs.
    for (auto* d : visibleDialogs("errorDialog")) d->close();
  }
}

TEST_F(BackupFolder, OpeningCreatesTheFolderFirst) {
  // Neither "fresh" nor "backups" is made by the test, so opening has to create the parent as
  // well.
  const auto root = fs::path(std::getenv("HOME")) / "fresh" / "backups";
  folderAnswer = root.string();
  ui->controlCard().chooseBackupFolder();
  ui->controlCard().openBackupFolder();
  ASSERT_TRUE(fs::is_directory(root));
  struct stat st {};
  ::stat(root.c_str(), &st);
  // Unlike the settings folder with its 0700, the backup folder can be read by others.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(openedFolders, std::vector<std::string>{root.string()});
  EXPECT_EQ(statusText(), "Opened backup folder: " + root.string());
}

TEST_F(BackupFolder, BlankRootAdoptsTheDefaultAndSavesIt) {
  // Both the card's root and the visible entry are blanked, which leaves the default as the one
  // source for a folder.
  ui->controlCard().setBackupRoot(" \t ");
  backupEntry()->setText("");
  ui->controlCard().openBackupFolder();
  EXPECT_EQ(ui->controlCard().backupRoot(), defaultBackupRoot());
  EXPECT_EQ(backupEntry()->text().toStdString(), defaultBackupRoot());
  // The default is stored as well, so a later start finds it as the saved root.
  EXPECT_EQ(loadAppConfig().backupRoot, defaultBackupRoot());
  EXPECT_EQ(openedFolders, std::vector<std::string>{defaultBackupRoot()});
  EXPECT_TRUE(fs::is_directory(defaultBackupRoot()));
}

TEST_F(BackupFolder, FailuresToCreateOrOpenShowAnError) {
  const auto file = fs::path(std::getenv("HOME")) / "a-file";
  std::ofstream(file) << "x";
  // The parent of "sub" is a plain file, so creating the folder fails. The opener must then not be
  // called, and the status line stays at Ready.
  ui->controlCard().setBackupRoot((file / "sub").string());
  ui->controlCard().openBackupFolder();
  EXPECT_EQ(errorShown(), "mkdir " + (file / "sub").string() + ": not a directory");
  EXPECT_TRUE(openedFolders.empty());
  EXPECT_EQ(statusText(), "Ready.");
  // The first dialog has to be gone before the second failure, so that errorShown reads the new
  // text.
  button("Close", visibleDialogs("errorDialog").at(0))->click();
  settle();

  // This root can be created, so the failure that follows comes from the opener alone.
  ui->controlCard().setBackupRoot((fs::path(std::getenv("HOME")) / "ok").string());
  folderOpenAnswer =
      Error{"exec: \"xdg-open\": executable file not found in $PATH", ErrorKind::Other};
  ui->controlCard().openBackupFolder();
  EXPECT_EQ(errorShown(), "exec: \"xdg-open\": executable file not found in $PATH");
  EXPECT_EQ(statusText(), "Ready.");
}

TEST_F(BackupFolder, ALongPathShowsItsEndAndWholeInTheTooltip) {
  // The end of the path looks like an HTML tag. Qt tooltips may treat text as rich text, so the
  // check makes sure that <b> appears as written and not as bold.
  const std::string path =
      "/srv/venue-storage/escape-rooms/downtown-branch/controller-maintenance/2026/Backups <b>";
  folderAnswer = path;
  ui->controlCard().chooseBackupFolder();
  // How much is cut depends on the width of the entry, so the window is shown at a fixed size
  // first.
  showAt(QSize(1024, 680));
  auto* entry = qobject_cast<PathEntry*>(backupEntry());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->text().toStdString(), path);
  EXPECT_EQ(shownToolTip(entry).toStdString(), path);
  const QString shown = entry->shownText();
  // 0x2026 is the ellipsis. It replaces the start of the path, and what follows it must be an
  // exact tail of the full path, since the last folders tell backups apart.
  EXPECT_TRUE(shown.startsWith(QChar(0x2026))) << shown.toStdString();
  EXPECT_TRUE(QString::fromStdString(path).endsWith(shown.mid(1))) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith("2026/Backups <b>")) << shown.toStdString();

  folderAnswer = std::string("/srv/b");
  ui->controlCard().chooseBackupFolder();
  // A path that fits is shown whole, without an ellipsis.
  EXPECT_EQ(entry->shownText(), "/srv/b");
  EXPECT_EQ(shownToolTip(entry), "/srv/b");
}

TEST_F(BackupFolder, ExternalLinksReportBadAddressesAndOpenerFailures) {
  ui->controlCard().openExternalURL("https://www.halvo.example/propcontroller/#resources");
  EXPECT_EQ(openedURLs.size(), 1u);
  EXPECT_EQ(statusText(), "Ready.");

  // The bracket of the IPv6 host is never closed, so the address is rejected before the opener is
  // called and the count stays at 1.
  ui->controlCard().openExternalURL("http://[::1");
  EXPECT_EQ(statusText(), "Invalid URL: http://[::1");
  EXPECT_EQ(openedURLs.size(), 1u);

  urlAnswer = Error{"no application could open it", ErrorKind::Other};
  ui->controlCard().openExternalURL("https://shop.halvo.example/pages/escape-room");
  EXPECT_EQ(statusText(), "Open link failed: no application could open it");
}

}  // namespace
}  // namespace halvo::test
