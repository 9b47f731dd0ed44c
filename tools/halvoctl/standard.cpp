#include "firmware_steps.h"
#include "session.h"

namespace halvoctl {
namespace {

class ReturnSteps : public halvo::ReturnObserver {
 public:
  ReturnSteps(halvo::Reporter& report, const std::string& label)
      : report_(report), label_(label), stages_(report, label) {}
  void requesting() override { report_.status(label_ + ": requesting standard firmware"); }
  void fallingBack() override {
    report_.status(label_ + ": no update system on the controller; host-managed cloud update");
  }
  // Thinned as the update's transfer progress is.
  void stage(const halvo::StageEvent& event) override { stages_.stage(event); }

 private:
  halvo::Reporter& report_;
  std::string label_;
  StderrUpdateObserver stages_;
};

}  // namespace

int runStandard(const Args& args) {
  auto parsed = parseArgs(args, halvo::CommandId::Standard);
  if (!parsed) return usageError(parsed.error());
  if (parsed->words.size() != 1) return usageError("standard needs one TARGET");
  const std::string target = parsed->words[0];
  const std::string root = backupRoot(parsed->root);
  const std::string admin = adminCodeFromEnvironment();

  Session session(*parsed);
  if (session.stopped()) return stoppedBeforeWork(parsed->report);
  const auto context = firmwareContext(session.agent(), root, commandStop());
  ResultLines lines(
      [](const halvo::ControllerResult& r) {
        return (r.step == halvo::Step::HostManaged ? "installed " : "requested ") + r.label();
      },
      {parsed->report, "standard"});
  return runOnOne(session, target, lines, [&](const halvo::Device& d) {
    ReturnSteps steps(session.report(), halvo::displayLabel(d));
    return halvo::returnToStandard(context, admin, d, steps);
  });
}

}  // namespace halvoctl
