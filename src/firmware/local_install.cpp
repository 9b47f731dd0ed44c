#include "firmware/local_install.h"

namespace halvo {

std::string localInstallVersion(const std::string& declared) {
  return declared;
}

PreparedInstall prepareLocalInstall(const FirmwareBundle&, const json&) {
  return {};
}

}  // namespace halvo
