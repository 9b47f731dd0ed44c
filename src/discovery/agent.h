#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/http_client.h"
#include "common/clock.h"
#include "common/json.h"
#include "discovery/device.h"
#include "discovery/interfaces.h"

namespace halvo {

inline constexpr uint16_t kDiscoveryPort = 41000;
inline constexpr std::string_view kDiscoveryQuery = "HV_DISCOVERY_QUERY";
inline constexpr int64_t kDeviceExpiryMs = 45'000;
inline constexpr std::chrono::milliseconds kProbePeriod{3'000};
inline constexpr std::chrono::milliseconds kSweepPeriod{20'000};
inline constexpr std::chrono::milliseconds kSweepProbeTimeout{350};
inline constexpr size_t kSweepWorkers = 48;
inline constexpr size_t kSweepBodyLimit = 32 * 1024;
inline constexpr std::chrono::milliseconds kAgentClientTimeout{50'000};

struct AgentOptions {
  WallClock now = systemClock();
  InterfaceLister interfaces = &systemInterfaces;
};

// The one long-lived object behind the window: the device registry, its lock, the shared
// HTTP client, and the discovery tasks that feed the registry.
class Agent {
 public:
  explicit Agent(AgentOptions options = {});
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // --- Registry ---
  void upsertDevice(const json& announcement, const std::string& senderIP);
  void upsertDeviceFromState(const json& state, const std::string& ip);
  // Copies of the live entries in display order; removes entries older than 45 s.
  std::vector<Device> listDevices();
  // Entries held right now, expired or not.
  size_t registrySize() const;

  // --- UDP discovery ---
  // Binds 0.0.0.0:41000 and serves announcements forever; returns at once if the bind fails.
  void listenDiscovery();
  // True once listenDiscovery holds its port.
  bool isListening() const { return listening_.load(); }
  [[noreturn]] void periodicProbe();
  void sendProbe() const;
  std::vector<std::string> broadcasts() const;
  std::vector<std::string> probeTargets() const;

  // --- HTTP sweep ---
  std::vector<std::string> localIPv4Candidates() const;
  void probeDeviceByHTTP(const std::string& ip);
  void httpSweep();
  [[noreturn]] void periodicHTTPSweep();
  // Hands one probe answer to the registry when it is a 2xx JSON object.
  void acceptProbeAnswer(const std::string& ip, long status, std::string_view body);

  // Starts the listener, the prober and the sweeper as detached threads, in that order.
  void startDiscovery();

  // --- Device and remote requests ---
  HttpClient& client() { return client_; }

  // GET http://<ip><path>, X-Admin-Token only when admin is not blank; at most 2 MiB of the
  // body. Status 400 or higher fails with "http_<status>:<body>".
  Result<std::string> fetchDevice(const std::string& ip, const std::string& path,
                                  const std::string& admin) const;
  // fetchDevice whose body must be one JSON value ("invalid_json"); returns the raw bytes.
  Result<std::string> fetchDeviceJSON(const std::string& ip, const std::string& path,
                                      const std::string& admin) const;
  Result<std::string> fetchDeviceText(const std::string& ip, const std::string& path,
                                      const std::string& admin) const;
  // POST of payload as compact JSON, X-Admin-Token always (also when empty); the answer as
  // a map (see decodeResultMap), at most 1 MiB of it.
  Result<json> proxyJSON(const std::string& ip, const std::string& path, const std::string& admin,
                         const json& payload) const;
  // POST of body unchanged, with the allow headers the path's query asks for.
  Result<json> postRawJSON(const std::string& ip, const std::string& path, const std::string& admin,
                           std::string_view body) const;

  // Download into memory: at most 80 MiB, read in 256 KiB pieces, progress at the start,
  // at least every 512 KiB and at the end.
  Result<std::string> fetchRemoteBytesProgress(const std::string& url,
                                               const ProgressFn& progress) const;
  Result<std::string> fetchRemoteBytes(const std::string& url) const;
  // A JSON object; its "error" text, when present, is the error.
  Result<json> fetchRemoteJSON(const std::string& url) const;
  // Multipart POST to http://<ip>/api/ota/upload with an exact Content-Length; progress
  // from (0, total) to (total, total).
  Status uploadFirmwareTargetProgress(const std::string& ip, const std::string& admin,
                                      const std::string& fileName, const std::string& manifest,
                                      std::string_view image, const std::string& target,
                                      bool reboot, const ProgressFn& progress) const;

 private:
  AgentOptions options_;
  mutable std::mutex mu_;                  // guards devices_ and nothing else
  std::map<std::string, Device> devices_;  // by device ID
  HttpClient client_{kAgentClientTimeout};
  std::atomic<bool> listening_{false};
};

}  // namespace halvo
