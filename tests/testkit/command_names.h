#pragma once

// Test names made from the table of commands, so that a new command's cases get theirs without
// a hand-kept list.

#include <cctype>
#include <string>
#include <string_view>

#include "common/commands.h"

namespace halvo::test {

// Each run of letters and digits, its first letter in upper case, the rest dropped:
// "Reset (Keep Network)" is "ResetKeepNetwork", "backup --all" is "BackupAll".
inline std::string wordsAsName(std::string_view words) {
  std::string name;
  bool wordStart = true;
  for (const char ch : words) {
    const auto c = static_cast<unsigned char>(ch);
    if (!std::isalnum(c)) {
      wordStart = true;
      continue;
    }
    name += static_cast<char>(wordStart ? std::toupper(c) : c);
    wordStart = false;
  }
  return name;
}

inline std::string caseName(WindowCommand command) {
  return wordsAsName(windowButton(command).label);
}

// A halvoctl command in one of its forms ("" or an option such as "--all").
inline std::string caseName(CommandId command, std::string_view form) {
  return wordsAsName(std::string(commandInfo(command).name) + " " + std::string(form));
}

}  // namespace halvo::test
