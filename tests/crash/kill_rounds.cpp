#include "kill_rounds.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/app_config.h"
#include "common/json.h"
#include "testkit/child_env.h"
#include "testkit/test_files.h"

namespace halvo::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kRunBound = std::chrono::seconds(60);

off_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// Strict JSON (as any other reader would take it) and one object as the program reads it.
bool isWholeObject(const std::string& bytes) {
  return json::accept(bytes) && parseOneObject(bytes).has_value();
}

std::vector<std::string> splitLines(const std::string& text, std::string& tail) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  tail = text.substr(start);
  return lines;
}

void checkSettings(const Expected& expected, const std::string& path, Findings& found) {
  if (expected.settings.empty()) return;
  if (!fs::exists(path)) {
    found.problems.push_back("settings.json is gone");
    return;
  }
  const std::string bytes = readAll(path);
  if (!json::accept(bytes) || !json::parse(bytes).is_object())
    found.problems.push_back("settings.json is not one JSON object: " + bytes.substr(0, 200));
  const AppConfig got = decodeAppConfig(bytes);
  const std::pair<std::string, std::string> held{got.backupRoot, got.cloudManifestURL};
  if (std::find(expected.settings.begin(), expected.settings.end(), held) ==
      expected.settings.end())
    found.problems.push_back("settings.json holds backup root '" + got.backupRoot +
                             "' and manifest '" + got.cloudManifestURL + "'");
}

void checkQueue(const Expected& expected, Findings& found) {
  if (expected.queue.empty()) return;
  std::string tail;
  found.queueLines = splitLines(readAll(expected.queue), tail);
  found.queueHasTail = !tail.empty();
  found.queueTailIsWholeRecord = found.queueHasTail && isWholeObject(tail);
  found.queueTail = tail;
  const auto& torn = expected.queueTorn;
  for (size_t i = 0; i < found.queueLines.size(); ++i) {
    if (!isWholeObject(found.queueLines[i]) &&
        std::find(torn.begin(), torn.end(), found.queueLines[i]) == torn.end())
      found.problems.push_back("queue line " + std::to_string(i + 1) + " of " +
                               std::to_string(found.queueLines[i].size()) +
                               " bytes is not one JSON object");
  }
  for (size_t i = 0; i < expected.queueSeed.size(); ++i) {
    if (i >= found.queueLines.size() || found.queueLines[i] != expected.queueSeed[i])
      found.problems.push_back("queued record " + std::to_string(i + 1) + " from before is lost");
  }
}

// Whether a backup file reads whole: JSON files as one value, NDJSON files line by line.
bool fileIsWhole(const fs::path& file) {
  const std::string bytes = readAll(file.string());
  if (file.extension() == ".json") return isOneValue(bytes);
  if (file.extension() != ".ndjson") return true;
  std::string tail;
  for (const auto& line : splitLines(bytes, tail))
    if (!line.empty() && !isOneValue(line)) return false;
  return tail.empty() || isOneValue(tail);
}

void checkFolder(const Expected& expected, const fs::path& folder, Findings& found) {
  const auto meta = parseOneObject(readAll((folder / "metadata.json").string()));
  if (!meta) {
    found.problems.push_back(folder.string() + ": metadata.json does not parse");
    return;
  }
  const std::string ip = meta->value("ip", "");
  const auto allowed = expected.configs.find(ip);
  const fs::path config = folder / "config.json";
  if (!fs::exists(config)) {
    found.problems.push_back(folder.string() + ": metadata.json without config.json");
    return;
  }
  const std::string bytes = readAll(config.string());
  if (allowed == expected.configs.end() || !allowed->second.contains(bytes)) {
    found.problems.push_back(folder.string() + ": config.json (" + std::to_string(bytes.size()) +
                             " bytes) is not the controller's config");
    return;
  }
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // A temporary file is never read as a backup; a rewrite of this folder left it.
    if (name.find(".tmp-") != std::string::npos) continue;
    if (!fileIsWhole(entry.path())) {
      found.problems.push_back(folder.string() + ": " + name + " is not whole");
      return;
    }
  }
  ++found.completeFolders[ip];
}

}  // namespace

void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

ChildRun runChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& logDir, const KillPlan& plan) {
  ChildRun run;
  const std::string outPath = logDir + "/child-out.txt", errPath = logDir + "/child-err.txt";
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::string> args = argv, vars = env;
  auto argp = pointers(args), envp = pointers(vars);
  const off_t watchedSize = plan.whenGrows.empty() ? 0 : std::max<off_t>(sizeOf(plan.whenGrows), 0);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  if (pid < 0) return run;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    const auto elapsed = Clock::now() - start;
    const bool due = (plan.after && elapsed >= *plan.after) ||
                     (!plan.whenGrows.empty() && sizeOf(plan.whenGrows) > watchedSize);
    if (due || elapsed >= kRunBound) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      run.killed = due;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(plan.whenGrows.empty() ? 2000 : 100));
  }
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  run.out = readAll(outPath);
  run.err = readAll(errPath);
  return run;
}

RoundHome makeRoundHome(const std::string& parent, const std::string& name) {
  RoundHome h;
  h.dir = parent + "/" + name;
  h.home = h.dir + "/home";
  h.config = h.dir + "/config";
  h.settingsFolder = h.config + "/" + kSettingsFolderName;
  h.settings = h.settingsFolder + "/" + kSettingsFileName;
  h.queue = h.settingsFolder + "/support-messages.ndjson";
  h.backupRoot = h.home + "/" + kBackupFolderName;
  fs::create_directories(h.home);
  fs::create_directories(h.settingsFolder);
  return h;
}

std::vector<std::string> baseEnv(const RoundHome& home) {
  auto env = sanitizerEnv();
  for (auto var :
       {"HOME=" + home.home, "XDG_CONFIG_HOME=" + home.config, "XDG_RUNTIME_DIR=" + home.dir,
        std::string("PATH=/usr/bin:/bin"), std::string("TZ=UTC")})
    env.push_back(std::move(var));
  return env;
}

Findings inspect(const Expected& expected) {
  Findings found;
  checkSettings(expected, expected.settingsPath, found);
  checkQueue(expected, found);
  for (const auto& root : expected.backupRoots) {
    if (!fs::exists(root)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_directory()) continue;
      if (fs::exists(entry.path() / "metadata.json")) {
        checkFolder(expected, entry.path(), found);
      } else if (fs::exists(entry.path() / "config.json")) {
        ++found.foldersWithoutMetadata;
      }
    }
  }
  return found;
}

KillMoments::KillMoments() {
  const char* given = std::getenv("HALVO_CRASH_SEED");
  seed_ = given != nullptr ? std::strtoull(given, nullptr, 10)
                           : static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  gen_.seed(seed_);
}

std::chrono::milliseconds KillMoments::uniform(std::chrono::milliseconds upTo) {
  std::uniform_int_distribution<int64_t> pick(0, std::max<int64_t>(upTo.count(), 0));
  return std::chrono::milliseconds(pick(gen_));
}

}  // namespace halvo::test
