#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "command.h"
#include "discovery/agent.h"
#include "discovery/controller_result.h"
#include "firmware/operations.h"
#include "maintenance/push_preview.h"

namespace halvoctl {

// --- Arguments ---

// What a command accepts beside its words (positional arguments). Every command that
// discovers takes --seconds and --address; every command that takes a safety backup takes
// --root and --report.
struct ArgSpec {
  std::vector<std::string_view> flags = {};     // e.g. "--all"
  std::vector<std::string_view> options = {};   // one value each, at most once
  std::vector<std::string_view> repeated = {};  // one value each, as often as given
  bool seconds = true;
  int defaultSeconds = 5;
  bool root = false;
  bool report = false;
};

struct ParsedArgs {
  std::set<std::string, std::less<>> flags;
  std::map<std::string, std::string, std::less<>> options;
  std::map<std::string, std::vector<std::string>, std::less<>> repeated;
  std::vector<std::string> words;
  int seconds = 5;
  std::string root;    // trimmed; empty when not given
  std::string report;  // --report FILE, trimmed; empty when not given
  // --address A, each checked, in the order given.
  std::vector<std::string> addresses;

  bool has(std::string_view flag) const { return flags.contains(flag); }
  std::optional<std::string> option(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;
};

// The usage error's text, or the arguments.
halvo::Result<ParsedArgs> parseArgs(const Args& args, const ArgSpec& spec);
// The options the table of commands lists for the command, as its help shows them.
ArgSpec argSpec(halvo::CommandId id);
halvo::Result<ParsedArgs> parseArgs(const Args& args, halvo::CommandId id);

// For commands that take "--all | TARGET...": the usage error's text, or empty.
std::string allOrTargetsError(const ParsedArgs& args, std::string_view command);

// --- What every command shares ---

// The environment variable that alone gives halvoctl its admin code.
inline constexpr const char* kAdminCodeVariable = "HALVO_ADMIN_CODE";
// The admin code from the environment; empty when unset.
std::string adminCodeFromEnvironment();

// --root, else the settings file's backup root, else the default; absolute. halvoctl never
// saves it.
std::string backupRoot(const std::string& given);

// The firmware commands' context: the manifest address the manager would use (the
// environment, the settings file, the built-in address) and the backup root. With stop, a
// stop requested during the safety backup ends the command after it (single-target changes).
halvo::UpdateContext firmwareContext(halvo::Agent& agent, const std::string& root,
                                     std::stop_token stop = {});
// The backup context of a single-target change: the command's stop ends it after its safety
// backup, before the change is sent.
halvo::BackupContext changeBackupContext(halvo::Agent& agent, const std::string& root);

// A TARGET selects every controller whose device ID or IP address equals it, or whose display
// label equals it ignoring case.
bool matchesTarget(const halvo::Device& device, const std::string& target);

struct TargetChoice {
  std::vector<halvo::Device> chosen;  // in listing order
  std::vector<std::string> missing;   // targets that matched nothing, in the order given
  // Targets that matched several controllers where one is required, with the count.
  std::vector<std::pair<std::string, std::size_t>> ambiguous;
};
// Every listed controller (all = true) or those the targets select. With one, a target that
// matches several controllers selects none of them: a name alone never changes several
// controllers at once.
TargetChoice chooseTargets(const std::vector<halvo::Device>& listed, bool all,
                           const std::vector<std::string>& targets, bool one = false);

// The added addresses a command looks at: the settings file's "extra_addresses" (an entry
// refused there is said on stderr and left out), then the --address options, expanded.
std::vector<std::string> addedAddresses(const std::vector<std::string>& given,
                                        halvo::Reporter& report);

// Discovery for the command's life: finds controllers for `seconds` on creation, at the
// addresses added in the settings file and by --address too, or until the command's stop;
// stops on destruction.
class Session {
 public:
  explicit Session(const ParsedArgs& args);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  halvo::Agent& agent() { return agent_; }
  // The command was stopped during discovery: it does nothing more (see stoppedBeforeWork).
  bool stopped() const { return stopped_; }
  StderrReporter& report() { return report_; }
  TargetChoice choose(bool all, const std::vector<std::string>& targets, bool one = false) {
    return chooseTargets(agent_.listDevices(), all, targets, one);
  }

 private:
  StderrReporter report_;
  halvo::Agent agent_;
  bool stopped_ = false;
};

// --- Results ---

// The line of a finished or started command for one controller, e.g. "updated Door 2.1.0".
using DoneLine = std::function<std::string(const halvo::ControllerResult& result)>;

// The job report a command writes when its run ends (--report FILE); none without a path.
struct ReportFile {
  std::string path;
  std::string job;  // the command's name
};

// Prints one line per controller on stdout as results come, "failed LABEL: ERROR" and
// "skipped LABEL: REASON" for the others, then the lines of targets not found or ambiguous;
// writes the job report of the kept results, and gives the exit status.
class ResultLines {
 public:
  explicit ResultLines(DoneLine done, ReportFile report = {})
      : done_(std::move(done)), report_(std::move(report)) {}
  // Each line whole, from any thread: a parallel update prints as its controllers finish.
  void print(const halvo::ControllerResult& result);
  // The results the report lists, in the order given: the command's own order.
  void keep(const std::vector<halvo::ControllerResult>& results);
  // "failed TARGET: not found" and "failed TARGET: matches N controllers; name one by ID or IP".
  void unresolved(const TargetChoice& choice);
  void failed(const std::string& what, const std::string& error);
  // Writes the report when one was asked for (a report that cannot be written is a failure),
  // then gives the exit status. After a stop with nothing done, the report file is removed.
  int exitStatus();

 private:
  void write(const std::string& text, bool failure);

  DoneLine done_;
  ReportFile report_;
  std::mutex mu_;  // stdout and failed_
  bool failed_ = false;
  std::vector<halvo::ControllerResult> kept_;
};

// A fleet command's observer: "<verb> LABEL" progress on stderr before each controller that is
// not virtual, its steps on stderr, and its line on stdout when it ends. Safe for controllers
// that run at once: each has its own step observer until its line is out.
class FleetLines : public halvo::FleetUpdateObserver {
 public:
  FleetLines(ResultLines& lines, halvo::Reporter& report, std::string verb)
      : lines_(lines), report_(report), verb_(std::move(verb)) {}
  void starting(std::size_t index, std::size_t total, const halvo::Device& device) override;
  void finished(std::size_t index, std::size_t total,
                const halvo::ControllerResult& result) override;
  halvo::UpdateObserver& steps(std::size_t index, std::size_t total,
                               const halvo::Device& device) override;

 private:
  ResultLines& lines_;
  halvo::Reporter& report_;
  std::string verb_;
  std::mutex mu_;
  std::map<std::size_t, std::unique_ptr<halvo::UpdateObserver>> steps_;  // by index
};

// The lines of a preview (push or restore --dry-run) on stdout; kExitFailed once stdout failed.
int printPreview(const halvo::PushPreview& preview);

// A command that changes one controller: the target must name exactly one; run gets it, and its
// result is stamped with its end and length. A stop lets the request under way finish; the
// exit status is then kExitStopped.
int runOnOne(Session& session, const std::string& target, ResultLines& lines,
             const std::function<halvo::ControllerResult(const halvo::Device&)>& run);

// The end of a command stopped before it did anything: removes the report file it was asked
// to write (an old one would read as this run's), says so on stderr, and gives kExitStopped.
int stoppedBeforeWork(const std::string& reportPath);

// A command over several controllers. SIGINT and SIGTERM request its stop token, so the command
// stops after the controller under way (never inside an upload or a push) and prints the rest as
// "skipped LABEL: stopped". Then the lines of targets not found or ambiguous, the report of run's
// results, and the exit status: kExitStopped after a stop.
int runOnFleet(
    const TargetChoice& choice, ResultLines& lines,
    const std::function<std::vector<halvo::ControllerResult>(std::stop_token stop)>& run);

}  // namespace halvoctl
