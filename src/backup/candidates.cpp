#include "backup/candidates.h"

#include <algorithm>

#include "common/text.h"
#include "discovery/agent.h"

namespace halvo {

bool isSameController(const Device& target, const Device& other) {
  if (!target.id.empty() && other.id == target.id) return true;
  if (!target.chip.empty()) return other.chip == target.chip;
  return !target.hostname.empty() && other.hostname == target.hostname;
}

std::vector<std::string> candidateAddresses(const Device& target,
                                            const std::vector<Device>& listed) {
  std::vector<std::string> out;
  const auto add = [&out](const std::string& ip) {
    auto trimmed = trim(ip);
    if (trimmed.empty() || std::find(out.begin(), out.end(), trimmed) != out.end()) return;
    out.push_back(std::move(trimmed));
  };
  add(target.ip);
  for (const auto& d : listed) {
    if (isSameController(target, d)) add(d.ip);
  }
  return out;
}

std::vector<std::string> candidateAddresses(const Device& target, Agent& agent) {
  return candidateAddresses(target, agent.listDevicesWhere([&target](const Device& d) {
    return isSameController(target, d);
  }));
}

std::vector<std::string> adminCodesToTry(const std::string& admin) {
  auto code = trim(admin);
  if (code.empty()) return {""};
  return {std::move(code), ""};
}

}  // namespace halvo
