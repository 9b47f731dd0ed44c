#include "firmware/bundle.h"

namespace halvo {

Result<FirmwareBundle> loadFirmwareBundleZip(const std::string&) {
  return Error{"not built yet"};
}

}  // namespace halvo
