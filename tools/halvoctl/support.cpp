#include <iostream>

#include "common/files.h"
#include "common/text.h"
#include "session.h"
#include "support/operations.h"
#include "support/support_validation.h"

namespace halvoctl {
namespace {

// The usage error's text, or empty when the arguments are good.
std::string checkSupportArgs(const ParsedArgs& args) {
  if (!args.words.empty()) return "unexpected argument '" + args.words.front() + "'";
  if (args.has("--send-queued")) {
    for (const char* other : {"--name", "--email", "--message", "--message-file", "--attach"})
      if (args.option(other) || !args.all(other).empty())
        return std::string("--send-queued excludes ") + other;
    return {};
  }
  for (const auto& t : args.all("--attach")) {
    if (halvo::isBlank(t)) return "--attach needs a TARGET";
  }
  if (!args.option("--name")) return "support needs --name";
  if (!args.option("--email")) return "support needs --email";
  const bool text = args.option("--message").has_value();
  const bool file = args.option("--message-file").has_value();
  if (text && file) return "--message and --message-file exclude each other";
  if (!text && !file) return "support needs --message or --message-file";
  return {};
}

class CollectionSteps : public halvo::SupportObserver {
 public:
  explicit CollectionSteps(halvo::Reporter& report) : report_(report) {}
  void collected(const halvo::CollectionProgress& p) override {
    report_.progress(halvo::collectionText(p),
                     p.total > 0 ? static_cast<double>(p.done) / p.total : 1.0);
  }
  void sending() override { report_.status("sending the message"); }

 private:
  halvo::Reporter& report_;
};

// One line per queued message, in the queue's order.
int sendQueued() {
  StderrReporter report;
  const auto run = halvo::sendQueuedMessages(halvo::SupportDelivery{}, commandStop());
  if (!run) {
    report.error(run.failure());
    return kExitFailed;
  }
  if (run->attempts.empty()) report.status("no support messages waiting");
  for (const auto& a : run->attempts)
    writeResultLine(a.sent ? "sent (remote)" : "kept: " + a.error.text);
  if (stopRequested()) return kExitStopped;
  return run->kept() > 0 ? kExitFailed : kExitOk;
}

}  // namespace

int runSupport(const Args& args) {
  auto parsed = parseArgs(args, halvo::CommandId::Support);
  if (!parsed) return usageError(parsed.error());
  if (auto bad = checkSupportArgs(*parsed); !bad.empty()) return usageError(bad);
  if (parsed->has("--send-queued")) return sendQueued();
  halvo::SupportRequest request;
  request.name = *parsed->option("--name");
  request.email = *parsed->option("--email");
  if (auto file = parsed->option("--message-file")) {
    auto text = halvo::readMessageFile(*file);
    if (!text) return usageError(text.error());
    request.message = std::move(text).value();
  } else {
    request.message = *parsed->option("--message");
  }
  StderrReporter report;
  if (const auto problems =
          halvo::supportMessageProblems(request.name, request.email, request.message);
      !problems.empty()) {
    for (const auto& problem : problems) report.status(problem);
    return kExitUsage;
  }
  request.name = halvo::trim(request.name);
  request.email = halvo::trim(request.email);
  request.message = halvo::trim(request.message);
  request.admin = adminCodeFromEnvironment();

  const auto targets = parsed->all("--attach");
  std::optional<Session> session;
  if (!targets.empty()) {
    session.emplace(*parsed);
    request.discovered = static_cast<int>(session->agent().listDevices().size());
    const auto choice = session->choose(false, targets);
    for (const auto& t : choice.missing) report.status("attach " + t + ": not found");
    request.selected = choice.chosen;
  }
  const std::string root = backupRoot("");
  halvo::Agent idle;
  const halvo::BackupContext context{session ? session->agent() : idle, root};
  CollectionSteps steps(report);
  // A stop in discovery or in the collection sends what there is to the local queue.
  const auto sent =
      halvo::sendSupportMessage(context, halvo::SupportDelivery{}, request, steps, commandStop());
  session.reset();
  if (!sent) {
    report.error(sent.failure());
    return kExitFailed;
  }
  writeResultLine("sent (" + halvo::channelText(sent->channel) + ")");
  if (const auto& q = sent->queued; !q.attempts.empty())
    report.status("queued messages: " + std::to_string(q.sent()) + " sent, " +
                  std::to_string(q.kept()) + " kept");
  for (const auto& a : sent->attachments) {
    if (a.outcome == halvo::Outcome::Failed)
      writeResultLine("attachment " + a.label() + ": " + a.error.text);
    if (!a.detail.empty()) writeResultLine("attachment " + a.label() + ": " + a.detail);
  }
  // The message is out even when stdout fails; the exit status says so.
  return stopRequested() ? kExitStopped : kExitOk;
}

}  // namespace halvoctl
