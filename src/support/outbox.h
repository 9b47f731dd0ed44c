#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include "common/result.h"
#include "support/support_delivery.h"

namespace halvo {

// What became of one queued message in a send of the queue.
struct QueuedAttempt {
  bool sent = false;
  Error error{"", ErrorKind::Other};  // why it was kept
};

struct OutboxRun {
  std::vector<QueuedAttempt> attempts;  // in the queue's order
  std::size_t waiting = 0;              // messages still in the queue afterwards
  std::size_t sent() const;
  std::size_t kept() const;
};

// Messages waiting in the queue file: its lines that hold a support record (a JSON object with
// a "message" and a "source" text). None when there is no file.
std::size_t queuedMessageCount(const std::string& queuePath);

// Posts the queued messages to the delivery's endpoint, one after the other in the queue's
// order. Each leaves the file only after its delivery (as postSupportRecord counts it), in an
// atomic rewrite of the file, so a crash between two posts keeps exactly those not delivered.
// Lines that hold no record stay as they are. Senders of one queue take turns; messages queued
// meanwhile wait for the next send. A stop is seen between two posts. Fails only when the queue
// cannot be read or rewritten.
Result<OutboxRun> sendQueuedMessages(const SupportDelivery& delivery, std::stop_token stop = {});

}  // namespace halvo
