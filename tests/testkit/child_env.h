#pragma once

#include <string>
#include <vector>

namespace halvo::test {

// The sanitizers' option variables of this process ("TSAN_OPTIONS=..."), for children started
// with a clean environment: their findings must be judged with the same suppressions and
// settings as the test's own.
std::vector<std::string> sanitizerEnv();

// The same as words for a shell command line, each single-quoted and followed by a blank.
std::string sanitizerEnvWords();

}  // namespace halvo::test
