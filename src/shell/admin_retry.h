#pragma once

#include <functional>
#include <string>

#include "discovery/device.h"

namespace halvo {

class CommandHost;

// Runs the refused command again with the code the operator typed and presents its result.
using AdminRetryAction = std::function<void(const std::string& adminCode)>;

inline constexpr const char* kAdminRetryDialogName = "adminRetryDialog";
inline constexpr const char* kAdminCodeRequired = "admin code is required";

// Offers the device admin code dialog after the controller refused the main admin code. label
// names the command in lower-case words ("manual backup", "config push", ...). The dialog gives
// one try: a blank code is refused, otherwise retry runs once inside the dialog's handler.
// Callable from any thread; returns once the dialog is shown.
void promptDeviceAdminRetry(CommandHost& host, const std::string& label, AdminRetryAction retry,
                            const Device& device);

}  // namespace halvo
