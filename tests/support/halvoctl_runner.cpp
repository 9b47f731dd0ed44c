#include "support/halvoctl_runner.h"

#include <sys/wait.h>

#include <cstdio>
#include <sstream>

#include "common/json.h"
#include "support/child_env.h"
#include "support/test_files.h"

namespace halvo::test {
namespace {

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

HalvoctlRun runHalvoctl(const std::string& dir, const std::string& args, const std::string& env) {
  HalvoctlRun r;
  const std::string errPath = dir + "/stderr.txt";
  const std::string command = "cd " + dir + " && env -i HOME=" + dir +
                              "/home XDG_CONFIG_HOME=" + dir + "/config PATH=/usr/bin:/bin " +
                              sanitizerEnvWords() + env + " timeout 300 " + HALVOCTL_PATH + " " +
                              args + " 2>" + errPath;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = ::pclose(p);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.lines = linesOf(r.out);
  r.err = readAll(errPath);
  r.errLines = linesOf(r.err);
  return r;
}

bool waitUntilDiscovered(const std::string& dir, const std::vector<std::string>& ips,
                         std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    const auto r = runHalvoctl(dir, "discover --seconds 1");
    size_t found = 0;
    for (const auto& ip : ips) {
      for (const auto& line : r.lines) {
        const auto device = parseOneObject(line);
        if (device && asString(*device, "ip") == ip) {
          ++found;
          break;
        }
      }
    }
    if (found == ips.size()) return true;
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

}  // namespace halvo::test
