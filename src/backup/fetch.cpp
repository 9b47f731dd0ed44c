#include "backup/fetch.h"

#include "backup/candidates.h"
#include "client/device_api.h"

namespace halvo {

Result<std::string> fetchFromCandidates(const BackupContext& context, const Device& device,
                                        const std::vector<std::string>& paths,
                                        const std::vector<std::string>& codes, BodyKind kind,
                                        Error& lastError, std::string* answeredPath,
                                        std::string* answeredAddress) {
  const DeviceClient& client = context.agent.client();
  for (const auto& ip : candidateAddresses(device, context.agent.listDevices())) {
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
          if (answeredAddress != nullptr) *answeredAddress = ip;
          return got;
        }
        lastError = got.failure();
      }
    }
  }
  return lastError;
}

std::string joinPath(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace halvo
