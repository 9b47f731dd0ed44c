#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/result.h"
#include "shell/ui_options.h"

class QBoxLayout;
class QLabel;
class QProgressBar;
class QWidget;

namespace halvo {

inline constexpr std::chrono::seconds kStatusPin{20};
inline constexpr std::chrono::seconds kOperationPin{45};

// Asks a fleet command to stop after the controller under way; called on the UI thread.
using StopFn = std::function<void()>;
// The text of the progress window's Stop button once it was pressed.
inline constexpr const char* kStoppingText = "Stopping after this controller...";

// A modal progress dialog's two operations; both may be called from any thread.
struct ModalProgress {
  std::function<void(const std::string& text, double fraction)> update;
  std::function<void()> close;
};

double clamp01(double x);

// The status line, the operation progress display under the control card's buttons, and the
// progress and error dialogs over the window. Its widgets and state belong to the UI thread; the
// operations may be called from any thread and take effect there, in call order, before they
// return.
class StatusArea {
 public:
  // window: the parent of the dialogs; its thread is the UI thread. monoNow: the pins' clock.
  StatusArea(QWidget* window, MonotonicClock monoNow);
  StatusArea(const StatusArea&) = delete;
  StatusArea& operator=(const StatusArea&) = delete;

  // Places the progress display and the status line at the end of box. UI thread, once.
  void addTo(QBoxLayout* box);

  // A command's status; discovery's own texts stay off the line for a while after it.
  void setStatus(const std::string& text);
  // Discovery's text: shown unless an operation runs or a command's status is pinned.
  void setDiscoveryStatus(const std::string& text);
  void showError(const Status& error, QWidget* window = nullptr);
  // With a sentence, the dialog says it first and shows the error's text under "Details".
  void showError(const Error& error, QWidget* window = nullptr, const std::string& sentence = {});
  // With onStop the dialog has a "Stop" button that calls it once. A body (made on the UI
  // thread) is shown under the bar and belongs to the dialog from then on.
  ModalProgress showModalProgressFor(QWidget* window, const std::string& title,
                                     const std::string& text, bool determinate,
                                     const StopFn& onStop = {}, QWidget* body = nullptr);
  ModalProgress showModalProgress(const std::string& title, const std::string& text,
                                  bool determinate);
  // The operation progress, with its modal dialog over the window while it runs; onStop and
  // body as above, for the dialog this call opens (a body it does not place is deleted).
  void startOperationProgress(const std::string& text, const StopFn& onStop = {},
                              QWidget* body = nullptr);
  void setOperationProgress(const std::string& text, double fraction);
  // announce: close with the "Operation Complete"/"Operation Ended" dialog; a command that
  // shows its own ending passes false.
  void finishOperationProgress(const std::string& text, bool success, bool announce = true);

  // Runs fn on the UI thread and returns after it ran.
  void runOnUi(const std::function<void()>& fn) const;

  // What the area shows and holds. UI thread.
  bool operationActive() const { return operationActive_; }
  bool operationDialogOpen() const { return majorModalActive_; }
  std::chrono::steady_clock::time_point statusPinnedUntil() const { return statusPinnedUntil_; }

 private:
  QWidget* window_;
  MonotonicClock monoNow_;
  QLabel* status_ = nullptr;
  QLabel* progressLabel_ = nullptr;
  QProgressBar* progressBar_ = nullptr;
  QWidget* progressBox_ = nullptr;
  std::chrono::steady_clock::time_point statusPinnedUntil_{};
  bool operationActive_ = false;
  bool majorModalActive_ = false;
  std::function<void(const std::string&, double)> majorModalUpdate_;
  std::function<void()> majorModalClose_;
};

}  // namespace halvo
