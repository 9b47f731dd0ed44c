#pragma once

#include <functional>
#include <optional>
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

inline constexpr const char* kSkipCurrentText = "Skip controllers already on that version";
inline constexpr const char* kAtATimeText = "Controllers at a time:";

// How a fleet update runs, as the operator chose it in its confirmation.
struct FleetChoices {
  bool skipCurrent = false;
  int atATime = 1;  // 1 to 8
};

// The fleet update's yes/no question (object name kConfirmDialogName, Yes and No buttons), with
// what it will do (facts, given the skip-current choice, as label "confirmFacts"), the
// skip-current check box and the at-a-time choice under the text, set as initial: the choices
// on Yes, nothing on No. UI thread only.
std::optional<FleetChoices> askFleetUpdate(
    CommandHost& host, const std::string& title, const std::string& text,
    const FleetChoices& initial = {},
    const std::function<std::string(bool skipCurrent)>& facts = {});

}  // namespace halvo
