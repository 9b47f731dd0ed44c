#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "backup/backup.h"
#include "common/result.h"
#include "discovery/agent.h"
#include "discovery/device.h"
#include "shell/status_area.h"
#include "shell/ui_options.h"

class QWidget;

namespace halvo {

class CommandRunner;

// What the command families need from the window. The status, progress and error operations,
// runOnUi and the functions marked so may be called from any thread; the rest on the UI thread.
// A command reads its inputs (admin code, special builds, backup root, manifest address) on the
// UI thread when it starts and hands them to its work, which never asks the window for them.
class CommandHost {
 public:
  virtual ~CommandHost() = default;

  virtual Agent& agent() = 0;
  // Clocks, native choosers and the reboot wait's timing, read at each use.
  virtual const UiOptions& options() = 0;
  virtual CommandRunner& runner() = 0;
  // The parent of the commands' dialogs: the main window.
  virtual QWidget* dialogParent() = 0;

  // The admin code typed in the window, trimmed.
  virtual std::string adminCode() = 0;
  // The backup root, adopting (and saving) the default when none is set.
  virtual std::string backupRoot() = 0;
  // Where the cloud manifest is fetched from, from the settings as they stand now.
  virtual std::string manifestURL() = 0;
  // Whether the operator allows special builds in updates.
  virtual bool includeSpecial() = 0;
  // Shows the chosen version in the override entry.
  virtual void setVersionOverride(const std::string& version) = 0;

  virtual void setStatus(const std::string& text) = 0;
  virtual void showError(const Status& error, QWidget* window = nullptr) = 0;
  virtual void showError(const Error& error, QWidget* window = nullptr) = 0;
  // The error dialog of a failed command: one plain sentence, and the error's exact text under
  // "Details".
  virtual void showFailure(const std::string& sentence, const Error& details,
                           QWidget* window = nullptr) = 0;
  // With onStop the progress window has a "Stop" button, with a body that widget under its
  // bar; announce as in StatusArea.
  virtual ModalProgress showModalProgressFor(QWidget* window, const std::string& title,
                                             const std::string& text, bool determinate,
                                             const StopFn& onStop = {},
                                             QWidget* body = nullptr) = 0;
  virtual void startOperationProgress(const std::string& text, const StopFn& onStop = {},
                                      QWidget* body = nullptr) = 0;
  virtual void setOperationProgress(const std::string& text, double fraction) = 0;
  virtual void finishOperationProgress(const std::string& text, bool success,
                                       bool announce = true) = 0;
  // How many support messages wait in the local queue, for the control card. Any thread.
  virtual void showSupportWaiting(std::size_t waiting) = 0;
  // Runs fn on the UI thread and returns after it ran.
  virtual void runOnUi(const std::function<void()>& fn) = 0;
};

// A command's backup inputs, read when it starts. UI thread.
inline BackupContext backupContextOf(CommandHost& host) {
  return BackupContext{host.agent(), host.backupRoot(), host.options().wallNow};
}

}  // namespace halvo
