#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace halvo {

// Creates a backup folder and its missing parents with permission 0755.
Status makeBackupFolder(const std::string& path);
// Writes one backup file with permission 0600, replacing a file of the same name whole. The
// file may still sit in memory until syncBackupFolder.
Status writeBackupFile(const std::string& path, std::string_view bytes);
// Brings the folder and every backup file written so far to the disk.
Status syncBackupFolder(const std::string& path);

}  // namespace halvo
