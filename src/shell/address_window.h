#pragma once

namespace halvo {

class CommandHost;

inline constexpr const char* kAddressWindowName = "addressWindow";
inline constexpr const char* kAddressWindowTitle = "Add Controller by Address";

// Opens the window in which the operator probes an address or range and saves it as an added
// address, or raises the one already open. UI thread.
void openAddressWindow(CommandHost& host);

}  // namespace halvo
