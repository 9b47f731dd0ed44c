#include "discovery/state_answer.h"

#include "client/device_api.h"
#include "common/text.h"

namespace halvo {

std::string_view foundByText(FoundBy how) {
  switch (how) {
    case FoundBy::Announcement:
      return "announcement";
    case FoundBy::QueryAnswer:
      return "query answer";
    case FoundBy::Sweep:
      return "sweep";
    case FoundBy::AddedAddress:
      return "added address";
  }
  return "unknown";
}

std::string whyNotHalvoState(const json& state) {
  if (isHalvoStatePayload(state)) return {};
  if (!state.is_object() || state.empty()) return "empty JSON object";
  std::string probe;
  for (auto key : {"device", "hostname", "board", "fw", "chip", "chip_model", "room"})
    probe += toLower(asString(state, key)) + ' ';
  if (contains(probe, "wled")) return "a WLED device, not a controller";
  return "JSON without the keys of a controller's state";
}

StateVerdict readStateAnswer(const std::string& ip, long status, std::string_view body,
                             std::string_view redirectTo) {
  if (status >= 300 && status <= 399) return {{}, controllerRedirectError(status, redirectTo).text};
  if (status < 200 || status > 299) return {{}, "HTTP status " + std::to_string(status)};
  if (body.empty()) return {{}, "empty body"};
  auto state = parseOneObject(body);
  if (!state) return {{}, "not one JSON object"};
  if (auto why = whyNotHalvoState(*state); !why.empty()) return {{}, why};
  return {deviceFromState(*state, ip), {}};
}

}  // namespace halvo
