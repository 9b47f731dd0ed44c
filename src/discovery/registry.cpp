#include "discovery/agent.h"

#include <algorithm>

#include "common/text.h"
#include "discovery/ipv4.h"

namespace halvo {
namespace {

// The announced address becomes the host of URLs that carry the admin code, so only a
// plain dotted-decimal address that may be a controller's is taken; anything else falls back
// to the sender.
std::string announcedAddress(const json& announcement, const std::string& senderIP,
                             AnnouncedIp& what, uint32_t& refused) {
  what = AnnouncedIp::Sender;
  const auto& ip = member(announcement, "ip");
  if (!ip.is_string()) return senderIP;
  auto text = ip.get<std::string>();
  if (text.empty() || text == "0.0.0.0") return senderIP;
  const auto addr = parseDottedIPv4(text);
  if (!addr) {
    what = AnnouncedIp::NotDotted;
    return senderIP;
  }
  if (!notControllerAddress(*addr).empty()) {
    what = AnnouncedIp::Refused;
    refused = *addr;
    return senderIP;
  }
  what = text == senderIP ? AnnouncedIp::Same : AnnouncedIp::Differs;
  return text;
}

}  // namespace

void Agent::upsertDevice(const json& announcement, const std::string& senderIP, FoundBy how) {
  const uint32_t sender = parseDottedIPv4(senderIP).value_or(0);
  const auto& type = member(announcement, "type");
  if (!type.is_string()) return journal_.datagram(sender, DatagramVerdict::TypeMissing);
  if (type.get_ref<const std::string&>() != "halvo_discovery")
    return journal_.datagram(sender, DatagramVerdict::TypeWrong);
  // The sender's address is the fallback for every announced one, so it must pass the same
  // rule: no controller sends from loopback, and nothing else is one.
  if (!notControllerAddress(sender).empty())
    return journal_.datagram(sender, DatagramVerdict::SenderRefused);

  Device d;
  AnnouncedIp announced;
  uint32_t refused = 0;
  d.ip = announcedAddress(announcement, senderIP, announced, refused);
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
  const uint32_t stored =
      announced == AnnouncedIp::Differs ? parseDottedIPv4(d.ip).value_or(sender) : sender;
  journal_.announcement(sender, d.id, stored, announced, d.lastSeenAt, refused);

  uint32_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    bool added = false;
    auto& entry = entryFor(d.id, d.lastSeenAt, added, dropped)->second;
    entry.heard.note(how, stored, d.lastSeenAt);
    entry.device = std::move(d);
  }
  if (dropped > 0) journal_.registryDropped(dropped);
}

Agent::EntryAt Agent::entryFor(const std::string& id, int64_t at, bool& added, uint32_t& dropped) {
  auto [it, made] = devices_.try_emplace(id);
  added = made;
  if (!made) byAge_.erase({it->second.device.lastSeenAt, it->first});
  it->second.device.lastSeenAt = at;
  byAge_.emplace(at, it->first);
  while (made && devices_.size() > std::max<size_t>(options_.registryCap, 1)) {
    auto oldest = byAge_.begin();
    if (oldest->second == it->first) ++oldest;  // never the one just heard
    forget(devices_.find(std::string(oldest->second)));
    ++dropped;
  }
  return it;
}

Agent::EntryAt Agent::forget(EntryAt at) {
  byAge_.erase({at->second.device.lastSeenAt, at->first});
  return devices_.erase(at);
}

void Agent::upsertDeviceFromState(const json& state, const std::string& ip) {
  if (auto read = deviceFromState(state, ip)) upsertDeviceFromState(std::move(*read));
}

void Agent::upsertDeviceFromState(Device d, FoundBy how) {
  d.lastSeenAt = options_.now();
  const uint32_t ip = parseDottedIPv4(d.ip).value_or(0);

  uint32_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    bool added = false;
    auto& entry = entryFor(d.id, d.lastSeenAt, added, dropped)->second;
    d.allowCredentialMesh = !added && entry.device.allowCredentialMesh;
    entry.heard.note(how, ip, d.lastSeenAt);
    entry.device = std::move(d);
  }
  if (dropped > 0) journal_.registryDropped(dropped);
}

std::vector<Device> Agent::listDevices() {
  const auto now = options_.now();
  std::vector<ControllerRow> gone;
  std::vector<Device> out;
  {
    std::lock_guard lock(mu_);
    // Sort pointers and copy once, in order: records are too big to shuffle around.
    std::vector<const Device*> live;
    live.reserve(devices_.size());
    for (auto it = devices_.begin(); it != devices_.end();) {
      if (now - it->second.device.lastSeenAt > kDeviceExpiryMs) {
        gone.push_back(it->second.heard.row(it->first, it->second.device.device));
        it = forget(it);
      } else {
        live.push_back(&it->second.device);
        ++it;
      }
    }
    std::sort(live.begin(), live.end(), [](const Device* a, const Device* b) {
      if (int c = a->device.compare(b->device); c != 0) return c < 0;
      return a->ip < b->ip;
    });
    out.reserve(live.size());
    for (const auto* d : live) out.push_back(*d);
  }
  if (!gone.empty()) journal_.departed(std::move(gone));
  return out;
}

JournalSnapshot Agent::discoverySnapshot() const {
  std::vector<ControllerRow> live;
  {
    std::lock_guard lock(mu_);
    live.reserve(devices_.size());
    for (const auto& [id, entry] : devices_) {
      live.push_back(entry.heard.row(id, entry.device.device));
    }
  }
  auto s = journal_.snapshot(std::move(live));
  s.registryCap = options_.registryCap;
  return s;
}

size_t Agent::registrySize() const {
  std::lock_guard lock(mu_);
  return devices_.size();
}

}  // namespace halvo
