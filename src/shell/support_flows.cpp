// The contact window.
#include "shell/ui.h"

namespace halvo {

void UI::showContactDialog() {
  notBuiltYet("Contact Support");
}

}  // namespace halvo
