#include "support/operations.h"

#include "common/text.h"
#include "support/diagnostics.h"

namespace halvo {

std::size_t SupportSent::fetchFailures() const {
  std::size_t n = 0;
  for (const auto& a : attachments) n += a.outcome == Outcome::Failed;
  return n;
}

std::size_t SupportSent::notSaved() const {
  std::size_t n = 0;
  for (const bool u : unsaved) n += u;
  return n;
}

Result<SupportSent> sendSupportMessage(const BackupContext& context,
                                       const SupportDelivery& delivery,
                                       const SupportRequest& request, SupportObserver& observer,
                                       std::stop_token stop) {
  SupportSent out;
  SupportCollection collected;
  if (request.attach && !request.selected.empty() && !stop.stop_requested()) {
    observer.collecting(request.selected.size());
    collected = collectSupportAttachments(
        context, request.selected, request.admin,
        [&observer](const CollectionProgress& progress) { observer.collected(progress); });
    out.folder = collected.folder;
    for (std::size_t i = 0; i < collected.attachments.size() && i < request.selected.size(); ++i) {
      const auto& got = collected.attachments[i];
      const Error& first = collected.firstFailure[i];
      out.attachments.push_back(
          isBlank(got.collectionErrors)
              ? resultDone(request.selected[i], Step::Send)
              : resultFailed(request.selected[i], Step::Send,
                             Error{got.collectionErrors, first.kind, first.status}));
      const bool unsaved = i < collected.notSaved.size() && collected.notSaved[i].has_value();
      out.unsaved.push_back(unsaved);
      if (unsaved)
        out.attachments.back().detail = "diagnostics not saved: " + *collected.notSaved[i];
    }
  }
  const json meta = supportMetadata(request.discovered, static_cast<int>(request.selected.size()),
                                    collected.folder);
  SupportDelivery to = delivery;
  if (stop.stop_requested()) to.endpoint.clear();
  observer.sending();
  auto channel = saveSupportMessage(to, request.name, request.email, request.message,
                                    collected.attachments, meta);
  if (!channel) return channel.failure();
  out.channel = std::move(channel).value();
  if (out.channel == SupportChannel::LocalQueue) {
    if (auto path = queuePathOf(to)) out.queuePath = std::move(path).value();
  } else if (auto queued = sendQueuedMessages(to, stop)) {
    out.queued = std::move(queued).value();
  }
  return out;
}

}  // namespace halvo
