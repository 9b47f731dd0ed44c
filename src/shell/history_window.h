#pragma once

#include "discovery/device.h"

namespace halvo {

class CommandHost;

inline constexpr const char* kHistoryWindowName = "historyWindow";

// The "Backups…" window of a controller's card: the controller's backups newest first, and those
// of other controllers (those no longer listed first of all, for a replacement); the selected
// backup's differences from the live configuration or from the backup before it; and
// "Restore…", which shows the restore's preview and then restores onto this controller. Returns
// once it is shown. UI thread.
void openHistoryWindow(CommandHost& host, const Device& device);

}  // namespace halvo
