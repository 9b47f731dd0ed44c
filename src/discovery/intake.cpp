#include "discovery/agent.h"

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

  noteLeavers(registry_.store(std::move(d), how, stored, false));
}

void Agent::upsertDeviceFromState(const json& state, const std::string& ip) {
  if (auto read = deviceFromState(state, ip)) upsertDeviceFromState(std::move(*read));
}

void Agent::upsertDeviceFromState(Device d, FoundBy how) {
  d.lastSeenAt = options_.now();
  const uint32_t ip = parseDottedIPv4(d.ip).value_or(0);

  noteLeavers(registry_.store(std::move(d), how, ip, true));
}

void Agent::noteLeavers(RegistryLeavers left) {
  if (left.dropped > 0) journal_.registryDropped(left.dropped);
  if (!left.expired.empty()) journal_.departed(std::move(left.expired));
}

std::vector<Device> Agent::listDevices() {
  RegistryLeavers left;
  auto out = registry_.list(options_.now(), left);
  noteLeavers(std::move(left));
  return out;
}

std::vector<Device> Agent::listDevicesWhere(const std::function<bool(const Device&)>& keep) {
  RegistryLeavers left;
  auto out = registry_.listWhere(options_.now(), keep, left);
  noteLeavers(std::move(left));
  return out;
}

RegistryChanges Agent::changesSince(std::uint64_t counter) {
  RegistryLeavers left;
  auto out = registry_.changesSince(counter, options_.now(), left);
  noteLeavers(std::move(left));
  return out;
}

JournalSnapshot Agent::discoverySnapshot() const {
  auto s = journal_.snapshot(registry_.heardRows());
  s.registryCap = options_.registryCap;
  return s;
}

size_t Agent::registrySize() const {
  return registry_.size();
}

}  // namespace halvo
