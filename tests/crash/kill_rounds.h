#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace halvo::test {

// A program run as a child process with its own environment, its output kept in files.
struct ChildRun {
  bool killed = false;  // ended by our SIGKILL
  int exitCode = -1;    // when it exited on its own
  std::chrono::milliseconds took{0};
  std::string out, err;
};

// How a run ends: on its own (within a bound), after a delay, or the moment a file grows.
struct KillPlan {
  std::optional<std::chrono::milliseconds> after;
  std::string whenGrows;  // a path; empty: not watched
};

// Runs argv[0] with exactly env (NAME=value words), stdout and stderr in files under logDir.
// A run that outlives its bound of 60 s is killed and reported as not killed by the plan.
ChildRun runChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& logDir, const KillPlan& plan = {});

// One round's folders: HOME, the settings folder, the default backup root.
struct RoundHome {
  std::string dir, home, config, settingsFolder, settings, queue, backupRoot;
};
RoundHome makeRoundHome(const std::string& parent, const std::string& name);
// HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR, PATH and TZ for a child in this home.
std::vector<std::string> baseEnv(const RoundHome& home);

// What every state a kill may leave must show.
struct Expected {
  std::string settingsPath;
  // The settings the file may hold, as the program decodes it; empty: no settings file check.
  std::vector<std::pair<std::string, std::string>> settings;  // backup root, manifest URL
  // config.json bytes a controller (by address) may have given.
  std::map<std::string, std::set<std::string>> configs;
  std::vector<std::string> backupRoots;
  std::string queue;  // empty: no queue check
  std::vector<std::string> queueSeed;
  // Lines a killed writer left torn, which stay in the queue and which readers skip.
  std::vector<std::string> queueTorn;
};

// What the files show after a run; problems in plain words.
struct Findings {
  std::vector<std::string> problems;
  std::vector<std::string> queueLines;  // newline-terminated lines
  bool queueTailIsWholeRecord = false;  // an unterminated last line that is one JSON object
  bool queueHasTail = false;
  std::string queueTail;
  std::map<std::string, int> completeFolders;  // by controller address
  int foldersWithoutMetadata = 0;              // holding files, but no metadata.json
};
Findings inspect(const Expected& expected);

// The random kill moments of a test: the seed comes from HALVO_CRASH_SEED or the clock, and
// is printed so that a failure can be replayed.
class KillMoments {
 public:
  KillMoments();
  uint64_t seed() const { return seed_; }
  std::chrono::milliseconds uniform(std::chrono::milliseconds upTo);

 private:
  uint64_t seed_;
  std::mt19937_64 gen_;
};

void writeText(const std::string& path, const std::string& text);

}  // namespace halvo::test
