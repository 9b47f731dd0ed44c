#include "sim/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testkit/wait.h"

namespace halvo::test {
namespace {

using Clock = std::chrono::steady_clock;

// A pipe whose ends close on exec; atomically where pipe2 exists (Linux), as other threads
// may start programs meanwhile.
bool openPipe(int ends[2]) {
#ifdef __linux__
  return ::pipe2(ends, O_CLOEXEC) == 0;
#else
  if (::pipe(ends) != 0) return false;
  for (int i = 0; i < 2; ++i) ::fcntl(ends[i], F_SETFD, FD_CLOEXEC);
  return true;
#endif
}

// Starts halvo-sim with stdout and stderr on pipes; the fds are returned in out/err. In a
// named namespace through `ip netns exec`, which execs in place, so the PID stays the sim's.
pid_t spawn(const std::vector<std::string>& args, const std::string& netns, int& out, int& err) {
  int outPipe[2], errPipe[2];
  if (!openPipe(outPipe) || !openPipe(errPipe)) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    std::vector<std::string> words;
    if (!netns.empty()) words = {"ip", "netns", "exec", netns};
    words.push_back(HALVO_SIM_PATH);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  out = outPipe[0];
  err = errPipe[0];
  return pid;
}

// Reads what is there within the wait; false at end of file.
bool readSome(int fd, std::string& into, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, waitMs) <= 0) return true;
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}

int waitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

}  // namespace

SimProcess::SimProcess() = default;

SimProcess::~SimProcess() {
  stop();
}

bool SimProcess::start(const json& fleet, const std::string& netns) {
  const std::string fleetPath = writeFile(dir_, "fleet.json", fleet.dump(2));
  int out = -1;
  pid_ = spawn({"--fleet", fleetPath, "--record", dir_ + "/record.jsonl"}, netns, out, stderrFd_);
  if (pid_ < 0) return false;
  ::close(out);
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    if (stderr_.find("halvo-sim: ready\n") != std::string::npos) return true;
    if (!readSome(stderrFd_, stderr_, 50)) return false;
  }
  return false;
}

int SimProcess::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  const int code = waitExit(pid_, std::chrono::seconds(5));
  pid_ = -1;
  // The pipe ends with the process; take what it wrote last.
  const auto end = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < end && readSome(stderrFd_, stderr_, 20)) {
  }
  ::close(stderrFd_);
  stderrFd_ = -1;
  return code;
}

std::vector<json> SimProcess::record() const {
  std::vector<json> lines;
  std::ifstream in(dir_ + "/record.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto v = parseOneValue(line);
    if (v) lines.push_back(*v);
  }
  return lines;
}

json SimProcess::waitForRecord(const std::function<bool(const json&)>& pred,
                               std::chrono::milliseconds limit) const {
  json found;
  waitFor(
      [&] {
        for (const auto& line : record()) {
          if (pred(line)) {
            found = line;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

SimRun runSim(const std::vector<std::string>& args) {
  SimRun run;
  int out = -1, err = -1;
  const pid_t pid = spawn(args, {}, out, err);
  if (pid < 0) return run;
  const auto end = Clock::now() + std::chrono::seconds(10);
  bool outOpen = true, errOpen = true;
  while ((outOpen || errOpen) && Clock::now() < end) {
    if (outOpen) outOpen = readSome(out, run.out, 10);
    if (errOpen) errOpen = readSome(err, run.err, 10);
  }
  ::close(out);
  ::close(err);
  run.exitCode = waitExit(pid, std::chrono::seconds(1));
  return run;
}

std::string writeFile(const std::string& dir, const std::string& name, const std::string& text) {
  const std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

httplib::Client simClient(const std::string& ip, int port) {
  httplib::Client cli(ip, port);
  cli.set_connection_timeout(std::chrono::seconds(2));
  cli.set_read_timeout(std::chrono::seconds(5));
  cli.set_write_timeout(std::chrono::seconds(5));
  return cli;
}

json controllerAt(const std::string& ip, json extra) {
  json c = {{"ip", ip}, {"name", "Ctl " + ip}};
  c.update(extra);
  return c;
}

}  // namespace halvo::test
