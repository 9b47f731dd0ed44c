#include "support/support_delivery.h"

#include <cstdlib>
#include <filesystem>

#include "client/http_client.h"
#include "client/request_url.h"
#include "common/app_config.h"
#include "common/deployment.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "common/values.h"

namespace halvo {
namespace {

// An unset variable and a blank one both come out empty, so callers need only one test.
std::string envTrimmed(const char* name) {
  const char* value = std::getenv(name);
  return value ? trim(value) : std::string();
}

// Enough of an inbox's answer to see whether it says it refused.
constexpr size_t kAnswerReadLimit = 64 * 1024;

// An inbox that answers 2xx and says in JSON that it did not take the message ("ok": false, or
// an "error") has not taken it.
bool answerRefuses(const std::string& body) {
  const auto answer = parseOneObject(body);
  if (!answer) return false;
  const auto& ok = member(*answer, "ok");
  if (ok.is_boolean() && !ok.get<bool>()) return true;
  const auto& error = member(*answer, "error");
  if (error.is_boolean()) return error.get<bool>();
  if (error.is_string()) return !isBlank(error.get<std::string>());
  if (error.is_number()) return error.get<double>() != 0;
  return !error.is_null() && !error.empty();
}

std::string refusalText(const std::string& body) {
  const auto answer = parseOneObject(body);
  const auto& error = answer ? member(*answer, "error") : json();
  if (error.is_string() && !isBlank(error.get<std::string>()))
    return "the support inbox refused it: " + trim(error.get<std::string>());
  return "the support inbox refused it";
}

}  // namespace

Status postSupportRecord(const SupportDelivery& delivery, std::string& record) {
  if (isBlank(delivery.endpoint)) return Error{"no support inbox is set", ErrorKind::BadInput};
  HttpClientOptions options{delivery.timeLimit, {}, 10};
  options.caFile = delivery.caFile;
  // Followed, such a redirect would fetch a page without the record, and its 200 would read as
  // a delivery of a message that went nowhere.
  options.followBodyDroppingRedirects = false;
  HttpClient client(options);
  HttpRequest request;
  request.method = "POST";
  request.url = trim(delivery.endpoint);
  request.headers.emplace_back("Content-Type", "application/json");
  if (!isBlank(delivery.apiKey)) request.headers.emplace_back("X-API-Key", trim(delivery.apiKey));
  // The record moves in and out again, so a large one is never held twice.
  request.body = std::move(record);
  auto answer = client.send(request, kAnswerReadLimit);
  record = std::move(request.body);
  if (!answer) return answer.failure();
  if (answer->status < 200 || answer->status > 299)
    return Error{"the support inbox answered HTTP " + std::to_string(answer->status),
                 ErrorKind::PeerError};
  if (answerRefuses(answer->body)) return Error{refusalText(answer->body), ErrorKind::PeerError};
  return {};
}

std::string channelText(SupportChannel channel) {
  return channel == SupportChannel::Remote ? "remote" : "local queue";
}

std::string defaultSupportEndpoint() {
  const std::string host = deployment::kSupportHost;
  // A blank host switches the built-in endpoint off; unless the variable names another, messages
  // then go straight to the queue.
  if (isBlank(host)) return {};
  return "https://" + host + "/wp-json/zvk/v1/support/messages";
}

std::string supportEndpoint() {
  if (auto env = envTrimmed(kSupportEndpointVariable); !env.empty()) return env;
  return defaultSupportEndpoint();
}

std::string supportAPIKeyFor(const std::string& endpoint, const std::string& builtInKey) {
  if (auto env = envTrimmed(kSupportAPIKeyVariable); !env.empty()) return env;
  auto to = parseRequestUrl(trim(endpoint));
  auto builtIn = parseRequestUrl(defaultSupportEndpoint());
  // Only the origin counts: another path on the built-in host still gets the key, while http
  // instead of https does not.
  if (!to || !builtIn || originOf(*to) != originOf(*builtIn)) return {};
  return builtInKey;
}

std::string supportAPIKey() {
  return supportAPIKeyFor(supportEndpoint(), deployment::kSupportApiKey);
}

Result<std::string> supportQueueFile() {
  auto base = userConfigDir();
  if (!base) return base.failure();
  return (std::filesystem::path(*base) / kSettingsFolderName / kSupportQueueFileName).string();
}

Result<std::string> supportQueuePath() {
  auto file = supportQueueFile();
  if (!file) return file;
  const auto folder = std::filesystem::path(*file).parent_path();
  if (auto made = makeFolders(folder.string(), 0755); !made) return made.failure();
  return file;
}

Result<std::string> queuePathOf(const SupportDelivery& delivery) {
  return delivery.queuePath.empty() ? supportQueueFile() : Result<std::string>(delivery.queuePath);
}

Result<SupportChannel> saveSupportMessage(const SupportDelivery& delivery, const std::string& name,
                                          const std::string& email, const std::string& message,
                                          const std::vector<SupportDeviceAttachment>& devices,
                                          const json& meta) {
  if (isBlank(message)) return Error{kEmptyMessageError, ErrorKind::BadInput};
  const WallClock now = delivery.now ? delivery.now : systemClock();
  std::string record = buildSupportRecord(name, email, message, devices, meta, now());
  if (!isBlank(delivery.endpoint) && postSupportRecord(delivery, record))
    return SupportChannel::Remote;

  auto path =
      delivery.queuePath.empty() ? supportQueuePath() : Result<std::string>(delivery.queuePath);
  if (!path) return path.failure();
  if (auto written = appendLine(*path, record, 0600); !written) return written.failure();
  return SupportChannel::LocalQueue;
}

Result<SupportChannel> saveSupportMessage(const std::string& name, const std::string& email,
                                          const std::string& message,
                                          const std::vector<SupportDeviceAttachment>& devices,
                                          const json& meta) {
  return saveSupportMessage(SupportDelivery{}, name, email, message, devices, meta);
}

}  // namespace halvo
