#include "backup/path_parts.h"

#include "common/text.h"

namespace halvo {

std::string sanitizePathPart(std::string_view text) {
  const std::string lowered = trim(toLower(text));
  std::string out;
  bool inRun = false;
  // Bytes of multi-byte characters are never a-z or 0-9, so a byte walk replaces every
  // non-ASCII character with the run's one "_" exactly as a code-point walk would.
  for (unsigned char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
      inRun = false;
    } else if (!inRun) {
      out.push_back('_');
      inRun = true;
    }
  }
  const auto first = out.find_first_not_of('_');
  if (first == std::string::npos) return "unknown";
  const auto last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

std::string deviceFolderName(std::string_view namePart, std::string_view addressPart) {
  constexpr std::string_view kJoin = "__";
  // An address part that leaves no room for a name is cut too: a folder that cannot be made
  // would stop every backup of the controller.
  const std::string_view address =
      cutOnCharBoundary(addressPart, kMaxFolderNameBytes - kJoin.size() - 1);
  std::string_view name =
      cutOnCharBoundary(namePart, kMaxFolderNameBytes - kJoin.size() - address.size());
  while (name.size() > 1 && name.back() == '_') name.remove_suffix(1);
  return std::string(name) + std::string(kJoin) + std::string(address);
}

std::string normalizeConfirmText(std::string_view text) {
  std::string out;
  for (char c : toUpper(trim(text))) {
    if (c == ' ' || c == '_' || c == '-' || c == '\t' || c == '\n' || c == '\r') continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace halvo
