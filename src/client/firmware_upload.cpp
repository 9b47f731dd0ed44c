#include "client/device_api.h"
#include "client/multipart.h"
#include "client/progress_reader.h"
#include "client/remote_transfer.h"
#include "discovery/agent.h"

namespace halvo {

Status Agent::uploadFirmwareTargetProgress(const std::string& ip, const std::string& admin,
                                           const std::string& fileName, const std::string& manifest,
                                           std::string_view image, const std::string& target,
                                           bool reboot, const ProgressFn& progress) const {
  if (image.empty()) return Error{"firmware file is empty"};
  auto boundary = randomBoundary();
  if (!boundary) return Error{boundary.error()};
  const auto form =
      buildFirmwareMultipart(FirmwareForm{target, reboot, manifest, fileName, image}, *boundary);
  const auto total = static_cast<int64_t>(form.body.size());
  if (progress) progress(0, total);

  ProgressReader reader(form.body, progress);
  HttpRequest request;
  request.method = "POST";
  request.url = deviceURL(ip, "/api/ota/upload");
  request.headers = {{"Content-Type", form.contentType}, {"X-Admin-Token", admin}};
  request.source = &reader;
  auto response = client_.send(request, kErrorBodyLimit);
  if (!response) return Error{response.error()};
  if (response->status >= 400) return httpStatusError(response->status, response->body);
  return Status::success();
}

}  // namespace halvo
