#pragma once

#include <string>

#include "common/json.h"
#include "firmware/bundle.h"
#include "firmware/host_update.h"

namespace halvo {

// The version a local install declares: the bundle's, trimmed, or kLocalUploadVersion.
std::string localInstallVersion(const std::string& declared);

// The two uploads of a local install, with the same authorization block in both manifests.
PreparedInstall prepareLocalInstall(const FirmwareBundle& images, const json& auth);

}  // namespace halvo
