#pragma once

namespace halvo {

class CommandHost;

// Contact Support. UI thread.
class SupportCommands {
 public:
  explicit SupportCommands(CommandHost& host) : host_(host) {}

  // Opens a contact window; it sends on a worker and reports through the host.
  void showContactDialog();

 private:
  CommandHost& host_;
};

}  // namespace halvo
