#include "firmware/reboot_wait.h"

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
  auto bytes = client.fetchDeviceJSON(ip, "/api/state?minimal=1", "");
  if (!bytes) return bytes.failure();
  auto state = parseOneObject(*bytes);
  if (!state) return Error{"invalid_json"};
  return asStringAny(member(*state, "fw"));
}

bool versionLooksExpected(std::string_view current, std::string_view expected) {
  const std::string c = toLower(trim(current));
  const std::string e = toLower(trim(expected));
  if (c.empty() || e.empty()) return false;
  return c == e || contains(c, e);
}

bool alreadyOnVersion(std::string_view running, std::string_view version) {
  const std::string r = toLower(trim(running));
  return !r.empty() && r == toLower(trim(version));
}

namespace {

// The judgement of one answer; previous and expected are trimmed.
struct VersionJudge {
  std::string previous;
  std::string expected;

  bool sameAsPrevious(const std::string& version) const {
    return toLower(version) == toLower(previous);
  }
  // After the offline phase. The version it ran before confirms only a re-install of that
  // same version: "2.1.0-beta" contains "2.1.0" but is no update to it.
  bool satisfies(const std::string& version) const {
    if (!previous.empty() && sameAsPrevious(version))
      return !expected.empty() && alreadyOnVersion(previous, expected);
    if (!expected.empty()) return versionLooksExpected(version, expected);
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

RebootWaitOutcome waitForRebootAndVersion(const DeviceClient& client,
                                          const std::string& previousVersion,
                                          const std::string& expectedVersion,
                                          const WaitReportFn& report, const Device& device,
                                          const WaitTiming& timing) {
  const VersionJudge judge{trim(previousVersion), trim(expectedVersion)};
  const auto deadline = timing.now() + kRebootWaitLimit;
  auto say = [&report](const std::string& text, double fraction) {
    if (report) report(text, fraction);
  };
  std::string lastSeen = judge.previous;
  bool wentOffline = false;
  while (true) {
    if (timing.now() >= deadline) {
      if (!judge.expected.empty()) {
        return {lastSeen, Error{"device came back but firmware mismatch (expected " +
                                judge.expected + ", got " + fallback(lastSeen, "unknown") + ")"}};
      }
      return {lastSeen, Error{"timeout waiting for reboot/version confirmation"}};
    }
    auto version = fetchCurrentFirmwareVersion(client, device.ip);
    if (!version) {
      if (!wentOffline) say("Device rebooting (offline)...", 0.99);
      wentOffline = true;
      timing.pause(kPauseAfterRestart);
      continue;
    }
    lastSeen = *version;
    const bool confirmed =
        wentOffline ? judge.satisfies(lastSeen) : judge.satisfiesWithoutOffline(lastSeen);
    if (confirmed) {
      say("Device back online with firmware " + lastSeen, 1.0);
      return {lastSeen, Status::success()};
    }
    if (!wentOffline) {
      say("Waiting for " + displayLabel(device) + " to reboot...", 0.99);
      timing.pause(kPauseBeforeRestart);
      continue;
    }
    if (!judge.expected.empty()) {
      say("Device online (" + lastSeen + "), waiting for firmware " + judge.expected + "...",
          0.995);
    } else {
      say("Device online (" + lastSeen + "), waiting for version change...", 0.995);
    }
    timing.pause(kPauseAfterRestart);
  }
}

}  // namespace halvo
