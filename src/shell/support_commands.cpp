#include "shell/support_commands.h"

#include "shell/contact_dialog.h"

namespace halvo {

void SupportCommands::showContactDialog() {
  openContactWindow(host_);
}

}  // namespace halvo
