/*
 * Gathers the sanitizer options set in this process, as NAME=value strings or quoted for a shell;
 * unset variables are left out.
 */
#include "testkit/child_env.h"

#include <cstdlib>

namespace halvo::test {

std::vector<std::string> sanitizerEnv() {
  std::vector<std::string> out;
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) out.push_back(std::string(name) + "=" + value);
  }
  return out;
}

std::string sanitizerEnvWords() {
  std::string words;
  for (const auto& var : sanitizerEnv()) {
    words += '\'';
    // A quote closes the word, adds an escaped quote and reopens it.
    for (const char c : var) words += c == '\'' ? std::string("'\\''") : std::string(1, c);
    words += "' ";
  }
  return words;
}

}  // namespace halvo::test
