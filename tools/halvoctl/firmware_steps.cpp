#include "firmware_steps.h"

namespace halvoctl {
namespace {

// The number a stage's line shows: its percent, its mebibytes, or -1 for none.
int64_t shownAmount(const halvo::StageEvent& event) {
  if (!event.bytes) return -1;
  return event.bytes->total > 0 ? event.bytes->percent() : event.bytes->mebibytes();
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

void StderrUpdateObserver::stage(const halvo::StageEvent& event) {
  std::lock_guard lock(mu_);
  const std::pair step{event.stage, event.image};
  const int64_t amount = shownAmount(event);
  if (step == lastStage_ && (amount < 0 || amount / 10 == lastAmount_ / 10)) return;
  lastStage_ = step;
  lastAmount_ = amount;
  lastWait_.reset();
  say(halvo::stageText(event));
}

void StderrUpdateObserver::rebootReset() {
  say("connection reset during the restart; the update likely started");
}

void StderrUpdateObserver::waiting() {
  say("waiting for the controller to come back online");
}

void StderrUpdateObserver::waitReport(const halvo::WaitEvent& event) {
  std::lock_guard lock(mu_);
  if (event == lastWait_) return;
  lastWait_ = event;
  lastStage_.reset();
  say(halvo::waitText(event));
}

}  // namespace halvoctl
