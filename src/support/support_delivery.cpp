#include "support/support_delivery.h"

namespace halvo {

std::string supportEndpoint() {
  return {};
}

std::string defaultSupportEndpoint() {
  return {};
}

std::string supportAPIKey() {
  return {};
}

Result<std::string> supportQueuePath() {
  return Error{"not yet"};
}

Result<std::string> saveSupportMessage(const SupportDelivery&, const std::string&,
                                       const std::string&, const std::string&,
                                       const std::vector<SupportDeviceAttachment>&, const json&) {
  return Error{"not yet"};
}

Result<std::string> saveSupportMessage(const std::string& name, const std::string& email,
                                       const std::string& message,
                                       const std::vector<SupportDeviceAttachment>& devices,
                                       const json& meta) {
  return saveSupportMessage(SupportDelivery{}, name, email, message, devices, meta);
}

}  // namespace halvo
