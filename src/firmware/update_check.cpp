#include "firmware/update_check.h"

#include <cctype>

#include "common/text.h"
#include "common/values.h"

namespace halvo {
namespace {

// The numbers of "v2.10.1+b7": {2, 10, 1}; empty when it is not dotted numbers.
std::vector<long> releaseNumbers(std::string_view text) {
  std::string v = trim(std::string(text));
  if (const auto plus = v.find('+'); plus != std::string::npos) v.resize(plus);
  if (v.size() > 1 && (v[0] == 'v' || v[0] == 'V') &&
      std::isdigit(static_cast<unsigned char>(v[1])))
    v.erase(0, 1);
  std::vector<long> out;
  long n = -1;
  for (const char c : v) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      if (n > 100'000'000) return {};
      n = (n < 0 ? 0 : n * 10) + (c - '0');
    } else if (c == '.' && n >= 0) {
      out.push_back(n);
      n = -1;
    } else {
      return {};
    }
  }
  if (n < 0) return {};
  out.push_back(n);
  return out;
}

}  // namespace

bool newerFirmware(std::string_view offered, std::string_view running) {
  auto a = releaseNumbers(offered);
  auto b = releaseNumbers(running);
  if (a.empty() || b.empty()) return false;
  // 2.1 and 2.1.0 are the same release.
  a.resize(std::max(a.size(), b.size()));
  b.resize(a.size());
  return a > b;
}

Result<std::string> declaredFirmwareFor(const CloudContext& cloud, const Device& device) {
  auto manifest = fetchCloudManifestForDevice(cloud, "", device);
  if (!manifest) return manifest.failure();
  return trim(asStringAny(member(*manifest, "version")));
}

std::vector<Device> UpdateOffers::due(const std::vector<Device>& devices, int64_t nowMs) {
  std::vector<Device> out;
  for (const auto& d : devices) {
    if (isVirtualDevice(d)) continue;
    auto [it, first] = byID_.try_emplace(d.id);
    if (!first && nowMs - it->second.atMs < kUpdateCheckEveryMs) continue;
    it->second.atMs = nowMs;
    out.push_back(d);
  }
  return out;
}

void UpdateOffers::record(const std::string& deviceID, const Result<std::string>& declared) {
  const auto it = byID_.find(deviceID);
  if (it == byID_.end()) return;
  it->second.declared = declared ? *declared : std::string();
}

std::string UpdateOffers::newerFor(const Device& device) const {
  const auto it = byID_.find(device.id);
  if (it == byID_.end() || !newerFirmware(it->second.declared, device.fw)) return {};
  return it->second.declared;
}

}  // namespace halvo
