// The backup, configuration push and reset commands.
#include "shell/ui.h"

namespace halvo {

void UI::backupOne(const Device&) {
  notBuiltYet("Backup Config");
}

void UI::backupAll() {
  notBuiltYet("Backup All");
}

void UI::pushConfigToOne(const Device&) {
  notBuiltYet("Push Config JSON");
}

void UI::resetKeepNetwork(const Device&) {
  notBuiltYet("Reset (Keep Network)");
}

void UI::neuralyze(const Device&) {
  notBuiltYet("Neuralyze (Full Reset)");
}

}  // namespace halvo
