#include "shell/command_runner.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QThread>
#include <QWidget>
#include <QWindow>

#include <atomic>

#include "shell/status_area.h"

namespace halvo {
namespace {

// Events through which an operator could start something.
bool isUserInput(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::ContextMenu:
    case QEvent::InputMethod:
    case QEvent::NativeGesture:
      return true;
    default:
      return false;
  }
}

// Drops user input while a handler command runs: first only the main window's (a dialog that
// the worker opens must take its answer), then, once the worker has ended, all that was held back.
class InputBlock : public QObject {
 public:
  explicit InputBlock(QWidget* win) : win_(win) {
    QCoreApplication::instance()->installEventFilter(this);
  }
  ~InputBlock() override { QCoreApplication::instance()->removeEventFilter(this); }

  void dropEverything() { everything_ = true; }

  bool eventFilter(QObject* target, QEvent* event) override {
    if (!isUserInput(event->type())) return false;
    if (everything_) return true;
    if (target->isWidgetType()) return static_cast<QWidget*>(target)->window() == win_;
    return win_ && target == win_->windowHandle();
  }

 private:
  QWidget* win_;
  bool everything_ = false;
};

}  // namespace

CommandRunner::CommandRunner(QWidget* window, StatusArea& status)
    : window_(window), status_(status), home_(std::make_unique<QObject>()) {}

CommandRunner::~CommandRunner() {
  waitForWorkers();
}

void CommandRunner::waitForWorkers() {
  // Workers may still be calling runOnUi, which needs this thread; each one that ends posts
  // its join here, which also wakes the wait.
  while (workersRunning() > 0) {
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents |
                                    QEventLoop::WaitForMoreEvents);
  }
}

bool CommandRunner::onUiThread() const {
  return QThread::currentThread() == home_->thread();
}

std::size_t CommandRunner::workersRunning() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

void CommandRunner::runOnWorker(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = nextId_++;
  // Inserted under the lock, so the worker's reap cannot look for it too early.
  workers_.emplace(id, std::thread([this, id, fn = std::move(fn)]() mutable {
                     fn();
                     fn = nullptr;  // what the work captured goes before the join is asked for
                     QMetaObject::invokeMethod(
                         home_.get(), [this, id] { reap(id); }, Qt::QueuedConnection);
                   }));
}

void CommandRunner::reap(std::uint64_t id) {
  std::thread finished;
  {
    std::lock_guard lock(mu_);
    auto it = workers_.find(id);
    if (it == workers_.end()) return;
    finished = std::move(it->second);
    workers_.erase(it);
  }
  // The worker has only to return from its function; the join does not wait on this thread.
  finished.join();
}

bool CommandRunner::runInHandler(const std::function<void()>& fn) {
  if (!onUiThread()) {
    fn();
    return true;
  }
  if (handlerWaiting_) {
    status_.setStatus(kCommandBusyText);
    return false;
  }
  handlerWaiting_ = true;
  InputBlock block(window_);
  {
    QEventLoop loop;
    std::atomic<bool> done{false};
    std::thread worker([&] {
      fn();
      done = true;
      QMetaObject::invokeMethod(
          &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    // The loop also ends when the application quits; the worker may still need this thread.
    while (!done) {
      QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents |
                                      QEventLoop::WaitForMoreEvents);
    }
    worker.join();
  }
  // Input held back by the loop would be delivered after the handler returns, starting
  // commands the operator pressed while the window looked busy.
  block.dropEverything();
  QCoreApplication::processEvents();
  handlerWaiting_ = false;
  return true;
}

}  // namespace halvo
