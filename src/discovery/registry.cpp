#include "discovery/agent.h"

#include <algorithm>

#include "common/text.h"
#include "discovery/ipv4.h"

namespace halvo {
namespace {

// The announced address becomes the host of URLs that carry the admin code, so only a
// plain dotted-decimal address is taken; anything else falls back to the sender.
std::string announcedAddress(const json& announcement, const std::string& senderIP) {
  const auto& ip = member(announcement, "ip");
  if (!ip.is_string()) return senderIP;
  const auto text = ip.get<std::string>();
  if (text == "0.0.0.0" || !parseDottedIPv4(text)) return senderIP;
  return text;
}

}  // namespace

void Agent::upsertDevice(const json& announcement, const std::string& senderIP) {
  const auto& type = member(announcement, "type");
  if (!type.is_string() || type.get<std::string>() != "halvo_discovery") return;

  Device d;
  d.ip = announcedAddress(announcement, senderIP);
  d.chip = asString(announcement, "chip");
  d.id = d.chip + "|" + d.ip;
  const auto& mesh = member(announcement, "allow_credential_mesh");
  d.allowCredentialMesh = mesh.is_boolean() ? mesh.get<bool>() : true;
  d.device = asString(announcement, "device");
  d.room = asString(announcement, "room");
  d.hostname = asString(announcement, "hostname");
  d.chipModel = asString(announcement, "chip_model");
  d.board = asString(announcement, "board");
  d.fw = asString(announcement, "fw");
  d.chipRev = member(announcement, "chip_rev");
  d.lastSeenAt = options_.now();

  std::lock_guard lock(mu_);
  devices_.insert_or_assign(d.id, std::move(d));
}

void Agent::upsertDeviceFromState(const json& state, const std::string& ip) {
  if (auto read = deviceFromState(state, ip)) upsertDeviceFromState(std::move(*read));
}

void Agent::upsertDeviceFromState(Device d) {
  d.lastSeenAt = options_.now();

  std::lock_guard lock(mu_);
  auto old = devices_.find(d.id);
  d.allowCredentialMesh = old != devices_.end() && old->second.allowCredentialMesh;
  devices_.insert_or_assign(d.id, std::move(d));
}

std::vector<Device> Agent::listDevices() {
  const auto now = options_.now();
  std::lock_guard lock(mu_);
  // Sort pointers and copy once, in order: records are too big to shuffle around.
  std::vector<const Device*> live;
  live.reserve(devices_.size());
  for (auto it = devices_.begin(); it != devices_.end();) {
    if (now - it->second.lastSeenAt > kDeviceExpiryMs) {
      it = devices_.erase(it);
    } else {
      live.push_back(&it->second);
      ++it;
    }
  }
  std::sort(live.begin(), live.end(), [](const Device* a, const Device* b) {
    if (int c = a->device.compare(b->device); c != 0) return c < 0;
    return a->ip < b->ip;
  });
  std::vector<Device> out;
  out.reserve(live.size());
  for (const auto* d : live) out.push_back(*d);
  return out;
}

size_t Agent::registrySize() const {
  std::lock_guard lock(mu_);
  return devices_.size();
}

}  // namespace halvo
