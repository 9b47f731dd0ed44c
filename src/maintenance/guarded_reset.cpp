#include "maintenance/guarded_reset.h"

#include "backup/backup.h"
#include "backup/path_parts.h"
#include "maintenance/config_push.h"

namespace halvo {

const ResetSpec& resetSpec(ResetKind kind) {
  static const ResetSpec keepNetwork{
      .word = "KEEP_NET",
      .acceptedWord = "KEEPNET",
      .backupAction = backup_action::kResetKeepNetwork,
      .path = "/api/factory_reset_keep_network",
      .body = {{"confirm", "KEEP_NET"}},
  };
  static const ResetSpec factory{
      .word = "NEURALYZE",
      .acceptedWord = "NEURALYZE",
      .backupAction = backup_action::kFactoryReset,
      .path = "/api/device/neuralyze",
      .body = {{"confirm", "NEURALYZE"}, {"reset", "RESET"}},
  };
  return kind == ResetKind::KeepNetwork ? keepNetwork : factory;
}

bool confirmWordAccepted(ResetKind kind, const std::string& typed) {
  return normalizeConfirmText(typed) == resetSpec(kind).acceptedWord;
}

Status sendGuardedReset(const DeviceClient& client, const std::string& ip, const std::string& admin,
                        ResetKind kind) {
  const auto& spec = resetSpec(kind);
  return client.commandJSON(ip, spec.path, admin, spec.body);
}

}  // namespace halvo
