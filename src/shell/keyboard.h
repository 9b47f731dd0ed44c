#pragma once

class QApplication;

namespace halvo {

// Enter and Return press the focused button anywhere, as Space does; Qt leaves them to dialogs,
// where they press the default button. Installed once, application-wide.
void installEnterPressesButtons(QApplication& app);

}  // namespace halvo
