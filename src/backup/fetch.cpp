#include "backup/fetch.h"

#include "backup/candidates.h"
#include "client/device_api.h"
#include "client/transport_error.h"

namespace halvo {
namespace {

// At one address: each path, and for each path each code, while the controller answers there.
Result<std::string> fetchAt(const DeviceClient& client, const std::string& ip,
                            const std::vector<std::string>& paths,
                            const std::vector<std::string>& codes, BodyKind kind, Error& lastError,
                            std::string* answeredPath) {
  for (const auto& path : paths) {
    for (const auto& code : codes) {
      auto got = kind == BodyKind::Json ? client.fetchDeviceJSON(ip, path, code)
                                        : client.fetchDeviceText(ip, path, code);
      if (got && kind == BodyKind::Json) {
        if (auto refusal = refusalInReadAnswer(*got); !refusal.empty())
          got = controllerRefusal(std::move(refusal));
      }
      if (got) {
        if (answeredPath != nullptr) *answeredPath = path;
        return got;
      }
      lastError = got.failure();
      // Another code or route helps only where the controller answered; at a silent address
      // each would wait out its limit again.
      if (noAnswer(lastError)) return lastError;
    }
  }
  return lastError;
}

}  // namespace

Result<std::string> fetchFromCandidates(const BackupContext& context, const Device& device,
                                        const std::vector<std::string>& paths,
                                        const std::vector<std::string>& codes, BodyKind kind,
                                        Error& lastError, std::string* answeredPath,
                                        std::string* answeredAddress) {
  for (const auto& ip : candidateAddresses(device, context.agent.listDevices())) {
    auto got = fetchAt(context.agent.client(), ip, paths, codes, kind, lastError, answeredPath);
    if (got) {
      if (answeredAddress != nullptr) *answeredAddress = ip;
      return got;
    }
  }
  return lastError;
}

bool keepWholeLinesWithin(std::string& text, size_t limit) {
  if (text.size() <= limit) return false;
  const size_t lastEnd = limit == 0 ? std::string::npos : text.rfind('\n', limit - 1);
  text.resize(lastEnd == std::string::npos ? limit : lastEnd + 1);
  return true;
}

std::string joinPath(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace halvo
