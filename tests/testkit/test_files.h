#pragma once

#include <string>
#include <utility>
#include <vector>

namespace halvo::test {

// A ZIP archive with these (name, bytes) entries, written by libzip.
void writeZip(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& entries);

// The file's bytes; empty when it cannot be read.
std::string readAll(const std::string& path);

// The backup folders under root (those holding a config.json), at any depth; none when root is
// missing.
std::vector<std::string> backupFolders(const std::string& root);

// The records of RFC 4180 text (CRLF or LF line ends), each a list of unquoted fields.
std::vector<std::vector<std::string>> parseCsv(const std::string& text);

}  // namespace halvo::test
