#include "discovery/device.h"

#include <array>

#include "common/text.h"

namespace halvo {

json deviceToJson(const Device& d) {
  return json{{"id", d.id},
              {"device", d.device},
              {"room", d.room},
              {"hostname", d.hostname},
              {"ip", d.ip},
              {"chip", d.chip},
              {"chipModel", d.chipModel},
              {"chipRev", d.chipRev},
              {"board", d.board},
              {"fw", d.fw},
              {"allowCredentialMesh", d.allowCredentialMesh},
              {"lastSeenAt", d.lastSeenAt}};
}

std::string displayLabel(const Device& d) {
  return isBlank(d.device) ? d.ip : d.device;
}

bool isVirtualDevice(const Device& d) {
  return contains(toLower(trim(d.chip + " " + d.device + " " + d.hostname)), "virtual");
}

bool isSpecialBuild(std::string_view firmwareVersion) {
  const auto v = toLower(trim(firmwareVersion));
  if (v.empty()) return false;
  for (auto word : {"special", "branch", "beta", "alpha", "rc", "pinned"}) {
    if (contains(v, word)) return true;
  }
  return false;
}

bool hasNonEmptyAny(const json& state, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (!isBlank(asString(state, key))) return true;
  }
  return false;
}

bool isHalvoStatePayload(const json& state) {
  if (!state.is_object() || state.empty()) return false;
  if (equalFold(asString(state, "type"), "halvo_discovery")) return true;

  static constexpr std::array<std::string_view, 7> probeKeys{"device", "hostname",   "board", "fw",
                                                             "chip",   "chip_model", "room"};
  std::string probe;
  for (size_t i = 0; i < probeKeys.size(); ++i) {
    if (i > 0) probe += ' ';
    probe += toLower(trim(asString(state, probeKeys[i])));
  }
  // Some WLED firmwares answer the same state path; never take them for controllers.
  if (contains(probe, "wled")) return false;
  if (state.contains("allow_credential_mesh")) return true;

  const auto board = toLower(trim(asString(state, "board")));
  const auto fw = toLower(trim(asString(state, "fw")));
  if (!board.empty() && !fw.empty() &&
      hasNonEmptyAny(state, {"device", "hostname", "chip", "chip_model"}))
    return true;
  return contains(probe, "halvo") || contains(probe, "propcontroller") ||
         contains(probe, "prop controller");
}

std::optional<Device> deviceFromState(const json& state, const std::string& ip) {
  if (!isHalvoStatePayload(state)) return std::nullopt;
  Device d;
  d.chip = asString(state, "chip");
  d.hostname = asString(state, "hostname");
  const auto& key = !isBlank(d.chip) ? d.chip : !isBlank(d.hostname) ? d.hostname : ip;
  d.id = key + "|" + ip;
  d.device = asString(state, "device");
  d.room = asString(state, "room");
  d.chipModel = asString(state, "chip_model");
  d.board = asString(state, "board");
  d.fw = asString(state, "fw");
  d.ip = ip;
  d.chipRev = member(state, "chip_rev");
  if (d.device.empty() && !d.hostname.empty()) d.device = d.hostname;
  return d;
}

}  // namespace halvo
