#include "support/support_record.h"

namespace halvo {

std::string buildSupportRecord(const std::string&, const std::string&, const std::string&,
                               const std::vector<SupportDeviceAttachment>&, const json&, int64_t) {
  return {};
}

std::string supportAttachmentJSON(const SupportDeviceAttachment&) {
  return {};
}

std::string compactRawJSON(std::string_view) {
  return {};
}

std::string localRFC3339(int64_t) {
  return {};
}

std::string jsonEscapeForMock(std::string_view) {
  return {};
}

json supportMetadata(int, int, const std::string&) {
  return json::object();
}

int countFetchFailures(const std::vector<SupportDeviceAttachment>&) {
  return 0;
}

}  // namespace halvo
