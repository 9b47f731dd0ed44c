#pragma once

#include <chrono>

namespace halvo {

class CommandHost;

inline constexpr const char* kNetworkCheckWindowName = "networkCheckWindow";
inline constexpr std::chrono::milliseconds kNetworkCheckRefresh{1'000};

// Opens a Network Check window over the host's main window and returns: the discovery
// journal shown live (interfaces, the port, controllers, rejected answers, hints), and
// "Copy Report", which puts the text report on the clipboard.
void openNetworkCheckWindow(CommandHost& host);

}  // namespace halvo
