#pragma once

#include <string>
#include <utility>
#include <vector>

namespace halvo::test {

// One entry of a ZIP archive that Python's zipfile writes: its name as stored (a name ending in
// "/" is a folder), its bytes, and its compression: "store", "deflate", "bzip2" or "lzma".
struct ToolZipEntry {
  std::string name;
  std::string bytes;
  std::string method = "deflate";
};

// Writes the archive with Python's zipfile, entries in this order. Names are stored as given:
// with backslashes as .NET writes them, or twice (zipfile only warns). False when python3
// failed.
bool pythonZip(const std::string& path, const std::vector<ToolZipEntry>& entries);

// Writes each (relative path, bytes) under dir, making the folders.
void writeTree(const std::string& dir,
               const std::vector<std::pair<std::string, std::string>>& files);

// Runs `zip ARGS` (shell words) with dir as the working folder, quietly; its exit status.
int runZip(const std::string& dir, const std::string& args);

// The metadata a Mac writes beside each file (as "._name", or under "__MACOSX/" in a Finder
// zip): an AppleDouble header padded to 4 KiB.
std::string appleDouble();

// A PlatformIO build folder's files in the order it lists them: boot loader, partition table,
// these application and filesystem images, and the linked program.
std::vector<std::pair<std::string, std::string>> platformioBuild(const std::string& app,
                                                                 const std::string& littlefs);

// The word single-quoted for a POSIX shell.
std::string shellQuoted(const std::string& word);

}  // namespace halvo::test
