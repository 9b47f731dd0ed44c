#pragma once

#include <sys/types.h>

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

// halvoctl started in the background in the same clean environment as runHalvoctl, from
// argument words (no shell), so that a test can signal it by its PID. Its standard output goes
// to dir/stdout.txt and its standard error to dir/stderr.txt. The destructor kills it by its PID
// if it still runs.
class HalvoctlChild {
 public:
  HalvoctlChild(const std::string& dir, const std::vector<std::string>& args,
                const std::vector<std::string>& env = {});
  ~HalvoctlChild();
  HalvoctlChild(const HalvoctlChild&) = delete;
  HalvoctlChild& operator=(const HalvoctlChild&) = delete;

  bool started() const { return pid_ > 0; }
  // Its standard error so far.
  std::string err() const;
  // Sends sig to it; false once it has ended.
  bool signal(int sig);
  // Waits at most limit for its end (then kills it: exitCode -1) and gives what it printed.
  HalvoctlRun wait(std::chrono::seconds limit = std::chrono::seconds(120));

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// Runs `halvoctl discover` as runHalvoctl does until it lists a controller at each of ips, for
// at most limit: a simulator that has just started, above all under a sanitizer, may not answer
// the first discovery yet.
bool waitUntilDiscovered(const std::string& dir, const std::vector<std::string>& ips,
                         std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace halvo::test
