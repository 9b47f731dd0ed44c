#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace halvo {

// Creates a backup folder and its missing parents with permission 0755.
Status makeBackupFolder(const std::string& path);
// A folder that one backup made for itself, and every folder made on the way to it.
struct FreshFolder {
  std::string path;
  std::vector<std::string> made;  // outermost first; path is the last
};
// Creates parent's missing folders (0755), then a folder in parent that was not there before:
// stem, or stem-2, stem-3, ... when that name is taken, so two backups in one second never
// share a folder. Errors read "mkdir PATH: reason".
Result<FreshFolder> makeFreshBackupFolder(const std::string& parent, const std::string& stem);
// Takes back what makeFreshBackupFolder made, innermost first, each folder only while it is
// empty: nothing that another backup put there is lost.
void removeFreshFolder(const FreshFolder& folder);

// Writes one backup file with permission 0600, replacing a file of the same name whole. The
// file may still sit in memory until syncBackupFolder.
Status writeBackupFile(const std::string& path, std::string_view bytes);
// Brings the folder and every backup file written so far to the disk.
Status syncBackupFolder(const std::string& path);

}  // namespace halvo
