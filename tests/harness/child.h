#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvo::test {

struct ChildRun {
  int exitCode = -1;   // -1: did not start, was killed, or outlived the limit
  std::string output;  // standard output and error, interleaved
};

// Runs argv[0] (a path) with this process's environment changed by env: a value sets the
// variable, nothing removes it. Waits at most limitSeconds, then kills it by its PID.
ChildRun runChild(const std::vector<std::string>& argv,
                  const std::map<std::string, std::optional<std::string>>& env,
                  int limitSeconds = 60);

}  // namespace halvo::test
