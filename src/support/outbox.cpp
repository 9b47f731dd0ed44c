#include "support/outbox.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "common/fd.h"
#include "common/files.h"
#include "common/json.h"

namespace halvo {
namespace {

// The queue holds what was sent in confidence: controller configurations among it.
constexpr mode_t kQueueMode = 0600;

// A line this program wrote: an object with the message and its source. Anything else (an
// operator's note, a line cut short) is no message of ours and is never sent.
bool holdsRecord(std::string_view line) {
  const auto record = parseOneObject(line);
  return record && member(*record, "message").is_string() && member(*record, "source").is_string();
}

// The record lines of the queue, in order.
std::vector<std::string> queuedRecords(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    const std::string_view line(bytes.data() + start, end - start);
    if (holdsRecord(line)) out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

// The bytes without the first whole line equal to record.
std::string withoutLine(const std::string& bytes, const std::string& record) {
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    if (std::string_view(bytes.data() + start, end - start) == record)
      return bytes.substr(0, start) + bytes.substr(std::min(end + 1, bytes.size()));
    start = end + 1;
  }
  return bytes;
}

// Two senders of one queue would post the same message twice; they take turns on a lock of
// the queue's folder, which, unlike the file, is never replaced.
class SenderTurn {
 public:
  explicit SenderTurn(const std::string& queuePath)
      : fd_(::open(std::filesystem::path(queuePath).parent_path().c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_.valid()) return;
    while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }

 private:
  UniqueFd fd_;
};

}  // namespace

std::size_t OutboxRun::sent() const {
  std::size_t n = 0;
  for (const auto& a : attempts) n += a.sent;
  return n;
}

std::size_t OutboxRun::kept() const {
  return attempts.size() - sent();
}

std::size_t queuedMessageCount(const std::string& queuePath) {
  const auto bytes = readFile(queuePath);
  return bytes ? queuedRecords(*bytes).size() : 0;
}

Result<OutboxRun> sendQueuedMessages(const SupportDelivery& delivery, std::stop_token stop) {
  const auto path = queuePathOf(delivery);
  if (!path) return path.failure();
  const SenderTurn turn(*path);
  if (!std::filesystem::exists(*path)) return OutboxRun{};
  const auto bytes = readFile(*path);
  if (!bytes) return bytes.failure();
  OutboxRun run;
  for (auto& record : queuedRecords(*bytes)) {
    if (stop.stop_requested()) break;
    auto posted = postSupportRecord(delivery, record);
    if (!posted) {
      run.attempts.push_back({false, posted.failure()});
      continue;
    }
    auto removed = rewriteAppendedFile(
        *path, [&record](const std::string& now) { return withoutLine(now, record); }, kQueueMode);
    if (!removed) return removed.failure();
    run.attempts.push_back({.sent = true});
  }
  run.waiting = queuedMessageCount(*path);
  return run;
}

}  // namespace halvo
