#include "discovery/added_addresses.h"

#include <algorithm>
#include <unordered_set>

#include "common/app_config.h"
#include "common/text.h"
#include "discovery/agent.h"
#include "discovery/ipv4.h"

namespace halvo {

AddedAddresses expandAddressEntries(const std::vector<std::string>& entries) {
  AddedAddresses out;
  std::unordered_set<uint32_t> seen;
  for (const auto& entry : entries) {
    auto range = parseAddressEntry(entry);
    if (!range) {
      out.refused.push_back(range.failure());
      continue;
    }
    for (uint32_t a : range->hosts()) {
      if (seen.insert(a).second) out.addresses.push_back(formatIPv4(a));
    }
  }
  return out;
}

std::vector<Error> useAddedEntries(Agent& agent, const std::vector<std::string>& entries) {
  auto expanded = expandAddressEntries(entries);
  agent.setAddedAddresses(std::move(expanded.addresses));
  return expanded.refused;
}

Result<std::vector<std::string>> saveAddedEntry(const std::string& entry) {
  const std::string text = trim(entry);
  if (auto range = parseAddressEntry(text); !range) return range.failure();
  // Read, changed and written whole: the file holds more than this list.
  auto config = loadAppConfigForChange();
  if (!config) return wrapError("settings not saved", config.failure());
  auto& list = config->config.extraAddresses;
  if (std::find(list.begin(), list.end(), text) == list.end()) {
    list.push_back(text);
    if (auto written = writeAppConfig(config->config); !written)
      return wrapError("settings not saved", written.failure());
  }
  return list;
}

Result<std::vector<std::string>> removeAddedEntry(const std::string& entry) {
  auto config = loadAppConfigForChange();
  if (!config) return wrapError("settings not saved", config.failure());
  auto& list = config->config.extraAddresses;
  if (std::erase(list, entry) > 0) {
    if (auto written = writeAppConfig(config->config); !written)
      return wrapError("settings not saved", written.failure());
  }
  return list;
}

}  // namespace halvo
