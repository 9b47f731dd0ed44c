#include "firmware_steps.h"

#include <filesystem>

#include "common/app_config.h"
#include "common/text.h"

namespace halvoctl {
namespace {

// The same root the manager uses; halvoctl never saves it.
std::string settingsBackupRoot() {
  std::string root = halvo::trim(halvo::loadAppConfig().backupRoot);
  if (root.empty()) root = halvo::defaultBackupRoot();
  std::error_code ec;
  auto absolute = std::filesystem::absolute(root, ec);
  return ec ? root : absolute.lexically_normal().string();
}

// "downloading firmware (40%)" -> {"downloading firmware", 40}; amount -1 without a number.
std::pair<std::string, long> splitProgress(const std::string& text) {
  const auto open = text.rfind(" (");
  if (open == std::string::npos || !text.ends_with(")")) return {text, -1};
  long n = 0;
  bool digits = false;
  for (size_t i = open + 2; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    n = n * 10 + (text[i] - '0');
    digits = true;
  }
  if (!digits) return {text, -1};
  return {text.substr(0, open), n};
}

}  // namespace

halvo::UpdateContext firmwareContext(halvo::Agent& agent) {
  const std::string root = settingsBackupRoot();
  return halvo::UpdateContext{agent, [] { return halvo::cloudManifestURL(); },
                              halvo::BackupContext{agent, [root] { return root; }}};
}

void StderrUpdateObserver::say(const std::string& text) {
  report_.status(label_ + ": " + text);
}

void StderrUpdateObserver::resolving() {
  say("resolving the selected version");
}

void StderrUpdateObserver::backingUp() {
  say("backing up");
}

void StderrUpdateObserver::uploading() {
  say("host-managed cloud upload");
}

void StderrUpdateObserver::stage(const std::string& text) {
  std::lock_guard lock(mu_);
  const auto [step, amount] = splitProgress(text);
  if (step == lastStep_ && (amount < 0 || amount / 10 == lastAmount_ / 10)) return;
  lastStep_ = step;
  lastAmount_ = amount;
  say(text);
}

void StderrUpdateObserver::rebootReset() {
  say("connection reset during the restart; the update likely started");
}

void StderrUpdateObserver::waiting() {
  say("waiting for the controller to come back online");
}

void StderrUpdateObserver::waitReport(const std::string& text, double) {
  std::lock_guard lock(mu_);
  if (text == lastStep_) return;
  lastStep_ = text;
  say(text);
}

}  // namespace halvoctl
