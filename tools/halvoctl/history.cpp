/*
 * Lists the backups of one controller on stdout, then names on stderr the controllers that have
 * backups but are not in the current device list. The session resolves the target first, as the
 * history is looked up by device and not by the text typed. ResultLines carries only the problems
 * and the exit status here; the entries are written directly.
 */
#include "backup/history.h"
#include "backup/backup.h"
#include "common/text.h"
#include "session.h"

namespace halvoctl {
namespace {

// A field of a space-separated line: never empty, so the columns stay in place.
std::string field(const std::string& text) {
  return halvo::isBlank(text) ? "-" : text;
}

// An entry without a stamp of its own gets one made from its capture time, so the first column is
// filled either way.
std::string stampOf(const halvo::BackupEntry& entry) {
  return entry.stamp.empty() ? halvo::localFolderStamp(entry.capturedAtMs) : entry.stamp;
}

}  // namespace

int runHistory(const Args& args) {
  auto parsed = parseArgs(args, halvo::CommandId::History);
  if (!parsed) return usageError(parsed.error());
  if (parsed->words.size() != 1) return usageError("history needs one TARGET");
  const std::string target = parsed->words[0];
  const std::string root = backupRoot(parsed->root);

  Session session(*parsed);
  if (session.stopped()) return stoppedBeforeWork({});
  // The formatter returns an empty string because no successful result passes through it in this
  // command.
  ResultLines lines([](const halvo::ControllerResult&) { return std::string(); });
  const auto choice = session.choose(false, {target}, true);
  lines.unresolved(choice);
  // Must come before front() below, which is undefined on an empty vector. The unresolved target
  // has been reported by then.
  if (choice.chosen.empty()) return lines.exitStatus();
  const halvo::Device& device = choice.chosen.front();

  const auto history = halvo::backupHistory(root, device);
  if (!history) {
    lines.failed(halvo::displayLabel(device), history.error());
    return lines.exitStatus();
  }
  // An empty history prints no entries and is not a failure.
  for (const auto& entry : *history) {
    // The optional "unchanged" comes last, so its presence doesn't shift the other columns.
    writeResultLine(stampOf(entry) + " " + field(entry.action) + " " + field(entry.firmware) + " " +
                    entry.folder + (entry.unchanged ? " unchanged" : ""));
  }
  // What a replacement could be restored from; on stderr, so the history stays one kind of line.
  if (auto unlisted = halvo::unlistedControllers(root, session.agent().listDevices())) {
    for (const auto& entry : *unlisted) {
      session.report().status("not listed: " + entry.label() + " (chip " + entry.chip +
                              "), newest backup " + entry.folder);
    }
  }
  return lines.exitStatus();
}

}  // namespace halvoctl
