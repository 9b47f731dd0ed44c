#pragma once

#include <vector>

#include "discovery/device.h"

namespace halvo {

class CommandHost;

// Backup (one, all and selected), Push Config JSON and the two guarded resets. UI thread.
class MaintenanceCommands {
 public:
  explicit MaintenanceCommands(CommandHost& host) : host_(host) {}

  void backupOne(const Device& device);
  void backupAll();
  // Backup All's rules and texts on these devices, "Backup Selected" for "Backup All".
  void backupSelected(std::vector<Device> devices);
  void pushConfigToOne(const Device& device);
  void resetKeepNetwork(const Device& device);
  void factoryReset(const Device& device);

 private:
  CommandHost& host_;
};

}  // namespace halvo
