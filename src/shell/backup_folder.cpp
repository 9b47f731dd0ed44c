#include <QLineEdit>

#include "common/app_config.h"
#include "common/files.h"
#include "common/text.h"
#include "shell/ui.h"

namespace halvo {

void UI::showBackupRoot(const std::string& root) {
  // The entry shows the path's end, where the folders that tell it apart are, and the whole
  // path in its tooltip.
  backupDirEntry->setText(QString::fromStdString(root));
}

std::string UI::ensureBackupRoot() {
  std::string root;
  bool adopted = false;
  runOnUi([&] {
    root = trim(backupRoot);
    if (!root.empty()) return;
    root = defaultBackupRoot();
    backupRoot = root;
    showBackupRoot(root);
    adopted = true;
  });
  if (adopted) persistAppConfig();
  return root;
}

void UI::persistAppConfig() {
  std::string root;
  runOnUi([&] { root = backupRoot; });
  const auto stored = loadAppConfig();
  saveAppConfig(AppConfig{trim(root), trim(stored.cloudManifestURL)});
}

void UI::chooseBackupFolder() {
  auto chosen = options.chooseFolder(win, "Select backup folder");
  if (!chosen) {
    if (chosen.failure().kind == ErrorKind::Cancelled) return;
    showError(Error{chosen.error()});
    return;
  }
  if (isBlank(*chosen)) return;
  backupRoot = *chosen;
  showBackupRoot(*chosen);
  persistAppConfig();
  setStatus("Backup folder set to " + *chosen);
}

void UI::openBackupFolder() {
  const auto root = ensureBackupRoot();
  if (auto made = makeFolders(root, 0755); !made) {
    showError(made);
    return;
  }
  if (auto opened = options.openFolder(root); !opened) {
    showError(opened);
    return;
  }
  setStatus("Opened backup folder: " + root);
}

void UI::openExternalURL(const std::string& text) {
  const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  if (!url.isValid()) {
    setStatus("Invalid URL: " + text);
    return;
  }
  if (auto opened = options.openURL(url); !opened) setStatus("Open link failed: " + opened.error());
}

}  // namespace halvo
