#include "firmware/reboot_wait.h"

#include <algorithm>
#include <thread>

#include "common/text.h"
#include "common/values.h"

namespace halvo {

WaitTiming WaitTiming::real() {
  return {[] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now().time_since_epoch());
          },
          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

Result<std::string> fetchCurrentFirmwareVersion(const DeviceClient& client, const std::string& ip) {
  auto bytes = client.fetchDeviceJSONText(ip, "/api/state?minimal=1", "");
  if (!bytes) return bytes.failure();
  auto state = parseOneObject(*bytes);
  if (!state) return Error{"invalid_json", ErrorKind::BadAnswer};
  return asStringAny(member(*state, "fw"));
}

namespace {

std::string comparableVersion(std::string_view text) {
  std::string v = toLower(trim(text));
  if (v.size() > 1 && v[0] == 'v' && v[1] >= '0' && v[1] <= '9') v.erase(0, 1);
  if (const auto plus = v.find('+'); plus != std::string::npos) v.resize(plus);
  return trim(v);
}

}  // namespace

bool sameFirmwareVersion(std::string_view running, std::string_view version) {
  const std::string r = comparableVersion(running);
  return !r.empty() && r == comparableVersion(version);
}

namespace {

// The judgement of one answer; previous and expected are trimmed.
struct VersionJudge {
  std::string previous;
  std::string expected;

  bool sameAsPrevious(const std::string& version) const {
    return sameFirmwareVersion(version, previous);
  }
  // After the offline phase. The version it ran before confirms only a re-install of that
  // same version.
  bool satisfies(const std::string& version) const {
    if (!previous.empty() && sameAsPrevious(version))
      return !expected.empty() && sameFirmwareVersion(previous, expected);
    if (!expected.empty()) return sameFirmwareVersion(version, expected);
    return true;
  }
  // A restart so fast that no poll failed: only an answer that shows the change itself, which
  // needs the version it ran before.
  bool satisfiesWithoutOffline(const std::string& version) const {
    if (version.empty() || previous.empty() || sameAsPrevious(version)) return false;
    return satisfies(version);
  }
};

}  // namespace

std::string waitText(const WaitEvent& event) {
  switch (event.state) {
    case WaitState::NotYetRestarted:
      return "Waiting for " + event.label + " to reboot...";
    case WaitState::Offline:
      return "Device rebooting (offline)...";
    case WaitState::OnlineWaiting:
      return "Device online (" + event.running + "), waiting for " +
             (event.expected.empty() ? "version change" : "firmware " + event.expected) + "...";
    case WaitState::BackOnline:
      return "Device back online with firmware " + event.running;
  }
  return {};
}

double waitProgress(const WaitEvent& event) {
  switch (event.state) {
    case WaitState::OnlineWaiting:
      return 0.995;
    case WaitState::BackOnline:
      return 1.0;
    default:
      return 0.99;
  }
}

RebootWaitOutcome waitForRebootAndVersion(const DeviceClient& client,
                                          const std::string& previousVersion,
                                          const std::string& expectedVersion,
                                          const WaitReportFn& report, const Device& device,
                                          const WaitTiming& timing) {
  const VersionJudge judge{trim(previousVersion), trim(expectedVersion)};
  const auto deadline = timing.now() + timing.limit;
  auto say = [&](WaitState state, const std::string& running = {}) {
    if (report) report({state, displayLabel(device), running, judge.expected});
  };
  // No pause and no poll runs past the deadline.
  auto rest = [&](std::chrono::milliseconds d) {
    const auto left = deadline - timing.now();
    if (left > std::chrono::milliseconds::zero()) timing.pause(std::min(d, left));
  };
  std::string lastSeen = judge.previous;
  bool wentOffline = false;
  bool answeredSince = false;  // an answer after the controller went offline
  while (true) {
    const auto left = deadline - timing.now();
    if (left <= std::chrono::milliseconds::zero()) {
      const std::string forVersion =
          judge.expected.empty() ? "" : " (expected firmware " + judge.expected + ")";
      // Nothing it said before the restart tells what it runs after it.
      if (wentOffline && !answeredSince)
        return {"", Error{"the controller did not answer after the restart" + forVersion,
                          ErrorKind::RestartUnconfirmed}};
      if (!judge.expected.empty()) {
        return {lastSeen, Error{"device came back but firmware mismatch (expected " +
                                    judge.expected + ", got " + fallback(lastSeen, "unknown") + ")",
                                ErrorKind::RestartUnconfirmed}};
      }
      return {lastSeen, Error{"timeout waiting for reboot/version confirmation",
                              ErrorKind::RestartUnconfirmed}};
    }
    auto version = fetchCurrentFirmwareVersion(
        client.limitedTo(std::min<std::chrono::milliseconds>(timing.pollLimit, left)), device.ip);
    if (!version) {
      if (!wentOffline) say(WaitState::Offline);
      wentOffline = true;
      rest(kPauseAfterRestart);
      continue;
    }
    answeredSince = wentOffline;
    lastSeen = *version;
    const bool confirmed =
        wentOffline ? judge.satisfies(lastSeen) : judge.satisfiesWithoutOffline(lastSeen);
    if (confirmed) {
      say(WaitState::BackOnline, lastSeen);
      return {lastSeen, Status::success()};
    }
    if (!wentOffline) {
      say(WaitState::NotYetRestarted);
      rest(kPauseBeforeRestart);
      continue;
    }
    say(WaitState::OnlineWaiting, lastSeen);
    rest(kPauseAfterRestart);
  }
}

}  // namespace halvo
