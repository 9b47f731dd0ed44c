#pragma once

#include <functional>
#include <string>

#include "discovery/controller_result.h"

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
};

// The window's one presenter of a command's result: the error dialog of a failure, the status
// line, the operation's end and the information dialog. A refusal of the admin code offers the
// device admin code dialog, whose retry runs the command again from the refused step and is
// presented here in the same way, so a retry that succeeds ends as a first try that succeeds;
// a retry refused again ends as label + " failed: " + the error. Any thread.
void presentResult(CommandHost& host, const ControllerCommand& command,
                   const ControllerResult& result);

// Runs the command's first try with this admin code and presents its result.
void runAndPresent(CommandHost& host, const ControllerCommand& command, const std::string& admin);

}  // namespace halvo
