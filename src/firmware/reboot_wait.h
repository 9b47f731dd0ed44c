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

// The clock and the pause of the wait, behind seams so tests can run two minutes in
// milliseconds. now is monotonic; its origin does not matter.
struct WaitTiming {
  std::function<std::chrono::milliseconds()> now;
  std::function<void(std::chrono::milliseconds)> pause;

  // std::chrono::steady_clock and std::this_thread::sleep_for.
  static WaitTiming real();
};

using WaitReportFn = std::function<void(const std::string& text, double fraction)>;

// The running firmware version from GET /api/state?minimal=1 (no admin code), trimmed; a
// missing "fw" reads as empty. "invalid_json" when the answer is not a JSON object.
Result<std::string> fetchCurrentFirmwareVersion(const DeviceClient& client, const std::string& ip);

// Trimmed and lower-cased, both not empty, and current equals or contains expected.
bool versionLooksExpected(std::string_view current, std::string_view expected);

// Whether a controller that runs `running` already has `version`, as the restart check judges
// the version a controller ran before: the same text, trimmed, ignoring case ("2.1.0-beta"
// contains "2.1.0" but is not on it).
bool alreadyOnVersion(std::string_view running, std::string_view version);

struct RebootWaitOutcome {
  std::string lastSeen;  // the last version the controller reported, also beside an error
  Status status;
  bool ok() const { return status.ok(); }
};

// Polls the controller until it has restarted and reports the expected version (or, with no
// expected version, a version other than the previous one), for at most two minutes.
RebootWaitOutcome waitForRebootAndVersion(const DeviceClient& client,
                                          const std::string& previousVersion,
                                          const std::string& expectedVersion,
                                          const WaitReportFn& report, const Device& device,
                                          const WaitTiming& timing = WaitTiming::real());

}  // namespace halvo
