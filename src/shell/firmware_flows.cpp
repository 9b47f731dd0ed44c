// The firmware commands of the device cards and the control card.
#include "shell/ui.h"

namespace halvo {

void UI::updateOne(const Device&) {
  notBuiltYet("Update");
}

void UI::updateAll() {
  notBuiltYet("Update All");
}

void UI::pushFileToOne(const Device&) {
  notBuiltYet("Install Local Firmware");
}

void UI::returnToStandard(const Device&) {
  notBuiltYet("Return to Standard Firmware");
}

}  // namespace halvo
