#pragma once

#include <string>
#include <vector>

#include "backup/backup.h"
#include "common/result.h"
#include "discovery/device.h"

namespace halvo {

// How a read's answer is taken: JSON (a refusal answered with 200 is an error, not data to
// keep) or text as it came.
enum class BodyKind { Json, Text };

// One pass over the device's candidate addresses, fresh from the registry: at each address each
// path, and for each path each admin code in turn; the first answer wins and names its path in
// *answeredPath and its address in *answeredAddress. An address that gives no answer at all
// (noAnswer) is left after its first request. Failures leave their error in lastError. Backups
// and diagnostics both read this way.
Result<std::string> fetchFromCandidates(const BackupContext& context, const Device& device,
                                        const std::vector<std::string>& paths,
                                        const std::vector<std::string>& codes, BodyKind kind,
                                        Error& lastError, std::string* answeredPath = nullptr,
                                        std::string* answeredAddress = nullptr);

// A text read past limit (fetchDeviceText keeps one byte more) cut back to the whole lines
// within the limit, or to the limit when no line ends there; true when it was cut.
bool keepWholeLinesWithin(std::string& text, size_t limit);

// folder/name, without doubling a trailing "/".
std::string joinPath(const std::string& folder, const std::string& name);

}  // namespace halvo
