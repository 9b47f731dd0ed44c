#include "firmware/manifest.h"

namespace halvo {

namespace {
const Error kNotBuilt{"not built yet"};
}

Result<std::string> buildManifestURLForDevice(const std::string&, const std::string&, const Device&,
                                              const std::string&) {
  return kNotBuilt;
}

Result<json> fetchCloudManifestForDevice(const CloudContext&, const std::string&, const Device&,
                                         const std::string&) {
  return kNotBuilt;
}

std::vector<CloudVersionChoice> parseAvailableVersionChoices(const json&) {
  return {};
}

OtaVersionSelection selectionForChoice(const CloudVersionChoice& choice) {
  return OtaVersionSelection::chosen(choice.version, choice.special);
}

Result<std::string> resolveChannelForDeviceVersion(const CloudContext&, const OtaVersionSelection&,
                                                   const Device&) {
  return kNotBuilt;
}

bool channelMatchesBoardClient(std::string_view, std::string_view) {
  return true;
}

}  // namespace halvo
