#include "client/device_client.h"

#include <algorithm>

#include "client/device_api.h"
#include "client/multipart.h"
#include "client/progress_reader.h"
#include "client/remote_transfer.h"
#include "common/text.h"
#include "common/values.h"

namespace halvo {
namespace {

// Controllers live on the local network and their requests carry the admin code: they never
// go through a proxy that the operator set for the web, and they have a connect limit of their
// own.
HttpRequest controllerRequest(std::string method, const std::string& ip, const std::string& path) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = deviceURL(ip, path);
  request.proxy = ProxyUse::never;
  request.connectTimeout = kControllerConnectTimeout;
  // A controller is not redirected in normal work; whatever answers at the target of a
  // redirect is not the controller this request was for.
  request.followRedirects = false;
  return request;
}

// The failure that a controller's status alone makes: 3xx and 400 or higher.
std::optional<Error> statusFailure(const HttpResponse& response, const std::string& path) {
  if (response.status >= 300 && response.status < 400)
    return controllerRedirectError(response.status, response.redirectTo);
  if (response.status < 400) return std::nullopt;
  auto error = controllerStatusError(response.status, response.body);
  return path == kOtaApplyPath ? otaApplyError(std::move(error), response.status, response.body)
                               : error;
}

// A body that ended early is used as it arrived; only the status decides.
Result<json> resultMap(Result<HttpResponse> response, const std::string& path) {
  if (!response) return response.failure();
  if (auto failed = statusFailure(*response, path)) return std::move(*failed);
  return decodeResultMap(response->body);
}

Status commandStatus(Result<HttpResponse> response, const std::string& path) {
  if (!response) return response.failure();
  if (auto failed = statusFailure(*response, path)) return std::move(*failed);
  auto refused = refusalInCommandAnswer(response->body);
  if (!refused) return {};
  if (path != kOtaApplyPath) return std::move(*refused);
  return otaApplyError(std::move(*refused), response->status, response->body);
}

}  // namespace

namespace {

HttpClientOptions withTimeout(std::chrono::milliseconds timeout) {
  HttpClientOptions options;
  options.timeout = timeout;
  return options;
}

}  // namespace

DeviceClient::DeviceClient(std::chrono::milliseconds timeout)
    : DeviceClient(withTimeout(timeout)) {}

DeviceClient::DeviceClient(HttpClientOptions options) : options_(options), http_(options) {}

DeviceClient DeviceClient::limitedTo(std::chrono::milliseconds limit) const {
  HttpClientOptions options = options_;
  options.timeout = std::min(options.timeout, limit);
  return DeviceClient(options);
}

Result<std::string> DeviceClient::fetchDevice(const std::string& ip, const std::string& path,
                                              const std::string& admin, size_t readLimit) const {
  auto request = controllerRequest("GET", ip, path);
  if (!isBlank(admin)) request.headers.emplace_back("X-Admin-Token", admin);
  auto response = http_.send(request, readLimit);
  if (!response) return response.failure();
  if (auto failed = statusFailure(*response, path)) return std::move(*failed);
  return std::move(response->body);
}

Result<std::string> DeviceClient::fetchDeviceJSONText(const std::string& ip,
                                                      const std::string& path,
                                                      const std::string& admin) const {
  auto body = fetchDevice(ip, path, admin);
  if (!body) return body;
  if (!isOneValue(*body)) return Error{"invalid_json", ErrorKind::BadAnswer};
  return body;
}

Result<HttpResponse> DeviceClient::postJSON(const std::string& ip, const std::string& path,
                                            const std::string& admin, const json& payload) const {
  auto request = controllerRequest("POST", ip, path);
  request.headers = {{"Content-Type", "application/json"}, {"X-Admin-Token", admin}};
  request.body = dumpCompact(payload);
  return http_.send(request, kDevicePostLimit);
}

Result<HttpResponse> DeviceClient::postRaw(const std::string& ip, const std::string& path,
                                           const std::string& admin, std::string_view body) const {
  auto request = controllerRequest("POST", ip, path);
  request.headers = {{"Content-Type", "application/json"}};
  for (auto& h : allowHeadersFor(path)) request.headers.push_back(std::move(h));
  if (!isBlank(admin)) request.headers.emplace_back("X-Admin-Token", admin);
  request.body = std::string(body);
  return http_.send(request, kDevicePostLimit);
}

Result<json> DeviceClient::postJSONAnswerMap(const std::string& ip, const std::string& path,
                                             const std::string& admin, const json& payload) const {
  return resultMap(postJSON(ip, path, admin, payload), path);
}

Result<json> DeviceClient::postRawJSON(const std::string& ip, const std::string& path,
                                       const std::string& admin, std::string_view body) const {
  return resultMap(postRaw(ip, path, admin, body), path);
}

Status DeviceClient::commandJSON(const std::string& ip, const std::string& path,
                                 const std::string& admin, const json& payload) const {
  return commandStatus(postJSON(ip, path, admin, payload), path);
}

Status DeviceClient::commandRawJSON(const std::string& ip, const std::string& path,
                                    const std::string& admin, std::string_view body) const {
  return commandStatus(postRaw(ip, path, admin, body), path);
}

Result<std::string> DeviceClient::fetchRemoteBytesProgress(const std::string& url,
                                                           const ProgressFn& progress) const {
  HttpRequest request;
  request.url = url;
  DownloadSink sink(progress);
  auto streamed = http_.stream(request, sink);
  if (!streamed) return streamed.failure();
  if (sink.status() >= 400) {
    auto refused = httpStatusError(sink.status(), sink.errorBody());
    refused.kind = ErrorKind::CloudRefused;
    return refused;
  }
  if (sink.tooLarge())
    return Error{"download exceeds " + std::to_string(kDownloadLimit) + " bytes limit",
                 ErrorKind::TooLarge};
  if (streamed->bodyError) return std::move(*streamed->bodyError);
  sink.finish();
  return sink.take();
}

Result<std::string> DeviceClient::fetchRemoteBytes(const std::string& url) const {
  return fetchRemoteBytesProgress(url, nullptr);
}

Result<json> DeviceClient::fetchRemoteJSON(const std::string& url) const {
  auto bytes = fetchRemoteBytes(url);
  if (!bytes) return bytes.failure();
  auto obj = parseOneObject(*bytes);
  if (!obj) return Error{"invalid_json", ErrorKind::BadAnswer};
  if (auto error = asStringAny(member(*obj, "error")); !error.empty())
    return Error{error, ErrorKind::CloudRefused};
  return std::move(*obj);
}

Status DeviceClient::uploadFirmwareTargetProgress(const std::string& ip, const std::string& admin,
                                                  const std::string& fileName,
                                                  const std::string& manifest,
                                                  std::string_view image, const std::string& target,
                                                  bool reboot, const ProgressFn& progress) const {
  if (image.empty()) return Error{"firmware file is empty", ErrorKind::BadInput};
  auto boundary = randomBoundary();
  if (!boundary) return boundary.failure();
  const auto form =
      firmwareMultipartPieces(FirmwareForm{target, reboot, manifest, fileName, image}, *boundary);
  if (progress) progress(0, form.size());

  ProgressReader reader({form.head, form.image, form.tail}, progress);
  auto request = controllerRequest("POST", ip, "/api/ota/upload");
  request.headers = {{"Content-Type", form.contentType}, {"X-Admin-Token", admin}};
  request.source = &reader;
  auto response = http_.send(request, kErrorBodyLimit);
  if (!response) return response.failure();
  if (auto failed = statusFailure(*response, "/api/ota/upload")) return std::move(*failed);
  // Taken only when the answer does not refuse in its words, as for the other requests.
  if (auto refusal = apiResponseError(decodeResultMap(response->body)); !refusal.empty())
    return controllerRefusal(std::move(refusal));
  return Status::success();
}

}  // namespace halvo
