#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace halvo::sim {

// What a fleet file describes: the controllers, the maker's web services and the UDP side.
// Every key is documented in tools/halvo-sim/README.md.

enum class FaultKind {
  Slow,         // answer after a pause
  HttpError,    // answer with an error status
  Reject,       // answer 200 with a refusal, without carrying the request out
  Garbage,      // answer 200 with bytes that are not JSON
  Oversized,    // pad the answer to a size
  Reset,        // reset the connection instead of answering
  ResetUpload,  // reset the connection in the middle of an upload body
  RebootReset,  // carry out a restarting request, then reset instead of answering
  NoReturn,     // a restart never ends
  FastReboot,   // a restart without any time offline
  NoInstall,    // uploads are taken and the controller restarts, but on the version it ran
  Wled,         // the address answers like a WLED light, not like a controller
  Redirect,     // answer with a redirect to another address, without carrying the request out
  // A pushed configuration is kept with one member more than was sent.
  ReadbackDiffers,
};

std::string_view faultName(FaultKind kind);

struct Fault {
  FaultKind kind = FaultKind::Slow;
  std::vector<std::string> paths;  // request paths it applies to; empty means every path
  int64_t count = -1;              // matching requests it affects; -1 means all of them
  int64_t skip = 0;                // matching requests passed over before it starts to act
  int64_t ms = 0;                  // slow
  int status = 500;                // http_error
  std::string body;                // http_error, reject; empty means the kind's JSON default
  int64_t bytes = 0;               // oversized: answer size; reset_upload: body bytes read first
  std::string location;            // redirect: where it points

  // A path ending in "/" matches every path below it.
  bool matches(std::string_view path) const;
};

struct Security {
  bool required = true;
  bool commissioned = true;
  bool present = true;
  std::string sePubkeySha256;  // lower-case hex
};

struct ControllerSetup {
  std::string name;
  std::string room;
  std::string hostname;
  std::string ip;
  int port = 80;
  std::string chip;
  std::string chipModel = "ESP32-S3";
  json chipRev = 1;
  std::string board = "halvo-main-eth";
  std::string fw = "2.0.0";
  std::string fsVersion;  // empty: same as fw
  bool allowCredentialMesh = true;
  std::string deviceId;
  std::string adminCode;  // empty: no code required
  bool readsNeedAdmin = false;
  bool udp = true;
  bool otaSystem = true;
  int64_t rebootMs = 3000;
  int64_t maxUploadBytes = 96 * 1024 * 1024;
  json config;  // object
  int eventCount = 24;
  int persistentEventCount = 8;
  int64_t persistentLogBytes = 0;  // 0: only persistentEventCount events
  Security security;
  json announcePatch;   // merge patch for the UDP announcement; null when none
  int madeUpChips = 0;  // announcements under chips never used before, after each of its own
  std::vector<Fault> faults;

  bool hasFault(FaultKind kind) const;
};

struct ReleaseSetup {
  std::string version;
  std::string channel;
  bool special = false;
  bool isDefault = false;
  std::vector<std::string> boards;  // empty: every board
  int64_t appBytes = 1024 * 1024;
  int64_t fsBytes = 256 * 1024;
  bool declareLength = true;
  json manifestPatch;          // merge patch for the manifest answer; null when none
  std::string runsAs;          // the version its images report once installed; empty: version
  int64_t contentLength = -1;  // the Content-Length its images are sent with; -1: their size
};

struct CloudSetup {
  bool enabled = false;
  std::string ip;
  int port = 8080;
  std::string manifestPath = "/api/firmware/manifest";
  std::string supportPath = "/wp-json/zvk/v1/support/messages";
  int supportStatus = 201;
  int supportRedirectStatus = 307;
  std::string supportApiKey;    // empty: no key checked
  std::string supportRedirect;  // non-empty: the support endpoint redirects to this URL
  std::string manifestError;    // non-empty: every manifest answer carries it as "error"
  json auth;                    // object forwarded as "auth"; null when none
  std::vector<ReleaseSetup> releases;
  std::vector<Fault> faults;
};

struct UdpSetup {
  bool enabled = true;
  int64_t announceEveryMs = 0;  // 0: only answer queries
  std::vector<std::string> announceTo = {"255.255.255.255"};
};

struct Fleet {
  std::vector<ControllerSetup> controllers;
  CloudSetup cloud;
  UdpSetup udp;
};

inline constexpr int64_t kMaxImageBytes = 512LL * 1024 * 1024;
inline constexpr int64_t kMaxPauseMs = 600'000;

// Reads and checks a fleet; the error names the offending key, e.g.
// "controllers[1].ip: not a dotted-decimal IPv4 address".
Result<Fleet> parseFleet(std::string_view text);
Result<Fleet> readFleetFile(const std::string& path);

// Every IPv4 address the fleet listens on, once each: controllers in file order, then the cloud.
std::vector<std::string> fleetAddresses(const Fleet& fleet);

// The configuration a controller starts with and returns to after a full reset.
json defaultConfig(const ControllerSetup& setup);

}  // namespace halvo::sim
