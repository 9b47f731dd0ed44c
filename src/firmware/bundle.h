#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/remote_transfer.h"
#include "common/result.h"

namespace halvo {

// An entry larger than what a remote download may hold is never read into memory, and only the
// entries an install uses are read: a crafted archive must not exhaust it.
inline constexpr int64_t kBundleEntryLimit = kDownloadLimit;

// What a firmware bundle holds for an install.
struct FirmwareBundle {
  std::string appFileName;  // last path element
  std::string app;
  std::string fsFileName;  // last path element
  std::string fs;
  std::string version;  // declared by the bundle's manifest.json; may be empty
};

// Reads a ZIP bundle: the images named by its manifest.json (or found among its .bin entries),
// checked against the manifest's checksums.
Result<FirmwareBundle> loadFirmwareBundleZip(const std::string& path);
// The same for an archive already in memory; the bytes must stay unchanged during the call.
Result<FirmwareBundle> loadFirmwareBundleZipBytes(std::string_view bytes);

}  // namespace halvo
