#include "shell/ui_thread.h"

#include <QObject>
#include <QThread>

#include <future>

namespace halvo {

void runOnThreadOf(const QObject* home, const std::function<void()>& fn) {
  if (!home || QThread::currentThread() == home->thread()) {
    fn();
    return;
  }
  // A promise rather than Qt::BlockingQueuedConnection: the thread sanitizer cannot see Qt's
  // semaphore, and it would take every hand-over for a race. Left unrun (the window went
  // first), the call is dropped and the promise breaks, which also ends the wait.
  std::promise<void> ran;
  std::future<void> finished = ran.get_future();
  QMetaObject::invokeMethod(
      const_cast<QObject*>(home),
      [&fn, ran = std::move(ran)]() mutable {
        fn();
        ran.set_value();
      },
      Qt::QueuedConnection);
  finished.wait();
}

}  // namespace halvo
