#pragma once

#include <functional>
#include <string>

#include "common/result.h"
#include "discovery/controller_result.h"
#include "discovery/device.h"

namespace halvo {

class CommandHost;

// Repeats the refused step with the code the operator typed; reports its own success status.
using AdminRetryAction = std::function<Status(const std::string& adminCode)>;

// The retry of a command the controller refused: the same operation again from the refused
// step (the safety backup already taken is kept), with the code the operator typed.
using ResumedCommand = std::function<ControllerResult(const std::string& adminCode, const Resume&)>;
AdminRetryAction retryFrom(const ControllerResult& refused, ResumedCommand run);

inline constexpr const char* kAdminRetryDialogName = "adminRetryDialog";
inline constexpr const char* kAdminCodeRequired = "admin code is required";

// Offers the device admin code dialog after the controller refused the main admin code. label
// names the command in lower-case words ("manual backup", "config push", ...). The dialog gives
// one try: a blank code is refused, otherwise retry runs once inside the dialog's handler and
// the status line ends with label + " complete for " + the display label, or label + " failed: "
// + the error. Callable from any thread; returns once the dialog is shown.
void promptDeviceAdminRetry(CommandHost& host, const std::string& label, AdminRetryAction retry,
                            const Device& device);

}  // namespace halvo
