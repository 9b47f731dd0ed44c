/*
 * Removes old backups in two steps: a plan works out which folders go for the given --keep, then
 * the plan is either listed or carried out. It works on the backup root alone and needs no
 * session.
 */
#include "backup/prune.h"
#include "session.h"

namespace halvoctl {

inline constexpr int kMostKept = 100'000;

int runPrune(const Args& args) {
  auto parsed = parseArgs(args, halvo::CommandId::Prune);
  if (!parsed) return usageError(parsed.error());
  if (!parsed->words.empty()) return usageError("prune takes no TARGET");
  const auto keepText = parsed->option("--keep");
  if (!keepText) return usageError("prune needs --keep N");
  const auto keep = parseWholeNumber("--keep", *keepText, 1, kMostKept);
  if (!keep) return usageError(keep.error());
  const std::string root = backupRoot(parsed->root);

  auto plan = halvo::planPrune(root, *keep);
  if (!plan) {
    StderrReporter().error(plan.failure());
    return kExitFailed;
  }
  int status = kExitOk;
  if (parsed->has("--dry-run")) {
    for (const auto& entry : plan->remove) writeResultLine("would remove " + entry.folder);
  } else {
    std::vector<std::string> removed;
    auto done = halvo::prunePlanned(*plan, &removed);
    // Printed before the outcome is checked, so folders removed ahead of a failure are still
    // listed.
    for (const auto& folder : removed) writeResultLine("removed " + folder);
    if (!done) {
      StderrReporter().error(done.failure());
      status = kExitFailed;
    }
  }
  // The count comes from the plan, so it is the same for a dry run and a real one.
  writeResultLine("kept " + std::to_string(plan->kept));
  return status;
}

}  // namespace halvoctl
