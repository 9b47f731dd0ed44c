#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace halvo::test {

// Writes text to path as a Python script saves it: open(path, "w", encoding=..., newline=...),
// so UTF-16 (with its byte-order mark, or none for "utf-16-le"), "utf-8-sig" and CRLF line ends
// come from the real codecs. False when python3 failed.
inline bool writeAsPythonDoes(const std::string& path, const std::string& text,
                              const std::string& encoding, const std::string& newline = "\\n") {
  const std::string source = path + ".source";
  std::ofstream(source, std::ios::binary) << text;
  const std::string command =
      "python3 -c \"import sys; t = open(sys.argv[1], encoding='utf-8', newline='').read(); "
      "open(sys.argv[2], 'w', encoding='" +
      encoding + "', newline='" + newline + "').write(t)\" '" + source + "' '" + path + "'";
  const bool ok = std::system(command.c_str()) == 0;
  std::filesystem::remove(source);
  return ok;
}

}  // namespace halvo::test
