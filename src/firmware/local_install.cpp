#include "firmware/local_install.h"

#include "common/digest.h"
#include "common/text.h"
#include "common/values.h"

namespace halvo {

std::string localInstallVersion(const std::string& declared) {
  return fallback(trim(declared), kLocalUploadVersion);
}

PreparedInstall prepareLocalInstall(const FirmwareBundle& images, const json& auth) {
  const std::string version = localInstallVersion(images.version);
  PreparedInstall install;
  install.filesystem = {images.fsFileName,
                        buildUploadManifest(auth, "filesystem", sha256Hex(images.fs), version),
                        std::make_shared<const std::string>(images.fs)};
  install.app = {images.appFileName,
                 buildUploadManifest(auth, "app", sha256Hex(images.app), version),
                 std::make_shared<const std::string>(images.app)};
  return install;
}

}  // namespace halvo
