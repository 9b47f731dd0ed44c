#include "common/text.h"
#include "firmware_steps.h"
#include "session.h"

namespace halvoctl {

int runInstall(const Args& args) {
  auto parsed = parseArgs(args, halvo::CommandId::Install);
  if (!parsed) return usageError(parsed.error());
  const auto& words = parsed->words;
  if (words.size() < 2 || words.size() > 3)
    return usageError("install needs TARGET FILE.zip or TARGET APP.bin FS.bin");
  const std::string target = words[0];
  const std::vector<std::string> files(words.begin() + 1, words.end());
  const bool bundle = halvo::toLower(halvo::trim(files[0])).ends_with(".zip");
  if (bundle && files.size() != 1) return usageError("a bundle (.zip) comes alone, without FS.bin");
  if (!bundle && files.size() != 2) return usageError("install needs FILE.zip or APP.bin FS.bin");

  ResultLines lines(
      [](const halvo::ControllerResult& r) {
        return "installed " + r.label() + " " +
               (halvo::isBlank(r.versionAfter) ? "unknown" : r.versionAfter);
      },
      {parsed->report, "install"});
  // Bad files end the command before any controller is looked for.
  const auto firmware = halvo::readFirmwareFiles(files);
  if (!firmware) {
    lines.failed(target, firmware.error());
    return lines.exitStatus();
  }
  const std::string root = backupRoot(parsed->root);
  const std::string admin = adminCodeFromEnvironment();

  Session session(*parsed);
  if (session.stopped()) return stoppedBeforeWork(parsed->report);
  const auto context = firmwareContext(session.agent(), root, commandStop());
  return runOnOne(session, target, lines, [&](const halvo::Device& d) {
    StderrUpdateObserver observer(session.report(), halvo::displayLabel(d));
    return halvo::installFirmware(context, admin, d, *firmware, true, observer);
  });
}

}  // namespace halvoctl
