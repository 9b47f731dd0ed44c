#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "common/result.h"
#include "discovery/device.h"

namespace halvo {

// What a command did to one controller.
enum class Outcome {
  Done,     // finished and, where the command can tell, verified
  Failed,   // error says why; nothing later than step was attempted
  Skipped,  // never contacted, or left alone by a rule; reason says why
  Started,  // the controller took the request; its result was not (or could not be) checked
};

// The step an outcome belongs to: where a command failed, or which step did the work.
enum class Step { None, Backup, Resolve, Send, HostManaged, Verify };

// Why a command left a controller alone.
enum class SkipReason {
  None,
  MockController,  // "mock controller": virtual, never contacted
  SpecialBuild,    // "special build <firmware>"
  AlreadyCurrent,  // "already on <version>"
  Stopped,         // "stopped": the operator stopped the command before this controller
  NoChange,        // "the file changes nothing": it equals the live configuration; not sent
};

// The operator's text for a skip; detail is the firmware or version the text names.
std::string skipText(SkipReason why, const std::string& detail = {});

// One controller's line in a command's report. Every front end renders these: the window's
// status texts and dialogs, halvoctl's stdout lines.
struct ControllerResult {
  Device device;  // as the command saw it
  Outcome outcome = Outcome::Failed;
  Step step = Step::None;
  Error error{"", ErrorKind::Other};   // Failed
  SkipReason skip = SkipReason::None;  // Skipped
  std::string reason;                  // Skipped: skip's text, as the operator reads it
  std::string detail;      // Done or Started: what the operator should know beside the outcome
  std::string backupPath;  // the safety backup's config.json, when one was taken
  std::string versionBefore;
  std::string versionAfter;
  int64_t finishedAtMs = 0;  // wall clock, Unix milliseconds, when the result was known
  int64_t elapsedMs = 0;     // from the controller's start to its result

  bool succeeded() const { return outcome == Outcome::Done || outcome == Outcome::Started; }
  std::string label() const { return displayLabel(device); }
};

ControllerResult resultDone(const Device& device, Step step);
ControllerResult resultStarted(const Device& device, Step step);
ControllerResult resultFailed(const Device& device, Step step, Error error);
ControllerResult resultSkipped(const Device& device, SkipReason why,
                               const std::string& detail = {});
// Turns result into a skip, keeping what it already holds (a safety backup's path).
void markSkipped(ControllerResult& result, SkipReason why, const std::string& detail = {});

// Adds to what the operator should know of a success; several notes are joined with "; ".
void addDetail(ControllerResult& result, const std::string& text);
// " (detail)" to follow a success text, or nothing.
std::string detailSuffix(const ControllerResult& result);

// Admin codes of single controllers, by device ID: those the operator gave for controllers that
// refused the job's code.
using DeviceCodes = std::map<std::string, std::string>;
// The code to send to this controller: its own when one was given, else the job's.
std::string codeToSend(const DeviceCodes& codes, const Device& device, const std::string& jobCode);

// The admin-code retry is offered for this failure only: the controller refused the code.
bool refusedByController(const ControllerResult& result);
// Skipped because the operator stopped the command before this controller.
bool skippedByStop(const ControllerResult& result);

// Runs one and stamps its result with when it ended and how long it took.
ControllerResult timed(const std::function<ControllerResult()>& one);

// Where a retried command starts again: after a failure, from the failed step, keeping the
// safety backup that was already taken.
struct Resume {
  Step from = Step::None;
  std::string backupPath;
  std::string address;  // where the backup reached the controller

  bool backupTaken() const { return !backupPath.empty(); }
};
Resume resumeAfter(const ControllerResult& failed);

// A command over several controllers tells its observer as it goes. Calls come from the
// command's own thread.
class FleetObserver {
 public:
  virtual ~FleetObserver() = default;
  // Before the controller at index (from 0) of total; virtual ones included.
  virtual void starting(std::size_t index, std::size_t total, const Device& device) {
    (void)index, (void)total, (void)device;
  }
  // Each controller's result once known; those a stop skipped never start.
  virtual void finished(std::size_t index, std::size_t total, const ControllerResult& result) {
    (void)index, (void)total, (void)result;
  }
};

// Runs one for each device, starting them in order, up to atATime controllers at once (at 1 on
// the caller's thread; above, on threads of its own, so one and the observer are then called
// from several threads at once). A stop request is honoured before each controller starts:
// those under way finish, the rest are skipped as SkipReason::Stopped. Virtual devices are
// skipped as SkipReason::MockController and never reach one. The results keep the devices' order.
std::vector<ControllerResult> forEachController(
    const std::vector<Device>& devices, FleetObserver& observer, std::stop_token stop,
    const std::function<ControllerResult(std::size_t index, const Device& device)>& one,
    std::size_t atATime = 1);

// The most controllers a fleet command works on at once.
inline constexpr std::size_t kMostAtATime = 8;

// Counts of a fleet command's results. skipped includes the stopped ones.
struct FleetCounts {
  std::size_t done = 0, started = 0, failed = 0, skipped = 0, refused = 0, stopped = 0;
};
FleetCounts countResults(const std::vector<ControllerResult>& results);

}  // namespace halvo
