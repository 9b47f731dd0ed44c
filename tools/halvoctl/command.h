#pragma once

#include <csignal>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/commands.h"
#include "reporter.h"

namespace halvoctl {

using Args = std::vector<std::string_view>;

// Exit codes, as Unix tools use them.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
// 128 + SIGINT, the status a shell gives a command that an interrupt ended.
inline constexpr int kExitStopped = 130;

// --seconds takes a whole number from 1 to this.
inline constexpr int kMaxSeconds = 3600;

// While it lives (main holds one for the whole command), SIGINT and SIGTERM request the
// command's stop instead of ending the process, the same for every command: each stops at a
// point of its own where nothing is left half done.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  int readEnd_ = -1;
  int writeEnd_ = -1;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  std::thread watcher_;
};

// The command's stop, and whether it was requested.
std::stop_token commandStop();
bool stopRequested();

// A command's help after its usage line: what it does, then its options, the shared ones
// (--seconds, --address) last.
std::string commandHelp(const halvo::CommandInfo& command);

// The one writer of result lines: text on stdout with its control characters escaped, as it
// may come from the network, then a line feed, whole even when threads print at once. False
// once stdout has failed.
bool writeResultLine(const std::string& text);

// One line on stderr about a bad argument; returns kExitUsage.
int usageError(const std::string& message);

// What an option parser found at args[i]: not this option, its value, or a bad use of it.
struct OptionMatch {
  bool matched = false;
  std::string_view value;
  std::string error;  // set when matched but unusable
};
// "--name value" or "--name=value" at args[i]; advances i past what it used.
OptionMatch takeOption(const Args& args, size_t& i, std::string_view name);
// A whole number from min to max; the error names the option.
halvo::Result<int> parseWholeNumber(std::string_view option, std::string_view text, int min,
                                    int max);

// Progress and errors on stderr, one line each; prefixed with the program's name.
class StderrReporter : public halvo::Reporter {
 public:
  void status(const std::string& text) override;
  void progress(const std::string& text, double fraction) override;
  void error(const halvo::Error& error) override;
};

// The commands themselves, one file each: run gets the arguments after the command's name and
// returns the exit code; results go to stdout, one line per controller, everything else to stderr.
int runDiscover(const Args& args);
int runDoctor(const Args& args);
int runBackup(const Args& args);
int runVersions(const Args& args);
int runUpdate(const Args& args);
int runInstall(const Args& args);
int runPush(const Args& args);
int runReset(const Args& args);
int runStandard(const Args& args);
int runSupport(const Args& args);
int runProbe(const Args& args);
int runHistory(const Args& args);
int runDiff(const Args& args);
int runRestore(const Args& args);
int runPrune(const Args& args);

}  // namespace halvoctl
