#include "firmware/reboot_wait.h"

namespace halvo {

WaitTiming WaitTiming::real() {
  return {};
}

Result<std::string> fetchCurrentFirmwareVersion(const DeviceClient&, const std::string&) {
  return Error{"not built yet"};
}

bool versionLooksExpected(std::string_view, std::string_view) {
  return false;
}

RebootWaitOutcome waitForRebootAndVersion(const DeviceClient&, const std::string&,
                                          const std::string&, const WaitReportFn&, const Device&,
                                          const WaitTiming&) {
  return {{}, Error{"not built yet"}};
}

}  // namespace halvo
