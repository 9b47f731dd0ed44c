/*
 * Compares two configurations, each read from a document or, with the "live:" prefix, fetched from
 * a controller. Both sides end up as JSON, so a saved file can be compared with a live controller
 * or two live ones with each other. The exit status follows the diff tool: 0 for no differences, 1
 * for some, 2 for trouble.
 */
#include <memory>

#include "backup/config_diff.h"
#include "backup/config_source.h"
#include "common/text.h"
#include "session.h"

namespace halvoctl {
namespace {

constexpr std::string_view kLivePrefix = "live:";

// One side of the comparison; a live side discovers first, once for both.
class Sides {
 public:
  explicit Sides(const ParsedArgs& args) : args_(args) {}

  halvo::Result<halvo::json> read(const std::string& what) {
    if (!what.starts_with(kLivePrefix)) {
      auto document = halvo::readConfigDocument(what);
      if (!document) return document.failure();
      return std::move(document->config);
    }
    const std::string target = what.substr(kLivePrefix.size());
    // "live:" alone leaves an empty target, which is refused before a session is opened for it.
    if (halvo::isBlank(target))
      return halvo::Error{"live: needs a TARGET", halvo::ErrorKind::BadArgument};
    // Opened on the first live side and kept for the second; comparing two documents never opens
    // one.
    if (!session_) session_ = std::make_unique<Session>(args_);
    const auto choice = session_->choose(false, {target}, true);
    // The order of these two checks matters: once nothing is missing, an empty choice can only
    // mean that the target was ambiguous.
    if (!choice.missing.empty())
      return halvo::Error{target + ": not found", halvo::ErrorKind::NotFound};
    if (choice.chosen.empty())
      return halvo::Error{target + ": matches several controllers; name one by ID or IP",
                          halvo::ErrorKind::BadArgument};
    return halvo::fetchLiveConfig(session_->agent().client(), adminCodeFromEnvironment(),
                                  choice.chosen.front());
  }
  // False as long as no live side has been read, since there is no session to ask.
  bool stopped() const { return session_ && session_->stopped(); }

 private:
  // Held by reference and used when the session is opened, so the parsed arguments must outlive
  // this object.
  const ParsedArgs& args_;
  std::unique_ptr<Session> session_;
};

}  // namespace

int runDiff(const Args& args) {
  auto parsed = parseArgs(args, halvo::CommandId::Diff);
  if (!parsed) return usageError(parsed.error());
  if (parsed->words.size() != 2) return usageError("diff needs A and B");
  Sides sides(*parsed);
  auto from = sides.read(parsed->words[0]);
  // Asked before the error is looked at, so that a stopped run ends as stopped and not as a bad
  // argument.
  if (sides.stopped()) return stoppedBeforeWork({});
  if (!from) return usageError(parsed->words[0] + ": " + from.error());
  auto to = sides.read(parsed->words[1]);
  if (sides.stopped()) return stoppedBeforeWork({});
  if (!to) return usageError(parsed->words[1] + ": " + to.error());
  const auto changes = halvo::configDifferences(*from, *to);
  for (const auto& change : changes) {
    // A failed write returns 2, because 1 would tell a script that the comparison finished and
    // found differences.
    if (!writeResultLine(halvo::changeLine(change))) return kExitUsage;
  }
  return changes.empty() ? kExitOk : kExitFailed;
}

}  // namespace halvoctl
