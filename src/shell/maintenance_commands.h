#pragma once

#include "discovery/device.h"

namespace halvo {

class CommandHost;

// Backup (one and all), Push Config JSON and the two guarded resets. UI thread.
class MaintenanceCommands {
 public:
  explicit MaintenanceCommands(CommandHost& host) : host_(host) {}

  void backupOne(const Device& device);
  void backupAll();
  void pushConfigToOne(const Device& device);
  void resetKeepNetwork(const Device& device);
  void neuralyze(const Device& device);

 private:
  CommandHost& host_;
};

}  // namespace halvo
