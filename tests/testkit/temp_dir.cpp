/*
 * Makes a uniquely named folder with mkdtemp and removes its tree through error_code overloads, so
 * a failed removal is ignored.
 */
#include "testkit/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace halvo::test {

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data())) path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

void TempDir::clear() const {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path_, ec))
    std::filesystem::remove_all(e.path(), ec);
}

}  // namespace halvo::test
