#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "client/device_api.h"
#include "client/http_client.h"
#include "common/json.h"
#include "common/result.h"

namespace halvo {

// The overall limit of one request, redirects included.
inline constexpr std::chrono::milliseconds kDeviceClientTimeout{50'000};
// The connect step of a controller request. A controller on the local network accepts a
// connection at once or not at all (off, unplugged, restarting); without this limit an address
// that drops the handshake would hold every request for the whole overall limit.
inline constexpr std::chrono::milliseconds kControllerConnectTimeout{5'000};

// The requests this program makes to controllers and to the maker's web services, over one
// shared HTTP client. Safe for concurrent use: every call runs on its own transfer.
class DeviceClient {
 public:
  explicit DeviceClient(std::chrono::milliseconds timeout = kDeviceClientTimeout);
  explicit DeviceClient(HttpClientOptions options);

  const HttpClient& http() const { return http_; }
  // The same client with an overall limit of at most `limit` per request.
  DeviceClient limitedTo(std::chrono::milliseconds limit) const;

  // Controller requests follow no redirect: a 3xx answer fails (controllerRedirectError).

  // GET http://<ip><path>, X-Admin-Token only when admin is not blank; at most 2 MiB of the
  // body. Status 400 or higher fails with "http_<status>:<body>" (controllerStatusError).
  Result<std::string> fetchDevice(const std::string& ip, const std::string& path,
                                  const std::string& admin,
                                  size_t readLimit = kDeviceFetchLimit) const;
  // fetchDevice whose body must be one JSON value ("invalid_json"); returns the raw bytes.
  Result<std::string> fetchDeviceJSONText(const std::string& ip, const std::string& path,
                                          const std::string& admin) const;
  // POST of payload as compact JSON, X-Admin-Token always (also when empty); the answer as
  // a map (see decodeResultMap), at most 1 MiB of it. The error answers of kOtaApplyPath go
  // through otaApplyError.
  Result<json> postJSONAnswerMap(const std::string& ip, const std::string& path,
                                 const std::string& admin, const json& payload) const;
  // POST of body unchanged, with the allow headers the path's query asks for.
  Result<json> postRawJSON(const std::string& ip, const std::string& path, const std::string& admin,
                           std::string_view body) const;
  // postJSONAnswerMap and postRawJSON for a command whose answer is JSON: taken only when the
  // answer is empty or accepts (refusalInCommandAnswer).
  Status commandJSON(const std::string& ip, const std::string& path, const std::string& admin,
                     const json& payload) const;
  Status commandRawJSON(const std::string& ip, const std::string& path, const std::string& admin,
                        std::string_view body) const;

  // Download into memory: at most 80 MiB, read in 256 KiB pieces, progress at the start,
  // at least every 512 KiB and at the end. Status 400 or higher fails with
  // "http_<status>:<body>" of kind CloudRefused.
  Result<std::string> fetchRemoteBytesProgress(const std::string& url,
                                               const ProgressFn& progress) const;
  Result<std::string> fetchRemoteBytes(const std::string& url) const;
  // A JSON object; its "error" text, when present, is the error (CloudRefused).
  Result<json> fetchRemoteJSON(const std::string& url) const;
  // Multipart POST to http://<ip>/api/ota/upload with an exact Content-Length; progress
  // from (0, total) to (total, total). The image is sent from the caller's bytes, never
  // copied: they must stay unchanged until the call returns.
  Status uploadFirmwareTargetProgress(const std::string& ip, const std::string& admin,
                                      const std::string& fileName, const std::string& manifest,
                                      std::string_view image, const std::string& target,
                                      bool reboot, const ProgressFn& progress) const;

 private:
  Result<HttpResponse> postJSON(const std::string& ip, const std::string& path,
                                const std::string& admin, const json& payload) const;
  Result<HttpResponse> postRaw(const std::string& ip, const std::string& path,
                               const std::string& admin, std::string_view body) const;

  HttpClientOptions options_;
  HttpClient http_;
};

}  // namespace halvo
