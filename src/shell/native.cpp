#include <QDesktopServices>
#include <QFileDialog>
#include <QProcess>
#include <QStandardPaths>

#include "shell/ui_options.h"

namespace halvo {

Result<std::string> nativeFolderChooser(QWidget* parent, const std::string& title) {
  const QString dir = QFileDialog::getExistingDirectory(parent, QString::fromStdString(title));
  if (dir.isEmpty()) return Error{"folder selection cancelled", ErrorKind::Cancelled};
  return dir.toStdString();
}

Result<std::string> nativeFileChooser(QWidget* parent, const std::string& title,
                                      const std::string& filterDescription,
                                      const std::vector<std::string>& extensions) {
  QStringList patterns;
  for (const auto& ext : extensions) patterns << "*" + QString::fromStdString(ext);
  const QString filter =
      QString::fromStdString(filterDescription) + " (" + patterns.join(' ') + ")";
  const QString file =
      QFileDialog::getOpenFileName(parent, QString::fromStdString(title), QString(), filter);
  if (file.isEmpty()) return Error{"file selection cancelled", ErrorKind::Cancelled};
  return file.toStdString();
}

Result<std::string> nativeFileSaver(QWidget* parent, const std::string& title,
                                    const std::string& suggestedName,
                                    const std::string& filterDescription,
                                    const std::string& extension) {
  const QString filter = QString::fromStdString(filterDescription + " (*" + extension + ")");
  const QString file = QFileDialog::getSaveFileName(parent, QString::fromStdString(title),
                                                    QString::fromStdString(suggestedName), filter);
  if (file.isEmpty()) return Error{"file selection cancelled", ErrorKind::Cancelled};
  return file.toStdString();
}

Status nativeUrlOpener(const QUrl& url) {
  if (!QDesktopServices::openUrl(url)) {
    return Error{"no application could open " + url.toString().toStdString(),
                 ErrorKind::LocalFailure};
  }
  return {};
}

Status nativeFolderOpener(const std::string& path) {
#ifdef __APPLE__
  const QString program = "open";
#else
  const QString program = "xdg-open";
#endif
  if (QStandardPaths::findExecutable(program).isEmpty()) {
    return Error{"exec: \"" + program.toStdString() + "\": executable file not found in $PATH",
                 ErrorKind::NotFound};
  }
  if (!QProcess::startDetached(program, {QString::fromStdString(path)})) {
    return Error{"exec: \"" + program.toStdString() + "\": could not be started",
                 ErrorKind::LocalFailure};
  }
  return {};
}

}  // namespace halvo
