#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "shell/command_runner.h"
#include "shell_fixture.h"

namespace halvo::test {
namespace {

using namespace std::chrono_literals;
using Runner = ShellTest;

// A one-way gate between threads with a bounded wait.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Opens a gate once the watched widget has been painted while showing the expected text.
class PaintProbe : public QObject {
 public:
  PaintProbe(QLabel* label, QString text) : label_(label), text_(std::move(text)) {
    label_->installEventFilter(this);
  }
  bool eventFilter(QObject* target, QEvent* event) override {
    if (target == label_ && event->type() == QEvent::Paint && label_->text() == text_) {
      painted.open();
    }
    return false;
  }
  Gate painted;

 private:
  QLabel* label_;
  QString text_;
};

// Answers the modal message box with this object name by clicking one of its buttons, the way
// the window system delivers an operator's click.
class Answerer : public QObject {
 public:
  Answerer(QString objectName, QMessageBox::StandardButton answer)
      : name_(std::move(objectName)), answer_(answer) {
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { tryAnswer(); });
    timer_.start(5);
  }
  bool answered = false;

 private:
  void tryAnswer() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || box->objectName() != name_ || !box->windowHandle()) return;
    timer_.stop();
    QAbstractButton* b = box->button(answer_);
    const QPoint at = b->mapTo(box, b->rect().center());
    answered = true;
    QTest::mouseClick(box->windowHandle(), Qt::LeftButton, {}, at);
  }

  QString name_;
  QMessageBox::StandardButton answer_;
  QTimer timer_;
};

// A click as the window system reports it, made on a thread other than the UI thread.
void clickFromWorker(QWindow* window, QPoint local, QPoint global) {
  static std::atomic<int> clock{1'000'000};
  const int t = clock += 2'000;  // far apart: never a double click
  qt_handleMouseEvent(window, local, global, Qt::LeftButton, Qt::LeftButton,
                      QEvent::MouseButtonPress, Qt::NoModifier, t);
  qt_handleMouseEvent(window, local, global, Qt::NoButton, Qt::LeftButton,
                      QEvent::MouseButtonRelease, Qt::NoModifier, t + 1);
}

// The same from a helper thread while this (UI) thread serves the delivery.
bool clickFromHelperThread(QWindow* window, QPoint local, QPoint global) {
  std::atomic<bool> done{false};
  std::thread helper([&] {
    clickFromWorker(window, local, global);
    done = true;
  });
  const bool delivered = QTest::qWaitFor([&] { return done.load(); }, 5000);
  helper.join();
  return delivered;
}

TEST_F(Runner, WorkerStartsAtOnceReportsThroughTheWindowAndIsJoined) {
  Gate release;
  std::atomic<bool> released{false};
  ui->runner().runOnWorker([&] {
    released = release.wait();
    ui->startOperationProgress("Working");
    ui->setOperationProgress("Half way", 0.5);
    ui->setStatus("worker done");
  });
  // Still waiting for the gate that only this thread opens: the call did not wait for fn.
  EXPECT_EQ(ui->runner().workersRunning(), 1u);
  release.open();
  EXPECT_TRUE(QTest::qWaitFor([&] { return ui->runner().workersRunning() == 0; }, 5000));
  EXPECT_TRUE(released);
  EXPECT_EQ(statusText(), "worker done");
  EXPECT_EQ(progressLabel()->text(), "Half way");
  EXPECT_EQ(progressBar()->value() * 2, progressBar()->maximum());
  ui->finishOperationProgress("", true);
}

TEST_F(Runner, ClosingTheWindowServesAndJoinsWorkersThatStillUseIt) {
  Gate go;
  std::atomic<int> calls{0};
  std::atomic<bool> chainedRan{false};
  UI* window = ui.get();  // the fixture's pointer is cleared before the UI is destroyed
  for (int w = 0; w < 3; ++w) {
    window->runner().runOnWorker([&] {
      go.wait();
      for (int i = 0; i < 20; ++i) {
        window->setStatus("tick " + std::to_string(i));
        ++calls;
      }
      // A worker may hand on to another one while the window is closing.
      window->runner().runOnWorker([&] {
        window->setStatus("chained");
        chainedRan = true;
      });
    });
  }
  go.open();
  ui.reset();  // the workers' status calls need the UI thread while it tears down
  EXPECT_EQ(calls, 60);
  EXPECT_TRUE(chainedRan);
}

TEST_F(Runner, HandlerWaitKeepsTheWindowDrawingAndReturnsTheResult) {
  ui->window()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(ui->window()));
  PaintProbe probe(statusLabel(), "Step 1 of 2");
  bool waitingSeen = false;
  bool painted = false;
  std::thread::id workerThread;
  const auto result = ui->runner().runInHandler([&] {
    workerThread = std::this_thread::get_id();
    ui->runOnUi([&] { waitingSeen = ui->runner().handlerWaiting(); });
    ui->setStatus("Step 1 of 2");
    painted = probe.painted.wait();  // drawn while the handler still waits for this worker
    ui->setStatus("Step 2 of 2");
    return 42;
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 42);
  EXPECT_TRUE(painted);
  EXPECT_TRUE(waitingSeen);
  EXPECT_NE(workerThread, std::this_thread::get_id());
  EXPECT_FALSE(ui->runner().handlerWaiting());
  EXPECT_EQ(statusText(), "Step 2 of 2");
}

TEST_F(Runner, InputToTheWindowDuringTheWaitStartsNothingThenOrLater) {
  ui->window()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(ui->window()));
  QPushButton* help = button("Get Help");
  QWindow* window = ui->window()->windowHandle();
  const QPoint local = help->mapTo(ui->window(), help->rect().center());
  const QPoint global = help->mapToGlobal(help->rect().center());

  // The injected click works when no handler waits.
  ASSERT_TRUE(clickFromHelperThread(window, local, global));
  ASSERT_TRUE(QTest::qWaitFor([&] { return openedURLs.size() == 1; }, 5000));

  const bool ran = ui->runner().runInHandler([&] {
    clickFromWorker(window, local, global);
    ui->runOnUi([&] { QTest::mouseClick(help, Qt::LeftButton); });
    clickFromWorker(window, local, global);
  });
  EXPECT_TRUE(ran);
  settle();
  EXPECT_EQ(openedURLs.size(), 1u);

  // The window answers again once the handler has returned.
  ASSERT_TRUE(clickFromHelperThread(window, local, global));
  EXPECT_TRUE(QTest::qWaitFor([&] { return openedURLs.size() >= 2; }, 5000));
  EXPECT_EQ(openedURLs.size(), 2u);
}

TEST_F(Runner, SecondHandlerCommandIsRefusedWhileOneWaits) {
  bool refusedAtOnce = false;
  std::atomic<bool> secondRan{false};
  std::string statusAfterRefusal;
  Gate backgroundDone;
  bool backgroundRan = false;
  const auto first = ui->runner().runInHandler([&] {
    ui->runOnUi([&] {
      refusedAtOnce = !ui->runner().runInHandler([&] { secondRan = true; });
      statusAfterRefusal = statusText();
      // Commands on their own workers are not serialised against a waiting handler.
      ui->runner().runOnWorker([&] { backgroundDone.open(); });
    });
    backgroundRan = backgroundDone.wait();
    return std::string("first");
  });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "first");
  EXPECT_TRUE(refusedAtOnce);
  EXPECT_FALSE(secondRan);
  EXPECT_EQ(statusAfterRefusal, kCommandBusyText);
  EXPECT_TRUE(backgroundRan);

  // Refusal lasts only while the first one waits.
  EXPECT_TRUE(ui->runner().runInHandler([&] { secondRan = true; }));
  EXPECT_TRUE(secondRan);
}

TEST_F(Runner, WorkerAsksTheOperatorWhileTheHandlerWaits) {
  const QMessageBox::StandardButton answers[] = {QMessageBox::Yes, QMessageBox::No};
  for (auto expected : answers) {
    Answerer answerer("runnerQuestion", expected);
    const auto reply = ui->runner().runInHandler([&] {
      int answer = -1;
      ui->runOnUi([&] {
        QMessageBox box(QMessageBox::Question, "Confirm Backup All",
                        "Create config backups for all discovered devices?",
                        QMessageBox::Yes | QMessageBox::No, ui->window());
        box.setObjectName("runnerQuestion");
        answer = box.exec();
      });
      ui->setStatus("answered");
      return answer;
    });
    EXPECT_TRUE(answerer.answered);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, expected);
    EXPECT_EQ(statusText(), "answered");
  }
}

TEST_F(Runner, ErrorDialogFromTheWorkerStaysWhileTheWaitGoesOn) {
  bool shownDuringWait = false;
  const auto result = ui->runner().runInHandler([&] {
    ui->showError(Error{"upload failed: http_500:boom", ErrorKind::Other});
    ui->runOnUi([&] {
      shownDuringWait = visibleDialogs("errorDialog").size() == 1 && ui->runner().handlerWaiting();
    });
    ui->setStatus("after the error");
    return std::string("finished");
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "finished");
  EXPECT_TRUE(shownDuringWait);
  EXPECT_EQ(statusText(), "after the error");
  auto dialogs = visibleDialogs("errorDialog");
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0]->findChild<QPlainTextEdit*>()->toPlainText(),
            "upload failed: http_500:boom");
  button("Close", dialogs[0])->click();
  settle();
  EXPECT_TRUE(visibleDialogs("errorDialog").empty());
}

}  // namespace
}  // namespace halvo::test
