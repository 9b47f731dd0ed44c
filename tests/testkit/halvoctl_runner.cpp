/*
 * Runs the halvoctl binary for tests, either through a shell to its end or as a forked child that
 * a test can signal and wait for. Both ways start from an almost empty environment and leave the
 * standard error in a file under the test's directory, which is read back once the run is over.
 * The discovery wait is built on the first way and repeats whole runs until all addresses have
 * shown up.
 */
#include "testkit/halvoctl_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "testkit/child_env.h"
#include "testkit/test_files.h"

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
  // `env -i` drops everything inherited, so what halvoctl needs must be named here. dir stands
  // unquoted and must be free of blanks and shell characters; args and env are meant to be split
  // by the shell.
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
  // The shell passes on the status of its last command, here that of `timeout`, or of a failed cd.
  // -1 means that the shell itself did not exit normally.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.lines = linesOf(r.out);
  r.err = readAll(errPath);
  r.errLines = linesOf(r.err);
  return r;
}

HalvoctlChild::HalvoctlChild(const std::string& dir, const std::vector<std::string>& args,
                             const std::vector<std::string>& env)
    : dir_(dir) {
  std::vector<std::string> argv = {HALVOCTL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = {"HOME=" + dir + "/home", "XDG_CONFIG_HOME=" + dir + "/config",
                                   "PATH=/usr/bin:/bin"};
  for (const auto& var : sanitizerEnv()) envp.push_back(var);
  envp.insert(envp.end(), env.begin(), env.end());
  // Everything the child needs is made before the fork: after it only exec-safe calls.
  std::vector<char*> argvPtrs, envPtrs;
  // These pointers lead into the strings of argv and envp, so neither vector may change from here
  // on.
  for (auto& a : argv) argvPtrs.push_back(a.data());
  argvPtrs.push_back(nullptr);
  for (auto& e : envp) envPtrs.push_back(e.data());
  envPtrs.push_back(nullptr);
  const std::string outPath = dir + "/stdout.txt";
  const std::string errPath = dir + "/stderr.txt";
  // An earlier run's output must not pass for this one's.
  ::unlink(outPath.c_str());
  ::unlink(errPath.c_str());

  pid_ = ::fork();
  // The parent leaves here, also when the fork failed: pid_ is then -1 and started() is false.
  if (pid_ != 0) return;
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // dup2 gives descriptors 1 and 2 without the close-on-exec flag, so they survive the exec while
  // out and err close. _exit ends the child without running the exit handlers or flushing the
  // buffers copied from the test.
  if (out < 0 || err < 0 || ::chdir(dir.c_str()) != 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
    ::_exit(127);
  ::execve(argvPtrs[0], argvPtrs.data(), envPtrs.data());
  ::_exit(127);
}

HalvoctlChild::~HalvoctlChild() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string HalvoctlChild::err() const {
  return readAll(dir_ + "/stderr.txt");
}

bool HalvoctlChild::signal(int sig) {
  return pid_ > 0 && ::kill(pid_, sig) == 0;
}

HalvoctlRun HalvoctlChild::wait(std::chrono::seconds limit) {
  HalvoctlRun r;
  if (pid_ <= 0) return r;
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + limit;
  pid_t ended = 0;
  // With WNOHANG, 0 means still running, the PID means ended and reaped, and -1 is an error; the
  // loop goes on only for 0.
  while ((ended = ::waitpid(pid_, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (ended == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  } else if (ended == pid_ && WIFEXITED(status)) {
    // A child ended by a signal keeps the exitCode of -1.
    r.exitCode = WEXITSTATUS(status);
  }
  // The PID may be reused once the child is reaped, so neither signal() nor the destructor may use
  // it again. A second wait() returns an empty run.
  pid_ = -1;
  r.out = readAll(dir_ + "/stdout.txt");
  r.lines = linesOf(r.out);
  r.err = readAll(dir_ + "/stderr.txt");
  r.errLines = linesOf(r.err);
  return r;
}

bool waitUntilDiscovered(const std::string& dir, const std::vector<std::string>& ips,
                         std::chrono::seconds limit) {
  // Checked only between runs, so there is at least one discovery, and the last may end after the
  // limit.
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    const auto r = runHalvoctl(dir, "discover --seconds 1");
    size_t found = 0;
    // Counts addresses, not lines: the break keeps a controller listed twice from counting twice.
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
