#pragma once

#include <string>

namespace halvo {

class CommandHost;

inline constexpr const char* kInfoDialogName = "infoDialog";
inline constexpr const char* kConfirmDialogName = "confirmDialog";
inline constexpr const char* kFinalConfirmDialogName = "finalConfirmDialog";

// An information dialog over the main window; returns once it is shown. Any thread.
void showInformation(CommandHost& host, const std::string& title, const std::string& text);

// A yes/no question over the main window, answered before it returns. UI thread only.
bool askYesNo(CommandHost& host, const std::string& title, const std::string& text);

}  // namespace halvo
