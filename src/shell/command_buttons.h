#pragma once

#include <vector>

#include "common/commands.h"

class QPushButton;

namespace halvo {

// The table's buttons at a place, in their order there.
std::vector<const CommandButton*> buttonsAt(ButtonPlace place);

// A button as its row of the table describes it: label, icon, tone and object name. The caller
// connects it by the row's WindowCommand.
QPushButton* makeCommandButton(const CommandButton& button);

}  // namespace halvo
