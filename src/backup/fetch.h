#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "client/device_client.h"
#include "common/result.h"
#include "discovery/device.h"

namespace halvo {

// How a read's answer is taken: JSON (a refusal answered with 200 is an error, not data to
// keep), a configuration (JSON that must hold one), or text as it came.
enum class BodyKind { Json, Config, Text };

// The error of an answer that holds no configuration: anything but an object, an empty object,
// or one made only of status words such as "error", "message" or "ok". Empty for a
// configuration.
std::optional<Error> notAConfiguration(const std::string& body);

// At one address: each path, and for each path each admin code in turn; the first answer wins
// and names its path in *answeredPath. An address that gives no answer at all (noAnswer) is
// left after its first request. Failures leave their error in lastError.
Result<std::string> fetchAtAddress(const DeviceClient& client, const std::string& ip,
                                   const std::vector<std::string>& paths,
                                   const std::vector<std::string>& codes, BodyKind kind,
                                   Error& lastError, std::string* answeredPath = nullptr);

// One pass over the device's candidate addresses, looked up in the registry once, each read as
// fetchAtAddress reads; the first answer names its address in *answeredAddress. Diagnostics
// read this way.
Result<std::string> fetchFromCandidates(const BackupContext& context, const Device& device,
                                        const std::vector<std::string>& paths,
                                        const std::vector<std::string>& codes, BodyKind kind,
                                        Error& lastError, std::string* answeredPath = nullptr,
                                        std::string* answeredAddress = nullptr);

// A text read past limit (kDeviceTextReadLimit keeps one byte more) cut back to the whole lines
// within the limit, or to the limit when no line ends there; true when it was cut.
bool keepWholeLinesWithin(std::string& text, size_t limit);

// A look, not a read: a controller that gives no answer within it counts as not there.
inline constexpr std::chrono::milliseconds kIdentityLimit{3'000};

// The controller that answers its state at the address now, asked by client within at most
// kIdentityLimit; none when nothing answers in time or the answer is not a controller's.
std::optional<Device> controllerAnsweringAt(const DeviceClient& client, const std::string& ip);

// Whether the address answers its state as the target controller.
bool answersAs(const DeviceClient& client, const Device& target, const std::string& ip);

// folder/name, without doubling a trailing "/".
std::string joinPath(const std::string& folder, const std::string& name);

}  // namespace halvo
