#include "session.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "backup/job_report.h"
#include "common/app_config.h"
#include "common/text.h"
#include "discovery/added_addresses.h"
#include "discovery/ipv4.h"
#include "discovery_steps.h"
#include "firmware_steps.h"

namespace halvoctl {
namespace {

bool listed(const std::vector<std::string_view>& names, std::string_view arg) {
  for (auto n : names) {
    if (n == arg) return true;
  }
  return false;
}

// The write end of the pipe that SIGINT and SIGTERM write to; -1 while nobody listens. The pipe
// lives as long as the process, so a handler that is still running never writes to a closed or
// reused descriptor.
std::atomic<int> stopPipe{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read inside a signal handler");

constexpr char kStopByte = 's';
constexpr char kQuitByte = 'q';

// The command's stop, requested by SIGINT and SIGTERM while StopSignals lives.
std::stop_source& commandStopSource() {
  static std::stop_source source;
  return source;
}

extern "C" void onStopSignal(int) {
  const int saved = errno;
  const int fd = stopPipe.load();
  if (fd >= 0) {
    const char byte = kStopByte;
    [[maybe_unused]] const auto n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

// Whether a command did anything a report should show: a controller it worked on, or a
// backup it took.
bool anythingDone(const std::vector<halvo::ControllerResult>& results) {
  for (const auto& r : results) {
    if (r.outcome != halvo::Outcome::Skipped || !r.backupPath.empty()) return true;
  }
  return false;
}

}  // namespace

// The handler only writes a byte to a pipe; a thread of its own reads it and makes the
// request, which is no work for a handler.
StopSignals::StopSignals() {
  static const std::pair<int, int> pipeEnds = [] {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) == 0) ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    return std::pair{fds[0], fds[1]};
  }();
  readEnd_ = pipeEnds.first;
  writeEnd_ = pipeEnds.second;
  if (readEnd_ < 0) return;
  watcher_ = std::thread([this] {
    char byte = 0;
    while (true) {
      const auto n = ::read(readEnd_, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1 || byte == kQuitByte) return;
      commandStopSource().request_stop();
    }
  });
  stopPipe = writeEnd_;
  struct sigaction action {};
  action.sa_handler = &onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &oldInt_);
  ::sigaction(SIGTERM, &action, &oldTerm_);
}

StopSignals::~StopSignals() {
  if (!watcher_.joinable()) return;
  ::sigaction(SIGINT, &oldInt_, nullptr);
  ::sigaction(SIGTERM, &oldTerm_, nullptr);
  stopPipe = -1;
  const char quit = kQuitByte;
  while (::write(writeEnd_, &quit, 1) < 0 && errno == EINTR) {
  }
  watcher_.join();
}

std::stop_token commandStop() {
  return commandStopSource().get_token();
}

bool stopRequested() {
  return commandStopSource().stop_requested();
}

int stoppedBeforeWork(const std::string& reportPath) {
  // An old report left at the path would read as this run's.
  if (!reportPath.empty()) {
    std::error_code ec;
    std::filesystem::remove(reportPath, ec);
  }
  StderrReporter().status("stopped; nothing was done");
  return kExitStopped;
}

std::optional<std::string> ParsedArgs::option(std::string_view name) const {
  if (auto it = options.find(name); it != options.end()) return it->second;
  return std::nullopt;
}

std::vector<std::string> ParsedArgs::all(std::string_view name) const {
  if (auto it = repeated.find(name); it != repeated.end()) return it->second;
  return {};
}

ArgSpec argSpec(halvo::CommandId id) {
  const auto& command = halvo::commandInfo(id);
  ArgSpec spec;
  spec.seconds = command.discoverSeconds > 0;
  if (spec.seconds) spec.defaultSeconds = command.discoverSeconds;
  for (const auto& o : command.options) {
    if (o.name == "--root") {
      spec.root = true;
    } else if (o.name == "--report") {
      spec.report = true;
    } else if (o.value.empty()) {
      spec.flags.push_back(o.name);
    } else {
      (o.repeated ? spec.repeated : spec.options).push_back(o.name);
    }
  }
  return spec;
}

halvo::Result<ParsedArgs> parseArgs(const Args& args, halvo::CommandId id) {
  return parseArgs(args, argSpec(id));
}

halvo::Result<ParsedArgs> parseArgs(const Args& args, const ArgSpec& spec) {
  ParsedArgs out;
  out.seconds = spec.defaultSeconds;
  for (size_t i = 0; i < args.size();) {
    if (spec.seconds) {
      if (auto opt = takeOption(args, i, "--seconds"); opt.matched) {
        if (!opt.error.empty()) return halvo::Error{opt.error, halvo::ErrorKind::BadArgument};
        auto value = parseWholeNumber("--seconds", opt.value, 1, kMaxSeconds);
        if (!value) return value.failure();
        out.seconds = *value;
        continue;
      }
      if (auto opt = takeOption(args, i, "--address"); opt.matched) {
        if (!opt.error.empty()) return halvo::Error{opt.error, halvo::ErrorKind::BadArgument};
        auto range = halvo::parseAddressEntry(opt.value);
        if (!range)
          return halvo::Error{"--address " + range.error(), halvo::ErrorKind::BadArgument};
        out.addresses.push_back(halvo::trim(opt.value));
        continue;
      }
    }
    if (spec.root) {
      if (auto opt = takeOption(args, i, "--root"); opt.matched) {
        if (!opt.error.empty()) return halvo::Error{opt.error, halvo::ErrorKind::BadArgument};
        if (halvo::isBlank(opt.value))
          return halvo::Error{"--root needs a folder", halvo::ErrorKind::BadArgument};
        out.root = halvo::trim(opt.value);
        continue;
      }
    }
    if (spec.report) {
      if (auto opt = takeOption(args, i, "--report"); opt.matched) {
        if (!opt.error.empty()) return halvo::Error{opt.error, halvo::ErrorKind::BadArgument};
        if (halvo::isBlank(opt.value))
          return halvo::Error{"--report needs a file", halvo::ErrorKind::BadArgument};
        if (!out.report.empty())
          return halvo::Error{"--report given twice", halvo::ErrorKind::BadArgument};
        out.report = halvo::trim(opt.value);
        continue;
      }
    }
    bool matched = false;
    for (auto name : spec.options) {
      auto opt = takeOption(args, i, name);
      if (!opt.matched) continue;
      if (!opt.error.empty()) return halvo::Error{opt.error, halvo::ErrorKind::BadArgument};
      if (out.options.contains(name))
        return halvo::Error{std::string(name) + " given twice", halvo::ErrorKind::BadArgument};
      out.options.emplace(std::string(name), std::string(opt.value));
      matched = true;
      break;
    }
    for (auto name : spec.repeated) {
      if (matched) break;
      auto opt = takeOption(args, i, name);
      if (!opt.matched) continue;
      if (!opt.error.empty()) return halvo::Error{opt.error, halvo::ErrorKind::BadArgument};
      out.repeated[std::string(name)].emplace_back(opt.value);
      matched = true;
    }
    if (matched) continue;
    if (listed(spec.flags, args[i])) {
      out.flags.emplace(args[i++]);
    } else if (args[i].starts_with("-")) {
      return halvo::Error{"unexpected argument '" + std::string(args[i]) + "'",
                          halvo::ErrorKind::BadArgument};
    } else {
      out.words.emplace_back(args[i++]);
    }
  }
  return out;
}

std::string allOrTargetsError(const ParsedArgs& args, std::string_view command) {
  if (args.has("--all") && !args.words.empty()) return "--all takes no TARGET";
  if (!args.has("--all") && args.words.empty())
    return std::string(command) + " needs a TARGET or --all";
  return {};
}

std::string adminCodeFromEnvironment() {
  const char* code = std::getenv(kAdminCodeVariable);
  return code != nullptr ? code : "";
}

namespace {

const halvo::LoadedConfig& settingsOfRun() {
  // Read once, so that its notes are said once.
  static const halvo::LoadedConfig loaded = [] {
    auto settings = halvo::loadSettings();
    StderrReporter report;
    for (const auto& note : settings.notes) report.status(note);
    return settings;
  }();
  return loaded;
}

}  // namespace

std::string backupRoot(const std::string& given) {
  const std::string root = halvo::effectiveBackupRoot(given, settingsOfRun().backupRoot);
  std::error_code ec;
  auto absolute = std::filesystem::absolute(root, ec);
  return ec ? root : absolute.lexically_normal().string();
}

halvo::UpdateContext firmwareContext(halvo::Agent& agent, const std::string& root,
                                     std::stop_token stop) {
  halvo::BackupContext backup{agent, root};
  backup.stop = stop;
  return halvo::UpdateContext{agent, halvo::cloudManifestURL(settingsOfRun().config), backup};
}

halvo::BackupContext changeBackupContext(halvo::Agent& agent, const std::string& root) {
  halvo::BackupContext backup{agent, root};
  backup.stop = commandStop();
  return backup;
}

bool matchesTarget(const halvo::Device& d, const std::string& target) {
  return d.id == target || d.ip == target || halvo::equalFold(halvo::displayLabel(d), target);
}

TargetChoice chooseTargets(const std::vector<halvo::Device>& listed, bool all,
                           const std::vector<std::string>& targets, bool one) {
  TargetChoice out;
  std::vector<std::string> usable;
  for (const auto& t : targets) {
    std::size_t matches = 0;
    for (const auto& d : listed) matches += matchesTarget(d, t);
    if (matches == 0) {
      out.missing.push_back(t);
    } else if (one && matches > 1) {
      out.ambiguous.emplace_back(t, matches);
    } else {
      usable.push_back(t);
    }
  }
  for (const auto& d : listed) {
    bool wanted = all;
    for (const auto& t : usable) wanted = wanted || matchesTarget(d, t);
    if (wanted) out.chosen.push_back(d);
  }
  return out;
}

std::vector<std::string> addedAddresses(const std::vector<std::string>& given,
                                        halvo::Reporter& report) {
  auto entries = settingsOfRun().config.extraAddresses;
  const auto fromFile = halvo::expandAddressEntries(entries);
  for (const auto& refused : fromFile.refused)
    report.status("settings: extra_addresses: " + refused.text + "; left out");
  entries.insert(entries.end(), given.begin(), given.end());
  return halvo::expandAddressEntries(entries).addresses;
}

Session::Session(const ParsedArgs& args) {
  agent_.setAddedAddresses(addedAddresses(args.addresses, report_));
  discoverFor(agent_, args.seconds, report_);
  stopped_ = stopRequested();
}

Session::~Session() {
  agent_.stopDiscovery();
}

void ResultLines::write(const std::string& text, bool failure) {
  std::lock_guard lock(mu_);
  writeResultLine(text);
  failed_ = failed_ || failure;
}

void ResultLines::print(const halvo::ControllerResult& result) {
  const std::string label = result.label();
  switch (result.outcome) {
    case halvo::Outcome::Done:
    case halvo::Outcome::Started:
      write(done_(result) + detailSuffix(result), false);
      break;
    case halvo::Outcome::Skipped:
      write("skipped " + label + ": " + result.reason, false);
      break;
    case halvo::Outcome::Failed:
      write("failed " + label + ": " + result.error.text, true);
      break;
  }
}

void ResultLines::keep(const std::vector<halvo::ControllerResult>& results) {
  kept_.insert(kept_.end(), results.begin(), results.end());
}

void ResultLines::unresolved(const TargetChoice& choice) {
  for (const auto& t : choice.missing) failed(t, "not found");
  for (const auto& [t, n] : choice.ambiguous)
    failed(t, "matches " + std::to_string(n) + " controllers; name one by ID or IP");
}

void ResultLines::failed(const std::string& what, const std::string& error) {
  write("failed " + what + ": " + error, true);
}

int ResultLines::exitStatus() {
  std::lock_guard lock(mu_);
  if (!report_.path.empty() && stopRequested() && !anythingDone(kept_)) {
    // Stopped before anything was done: no report, and no old one that would read as this run's.
    std::error_code ec;
    std::filesystem::remove(report_.path, ec);
  } else if (!report_.path.empty()) {
    if (auto written = halvo::writeJobReport(report_.path, report_.job, kept_); !written) {
      StderrReporter().error(halvo::wrapError("report not written", written.failure()));
      failed_ = true;
    }
  }
  std::cout.flush();
  if (!std::cout) return kExitFailed;
  return failed_ ? kExitFailed : kExitOk;
}

void FleetLines::starting(std::size_t index, std::size_t total, const halvo::Device& device) {
  if (verb_.empty() || halvo::isVirtualDevice(device)) return;
  report_.progress(verb_ + " " + halvo::displayLabel(device),
                   static_cast<double>(index) / static_cast<double>(total));
}

void FleetLines::finished(std::size_t index, std::size_t, const halvo::ControllerResult& result) {
  lines_.print(result);
  std::lock_guard lock(mu_);
  steps_.erase(index);
}

halvo::UpdateObserver& FleetLines::steps(std::size_t index, std::size_t,
                                         const halvo::Device& device) {
  auto steps = std::make_unique<StderrUpdateObserver>(report_, halvo::displayLabel(device));
  std::lock_guard lock(mu_);
  return *(steps_[index] = std::move(steps));
}

int runOnFleet(
    const TargetChoice& choice, ResultLines& lines,
    const std::function<std::vector<halvo::ControllerResult>(std::stop_token stop)>& run) {
  lines.keep(run(commandStop()));
  lines.unresolved(choice);
  const int status = lines.exitStatus();
  return stopRequested() ? kExitStopped : status;
}

int runOnOne(Session& session, const std::string& target, ResultLines& lines,
             const std::function<halvo::ControllerResult(const halvo::Device&)>& run) {
  const auto choice = session.choose(false, {target}, true);
  for (const auto& d : choice.chosen) {
    const auto result = halvo::timed([&] { return run(d); });
    lines.print(result);
    lines.keep({result});
  }
  lines.unresolved(choice);
  const int status = lines.exitStatus();
  return stopRequested() ? kExitStopped : status;
}

}  // namespace halvoctl
