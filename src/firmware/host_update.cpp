#include "firmware/host_update.h"

namespace halvo {

namespace {
const Error kNotBuilt{"not built yet"};
}

Result<CloudUpdateResult> hostManagedCloudUpdate(const CloudContext&, const std::string&,
                                                 const std::string&, const std::string&,
                                                 const StageFn&, const Device&) {
  return kNotBuilt;
}

std::string rebootExpectedVersion(const CloudUpdateResult&, const OtaVersionSelection&) {
  return {};
}

json otaAuthPayloadForDevice(const DeviceClient&, const std::string&, const Device&) {
  return json{{"require_commissioned", true}};
}

std::optional<json> normalizeAuthMap(const json&) {
  return std::nullopt;
}

std::string buildUploadManifest(const json&, const std::string&, const std::string&,
                                const std::string&) {
  return {};
}

std::string uploadFileName(std::string_view, std::string_view fallbackName) {
  return std::string(fallbackName);
}

double hostStageProgress(std::string_view) {
  return 0.60;
}

Status uploadPreparedInstall(const DeviceClient&, const std::string&, const std::string&,
                             const PreparedInstall&, const std::function<void(UploadStep)>&,
                             const std::function<void(UploadStep, int64_t, int64_t)>&) {
  return kNotBuilt;
}

}  // namespace halvo
