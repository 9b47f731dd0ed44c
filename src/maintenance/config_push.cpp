#include "maintenance/config_push.h"
#include "backup/history.h"
#include "client/device_api.h"

namespace halvo {
namespace {

// UTF-16 as Windows editors write it ("Unicode" in Notepad), with its byte-order mark or
// without: a JSON text starts with an ASCII character, so one of its first two bytes is NUL.
bool looksUtf16(std::string_view b) {
  if (b.starts_with("\xFF\xFE") || b.starts_with("\xFE\xFF")) return true;
  if (b.size() < 4) return false;
  const bool little = b[0] != '\0' && b[1] == '\0' && b[2] != '\0' && b[3] == '\0';
  const bool big = b[0] == '\0' && b[1] != '\0' && b[2] == '\0' && b[3] != '\0';
  return little || big;
}

// The parser quotes what it read last, which may end inside a character: U+FFFD for each
// maximal subpart of ill-formed UTF-8.
std::string withoutBrokenCharacters(std::string_view text) {
  std::string out;
  size_t subpart = 0;
  for (size_t i = 0; i < text.size();) {
    if (const size_t n = wellFormedLength(text, i, subpart); n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += subpart;
    }
  }
  return out;
}

// Why the bytes are text in another encoding than UTF-8; empty when they are not. The reason
// names no byte as it stands, so that a line printed with it stays UTF-8.
std::string foreignEncoding(std::string_view bytes) {
  if (looksUtf16(bytes)) return kConfigUtf16Error;
  if (bytes.starts_with("\xEF\xBB\xBF")) return kConfigUtf8BomError;
  return notUtf8Reason(bytes);
}

}  // namespace

Result<ConfigFile> readConfigFile(std::string_view bytes) {
  if (auto encoding = foreignEncoding(bytes); !encoding.empty())
    return Error{std::move(encoding), ErrorKind::BadInput};
  // These bytes are sent as they are, so the check must see every one of them.
  if (auto framing = foreignFraming(bytes); !framing.empty())
    return Error{"invalid JSON: " + framing, ErrorKind::BadInput};
  json value;
  try {
    value = json::parse(bytes.begin(), bytes.end());
  } catch (const json::exception& e) {  // also out_of_range, for a number past double
    return Error{"invalid JSON: " + withoutBrokenCharacters(e.what()), ErrorKind::BadInput};
  }
  if (!value.is_object()) return Error{kConfigNotObjectError, ErrorKind::NotAnObject};
  if (isSnapshotWrapper(value)) return Error{kConfigSnapshotError, ErrorKind::BadInput};
  const bool hasIO = value.contains("io");
  return ConfigFile{hasIO, std::move(value)};
}

Status pushConfigBytes(const DeviceClient& client, const std::string& ip, const std::string& admin,
                       std::string_view bytes, bool reboot) {
  const Status pushed = client.commandRawJSON(ip, kConfigPushPath, admin, bytes);
  if (!pushed || !reboot) return pushed;
  const Status restarted = client.commandJSON(ip, kRebootPath, admin, json::object());
  if (restarted.failure().kind == ErrorKind::ResetDuringRestart) return {};
  return restarted;
}

}  // namespace halvo
