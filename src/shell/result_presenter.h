#pragma once

#include <functional>
#include <string>

#include "discovery/controller_result.h"
#include "support/operations.h"

namespace halvo {

class CommandHost;

// The endings a window command on one controller can have; each command words its own.
enum class Ending {
  Succeeded,           // Done or Started
  Skipped,             // left alone by a rule
  BackupFailed,        // the safety backup failed, nothing was sent
  VersionUnavailable,  // the version could not be resolved
  VerifyFailed,        // the restart did not bring the version
  Refused,             // the controller refused the admin code
  Failed,              // any other failure
};
// safetyBackup: a failed backup is the command's safety backup, not its work.
Ending endingOf(const ControllerResult& result, bool safetyBackup);

// What the operator sees at one ending.
struct EndingTexts {
  std::string status = {};  // the status line; left as it is when empty
  // The operation progress's final text, for a command that runs between
  // startOperationProgress and finishOperationProgress.
  std::string finish = {};
  // An information dialog, when infoTitle is set.
  std::string infoTitle = {}, infoText = {};
  // Refused: lower-case words naming the command in the admin-code dialog.
  std::string retryLabel = {};
};

// One window command on one controller: how it runs and how its endings read. Copies are cheap
// and the admin-code retry keeps one.
struct ControllerCommand {
  // Runs the command with this admin code, from where resume says (from the start on a first
  // try). On a worker or inside a handler; it opens and closes its own progress.
  std::function<ControllerResult(const std::string& admin, const Resume& resume)> run;
  std::function<EndingTexts(Ending, const ControllerResult&)> texts;
  // The command runs between startOperationProgress and finishOperationProgress.
  bool operation = false;
  // It takes a safety backup before it changes the controller.
  bool safetyBackup = true;
  // For the plain sentence of a failure: the command's work as "LABEL: <work> failed", and
  // what a failure leaves as it was.
  std::string work = "the command";
  std::string unchanged = "Nothing was changed.";
  // For the plain sentence of a check after the work that failed: what was done, what to do.
  std::string notVerified = "the firmware was sent, but the controller did not come back with it";
  std::string afterNotVerified = "Check which firmware it runs.";
};

// The window's one presenter of a command's result: the error dialog of a failure, the status
// line, the operation's end and the information dialog. A refusal of the admin code offers the
// device admin code dialog, whose retry runs the command again from the refused step and is
// presented here in the same way, so a retry that succeeds ends as a first try that succeeds;
// a retry refused again ends as label + " failed: " + the error. Any thread.
void presentResult(CommandHost& host, const ControllerCommand& command,
                   const ControllerResult& result);

// The cause of an error in a few plain words ("HTTP 503", "connection reset"), empty when its
// kind says nothing more than its text.
std::string causeText(const Error& error);

// The one plain sentence of a failed command: what failed and what was not changed, as in
// "Vault Door: the config push failed (HTTP 503). The configuration was not changed."
std::string failureSentence(const ControllerCommand& command, const ControllerResult& result);

// The status line of a command that ended before anything was sent: cancelled by the operator
// (no why), or refused for what it was given. what begins the sentence.
std::string canceledText(const std::string& what, const std::string& why = {});
// The why of a command whose chosen file was refused; the error dialog says what is wrong.
inline constexpr const char* kFileRefused = "the chosen file cannot be used";

// What the contact window says of a message that went while some diagnostics could not be
// read: "Sent. Music Box's diagnostics could not be read (HTTP 503)", one clause per controller.
std::string supportSentText(const SupportSent& sent);

// Runs the command's first try with this admin code and presents its result.
void runAndPresent(CommandHost& host, const ControllerCommand& command, const std::string& admin);

}  // namespace halvo
