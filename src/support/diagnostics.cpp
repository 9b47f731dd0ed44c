#include "support/diagnostics.h"

namespace halvo {

SupportCollection collectSupportAttachments(const BackupContext&, const std::vector<Device>&,
                                            const std::string&, const SupportProgressFn&) {
  return {};
}

std::string createSupportAttachmentSessionDir(const BackupContext&) {
  return {};
}

void writeSupportAttachmentToDisk(const std::string&, const SupportDeviceAttachment&) {}

std::string supportAttachmentFolderName(const SupportDeviceAttachment&) {
  return {};
}

std::string supportAttachmentMetadata(const SupportDeviceAttachment&) {
  return {};
}

void fillVirtualDiagnostics(SupportDeviceAttachment&, const Device&, int64_t) {}

}  // namespace halvo
