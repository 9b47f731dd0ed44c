#include "firmware_steps.h"

#include "common/text.h"

namespace halvoctl {
namespace {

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
