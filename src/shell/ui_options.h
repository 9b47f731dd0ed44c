#pragma once

#include <QUrl>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "firmware/reboot_wait.h"

class QWidget;

namespace halvo {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The native services of the desktop. Tests put their own in place of these.
using FolderChooser = std::function<Result<std::string>(QWidget* parent, const std::string& title)>;
using FileChooser = std::function<Result<std::string>(QWidget* parent, const std::string& title,
                                                      const std::string& filterDescription,
                                                      const std::vector<std::string>& extensions)>;
// Where to save a new file; suggestedName is offered in the chooser.
using FileSaver = std::function<Result<std::string>(
    QWidget* parent, const std::string& title, const std::string& suggestedName,
    const std::string& filterDescription, const std::string& extension)>;
using UrlOpener = std::function<Status(const QUrl& url)>;
using FolderOpener = std::function<Status(const std::string& path)>;

Result<std::string> nativeFolderChooser(QWidget* parent, const std::string& title);
Result<std::string> nativeFileChooser(QWidget* parent, const std::string& title,
                                      const std::string& filterDescription,
                                      const std::vector<std::string>& extensions);
Result<std::string> nativeFileSaver(QWidget* parent, const std::string& title,
                                    const std::string& suggestedName,
                                    const std::string& filterDescription,
                                    const std::string& extension);
Status nativeUrlOpener(const QUrl& url);
Status nativeFolderOpener(const std::string& path);

struct UiOptions {
  WallClock wallNow = systemClock();
  MonotonicClock monoNow = [] { return std::chrono::steady_clock::now(); };
  FolderChooser chooseFolder = nativeFolderChooser;
  FileChooser chooseFile = nativeFileChooser;
  FileSaver saveFile = nativeFileSaver;
  UrlOpener openURL = nativeUrlOpener;
  FolderOpener openFolder = nativeFolderOpener;
  // The clock and pause of the reboot wait after an update.
  WaitTiming rebootTiming = WaitTiming::real();
  // The list asks the cloud in the background whether newer firmware is offered.
  bool checkForUpdates = true;
};

}  // namespace halvo
