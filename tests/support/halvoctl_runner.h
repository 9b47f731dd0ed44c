#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace halvo::test {

struct HalvoctlRun {
  int exitCode = -1;  // 124 when `timeout` ended it
  std::string out;
  std::vector<std::string> lines;  // out, line by line
  std::string err;
  std::vector<std::string> errLines;  // err, line by line
};

// Runs `halvoctl ARGS` (shell words) in dir with a clean environment: HOME and the settings
// under dir, the sanitizers' options, then env ("NAME=value" words). Its standard error goes
// to dir/stderr.txt; `timeout` ends it should it ever hang.
HalvoctlRun runHalvoctl(const std::string& dir, const std::string& args,
                        const std::string& env = "");

// Runs `halvoctl discover` as runHalvoctl does until it lists a controller at each of ips, for
// at most limit: a simulator that has just started, above all under a sanitizer, may not answer
// the first discovery yet.
bool waitUntilDiscovered(const std::string& dir, const std::vector<std::string>& ips,
                         std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace halvo::test
