#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "discovery/controller_result.h"
#include "support/diagnostics.h"
#include "support/outbox.h"
#include "support/support_delivery.h"

namespace halvo {

// A message to the maker's support inbox, already checked (supportMessageProblems) and
// trimmed, with the controllers the sender selected.
struct SupportRequest {
  std::string name, email, message;
  std::vector<Device> selected;
  bool attach = true;  // whether the selected controllers' diagnostics go with the message
  int discovered = 0;  // controllers the sender could choose from, for the record's metadata
  std::string admin;
};

struct SupportSent {
  SupportChannel channel = SupportChannel::LocalQueue;
  std::string folder;  // where the diagnostics were saved; empty without attachments
  // One per attached controller: Done, or Failed with its fetch errors (the message went
  // anyway); detail says when its diagnostics could not be saved under folder.
  std::vector<ControllerResult> attachments;
  // Beside attachments: whether that controller's diagnostics are missing from folder.
  std::vector<bool> unsaved;
  // With LocalQueue: the queue file that holds the message.
  std::string queuePath;
  // With Remote: the send of the messages queued earlier, which the inbox's answer prompts.
  OutboxRun queued;
  std::size_t fetchFailures() const;
  std::size_t notSaved() const;
};

class SupportObserver {
 public:
  virtual ~SupportObserver() = default;
  virtual void collecting(std::size_t controllers) { (void)controllers; }
  // As the collection goes on.
  virtual void collected(const CollectionProgress& progress) { (void)progress; }
  virtual void sending() {}
};

// Collects the diagnostics (saved under the backup root's support-attachments), builds the
// record with its metadata and delivers it: to the endpoint, else to the local queue. Fails
// only when the message was neither sent nor queued. After a stop the message goes straight to
// the local queue, without the diagnostics not yet collected; a post under way is let finish
// (it has its own time limit) and queues the message when it fails. Once the inbox has taken
// the message, the messages queued earlier are sent after it; failing to, they stay queued.
Result<SupportSent> sendSupportMessage(const BackupContext& context,
                                       const SupportDelivery& delivery,
                                       const SupportRequest& request, SupportObserver& observer,
                                       std::stop_token stop = {});

}  // namespace halvo
