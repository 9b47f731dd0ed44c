#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "common/commands.h"

class QObject;
class QWidget;

namespace halvo {

class StatusArea;

// Set on the status line when a handler command is refused because another one is waiting.
inline constexpr const char* kCommandBusyText =
    "Another command is still running. Try again when it has finished.";

// Runs the network work of commands off the UI thread. Workers reach the window only through its
// thread-safe operations (the status area's, the modal progress handles, runOnUi). The UI owns
// one; its destructor waits for every worker.
//
// Where a command runs: inside its handler (runInHandler) when the handler itself needs the
// work's outcome before it returns, either a value it goes on with or a flow the operator waits
// for with the main window held; on a worker (runOnWorker) otherwise, reporting through the
// status area, its progress dialogs and its own dialogs, while the handler returns at once.
// Each command button's choice and its reason are in the table of commands (common/commands.h),
// which runInHandlerFor and runOnWorkerFor hold the handlers to; beside them, the device admin
// code retry runs inside its handler (its outcome sets the status line).
class CommandRunner {
 public:
  // window: the main window, whose input a handler command holds back; status: where a refused
  // handler command says so.
  CommandRunner(QWidget* window, StatusArea& status);
  // Waits for the workers first (waitForWorkers).
  ~CommandRunner();
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  // Starts fn on a new worker thread and returns at once. Callable from any thread; commands
  // started this way are not serialised against each other or against a handler command.
  void runOnWorker(std::function<void()> fn);

  // For commands that run inside a button or dialog handler: runs fn on a worker while the
  // calling handler waits in a local event loop that keeps the window drawing and handles no
  // user input of the main window; input held back meanwhile is dropped, never delivered
  // afterwards. Dialogs that the worker opens through runOnUi work as usual and may wait for
  // the operator. Returns false without running fn, after writing kCommandBusyText to the
  // status line, when another handler command is still waiting. Off the UI thread there is no
  // handler to keep alive: fn runs on the calling thread.
  bool runInHandler(const std::function<void()>& fn);

  // The same for work that yields a value: fn's result, or nothing when refused.
  template <class F, class R = std::invoke_result_t<F&>>
  requires(!std::is_void_v<R>) std::optional<R> runInHandler(F fn) {
    std::optional<R> result;
    if (!runInHandler(std::function<void()>([&] { result.emplace(fn()); }))) return std::nullopt;
    return result;
  }

  // runInHandler and runOnWorker for the work of these window commands, held to where the table
  // of commands runs it (CommandButton::runs): when the table moves a command to the other way,
  // its handler no longer builds until it is written for that way.
  template <WindowCommand... Commands, class F>
  auto runInHandlerFor(F&& fn) {
    static_assert(sizeof...(Commands) > 0 && (workInHandler(Commands) && ...),
                  "the table of commands runs this work on a worker");
    return runInHandler(std::forward<F>(fn));
  }
  template <WindowCommand... Commands>
  void runOnWorkerFor(std::function<void()> fn) {
    static_assert(sizeof...(Commands) > 0 && (workOnWorker(Commands) && ...),
                  "the table of commands runs this work inside its handler");
    runOnWorker(std::move(fn));
  }

  // Serves the UI thread's events (user input held back) until every worker started with
  // runOnWorker has ended and has been joined. Call it on the UI thread while the window still
  // exists. A worker that waits for an operator's answer keeps it waiting.
  void waitForWorkers();

  // True while a handler command waits for its worker. UI thread only.
  bool handlerWaiting() const { return handlerWaiting_; }
  // Workers started with runOnWorker that have not been joined yet.
  std::size_t workersRunning() const;

 private:
  bool onUiThread() const;
  void reap(std::uint64_t id);

  QWidget* window_;
  StatusArea& status_;
  // Lives on the UI thread; finished workers post their joins to it.
  std::unique_ptr<QObject> home_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, std::thread> workers_;
  std::uint64_t nextId_ = 0;
  bool handlerWaiting_ = false;
};

}  // namespace halvo
