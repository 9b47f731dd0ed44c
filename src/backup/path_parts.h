#pragma once

#include <string>
#include <string_view>

namespace halvo {

// A safe folder-name component from free text: lower-case a-z and 0-9, every other run of
// characters one "_", no "_" at either end; "unknown" when nothing is left. Never empty.
std::string sanitizePathPart(std::string_view text);

// A typed confirmation word made tolerant: trimmed, upper-cased, and without any space, "_",
// "-", tab, line feed or carriage return. "keep net" and "Keep-Net" both give "KEEPNET".
std::string normalizeConfirmText(std::string_view text);

}  // namespace halvo
