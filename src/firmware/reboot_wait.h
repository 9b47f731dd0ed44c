#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "client/device_client.h"
#include "common/result.h"
#include "discovery/device.h"

namespace halvo {

inline constexpr std::chrono::milliseconds kRebootWaitLimit{120'000};
inline constexpr std::chrono::milliseconds kPauseBeforeRestart{1'200};
inline constexpr std::chrono::milliseconds kPauseAfterRestart{1'500};
// One state poll of the wait: a controller that takes the connection and never answers must
// not hold the wait for the client's whole request limit.
inline constexpr std::chrono::milliseconds kStatePollLimit{3'000};

// The clock, the pause and the limits of the wait, behind seams so tests can run two minutes
// in milliseconds. now is monotonic; its origin does not matter.
struct WaitTiming {
  std::function<std::chrono::milliseconds()> now;
  std::function<void(std::chrono::milliseconds)> pause;
  std::chrono::milliseconds limit = kRebootWaitLimit;
  // Each poll also ends at the wait's deadline.
  std::chrono::milliseconds pollLimit = kStatePollLimit;

  // std::chrono::steady_clock and std::this_thread::sleep_for.
  static WaitTiming real();
};

// Where the reboot wait stands after one poll of the controller.
enum class WaitState {
  NotYetRestarted,  // it still answers, with the version it ran before
  Offline,
  OnlineWaiting,  // it answers again, not yet with the version awaited
  BackOnline,     // it runs the version awaited; the last report
};

// One report of the reboot wait.
struct WaitEvent {
  WaitState state = WaitState::NotYetRestarted;
  std::string label;     // the controller's display label
  std::string running;   // the version it reported; OnlineWaiting and BackOnline
  std::string expected;  // the version awaited; empty: any change from the previous one
  bool operator==(const WaitEvent&) const = default;
};

using WaitReportFn = std::function<void(const WaitEvent& event)>;

// The report in the words both front ends show: "Device rebooting (offline)...".
std::string waitText(const WaitEvent& event);
// The progress bar's fraction for a report: the wait is the last stretch of an install.
double waitProgress(const WaitEvent& event);

// The running firmware version from GET /api/state?minimal=1 (no admin code), trimmed; a
// missing "fw" reads as empty. "invalid_json" when the answer is not a JSON object.
Result<std::string> fetchCurrentFirmwareVersion(const DeviceClient& client, const std::string& ip);

// Whether a controller that reports `running` runs `version`: both not blank and equal after
// trimming, ignoring case, a leading "v" before a digit and a build suffix after "+"
// ("v2.1.0+b7" runs 2.1.0; "2.1.0-eth" and "12.1.0" do not). The restart check, the
// "already on" check and the check of the version a manifest declares all judge with it.
bool sameFirmwareVersion(std::string_view running, std::string_view version);

struct RebootWaitOutcome {
  // The last version the controller reported, also beside an error; empty when it went
  // offline and never answered again.
  std::string lastSeen;
  Status status;
  bool ok() const { return status.ok(); }
};

// Polls the controller until it has restarted and reports the expected version (or, with no
// expected version, a version other than the previous one), for at most two minutes. A poll
// that gets no answer (refused, an error status, not JSON, or nothing within the poll limit)
// counts as offline.
RebootWaitOutcome waitForRebootAndVersion(const DeviceClient& client,
                                          const std::string& previousVersion,
                                          const std::string& expectedVersion,
                                          const WaitReportFn& report, const Device& device,
                                          const WaitTiming& timing = WaitTiming::real());

}  // namespace halvo
