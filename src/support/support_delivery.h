#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "support/support_record.h"

namespace halvo {

// Where a support message went.
enum class SupportChannel { Remote, LocalQueue };
// "remote" or "local queue", as the operator reads it.
std::string channelText(SupportChannel channel);

inline constexpr const char* kSupportEndpointVariable = "HALVO_SUPPORT_ENDPOINT";
inline constexpr const char* kSupportAPIKeyVariable = "HALVO_SUPPORT_API_KEY";
inline constexpr const char* kSupportQueueFileName = "support-messages.ndjson";
inline constexpr const char* kEmptyMessageError = "message cannot be empty";
// The whole exchange with the support endpoint, redirects included.
inline constexpr std::chrono::milliseconds kSupportTimeLimit{8'000};

// The environment variable trimmed, else the deployment's default endpoint.
std::string supportEndpoint();
std::string defaultSupportEndpoint();
// The key that goes to endpoint: the key variable trimmed when set; otherwise the built-in
// key, and only to the built-in endpoint's origin (scheme, host, port), so that a custom
// endpoint never receives it. Empty: no key.
std::string supportAPIKeyFor(const std::string& endpoint, const std::string& builtInKey);
// The key for supportEndpoint(), with the deployment's key as the built-in one.
std::string supportAPIKey();

// The queue file's path; creates its folder (0755) when missing.
Result<std::string> supportQueuePath();
// The same without making the folder.
Result<std::string> supportQueueFile();

// Where a message goes. The defaults are the program's own settings.
struct SupportDelivery {
  std::string endpoint = supportEndpoint();  // empty: straight to the local queue
  std::string apiKey = supportAPIKey();      // empty: no X-API-Key header
  std::chrono::milliseconds timeLimit = kSupportTimeLimit;
  // Empty: supportQueuePath(), resolved only when the queue is needed.
  std::string queuePath;
  WallClock now = systemClock();
  // CA certificates to trust in place of the system's; empty: the system's.
  std::string caFile{};
};

// The delivery's queue file: its queuePath, else supportQueueFile().
Result<std::string> queuePathOf(const SupportDelivery& delivery);

// Posts one record to the endpoint (the record is left as it was). Fine only on a 2xx answer
// that does not say in JSON that it refused ("ok": false or an "error"); otherwise the error
// says why: the transport's, "the support inbox answered HTTP 503", or "the support inbox
// refused it: WORDS".
Status postSupportRecord(const SupportDelivery& delivery, std::string& record);

// Posts the record to the endpoint and returns Remote on a 2xx answer that does not say in
// JSON that it refused ("ok": false or an "error"); on anything else (a
// redirect that would drop the record included) appends it as one line to the local queue
// (mode 0600: it may hold controller configurations) and returns LocalQueue. A queue that
// cannot be written whole is the error; the message is then neither sent nor queued.
Result<SupportChannel> saveSupportMessage(const SupportDelivery& delivery, const std::string& name,
                                          const std::string& email, const std::string& message,
                                          const std::vector<SupportDeviceAttachment>& devices,
                                          const json& meta);
// The same with the program's own settings.
Result<SupportChannel> saveSupportMessage(const std::string& name, const std::string& email,
                                          const std::string& message,
                                          const std::vector<SupportDeviceAttachment>& devices,
                                          const json& meta = json::object());

}  // namespace halvo
