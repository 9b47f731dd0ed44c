#pragma once

#include <string>
#include <string_view>

namespace halvo {

// A safe folder-name component from free text: lower-case a-z and 0-9, every other run of
// characters one "_", no "_" at either end; "unknown" when nothing is left. Never empty.
std::string sanitizePathPart(std::string_view text);

// File systems allow 255 bytes in one name; this leaves room for the suffixes that tell two
// folders of one second apart, and for tools that add their own.
inline constexpr size_t kMaxFolderNameBytes = 200;

// namePart + "__" + addressPart within kMaxFolderNameBytes: the name part is cut on a
// character boundary (and loses a "_" left at its end), the address part stays whole.
std::string deviceFolderName(std::string_view namePart, std::string_view addressPart);

// A typed confirmation word made tolerant: trimmed, upper-cased, and without any space, "_",
// "-", tab, line feed or carriage return. "keep net" and "Keep-Net" both give "KEEPNET".
std::string normalizeConfirmText(std::string_view text);

}  // namespace halvo
