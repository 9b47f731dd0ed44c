#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "testkit/temp_dir.h"

namespace halvo::test {

// The real halvo-sim binary as a child process, on a fleet written to a temporary folder,
// with its request record in that folder. The destructor ends it by its PID.
class SimProcess {
 public:
  SimProcess();
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // Starts the simulator (inside the named network namespace, if one is given) and waits for
  // "halvo-sim: ready"; false when it exits or stays silent.
  bool start(const json& fleet, const std::string& netns = {});
  // SIGTERM, then the exit status (-1 when it had to be killed).
  int stop();

  const std::string& stderrText() const { return stderr_; }
  // The record file's lines so far, parsed.
  std::vector<json> record() const;
  // Waits until a record line satisfies pred; returns it, or null.
  json waitForRecord(const std::function<bool(const json&)>& pred,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  std::string dir() const { return dir_; }

 private:
  TempDir temp_{"halvo-sim-test"};
  std::string dir_ = temp_.path();
  pid_t pid_ = -1;
  int stderrFd_ = -1;
  std::string stderr_;
};

struct SimRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};
// Runs halvo-sim with the arguments to its end (at most 10 s).
SimRun runSim(const std::vector<std::string>& args);

// Writes text to a file in dir; returns its path.
std::string writeFile(const std::string& dir, const std::string& name, const std::string& text);

// A client for one simulated server, with short time limits.
httplib::Client simClient(const std::string& ip, int port = 80);

// A minimal controller entry of a fleet file.
json controllerAt(const std::string& ip, json extra = json::object());

}  // namespace halvo::test
