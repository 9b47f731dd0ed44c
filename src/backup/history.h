#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "discovery/device.h"

namespace halvo {

inline constexpr const char* kConfigRoute = "/api/config";
inline constexpr const char* kSnapshotRoute = "/api/config_snapshot";

// One backup folder of this program (one that holds metadata.json), as its metadata describes it.
struct BackupEntry {
  std::string folder;        // the backup's own folder
  std::string configPath;    // folder/config.json
  std::string stamp;         // YYYYMMDD-HHMMSS (local), from the folder's name
  int64_t capturedAtMs = 0;  // metadata's captured_at; 0 when unreadable
  std::string action;
  std::string firmware;
  std::string sourceRoute;  // kConfigRoute or kSnapshotRoute
  std::string device;       // the name at the time
  std::string ip;           // the address at the time
  std::string room;
  std::string board;
  // The controller it belongs to: metadata's "chip", else the snapshot's "chip", else empty
  // (a backup written before metadata named the chip).
  std::string chip;
  // Its configuration equals the one of the backup before it (older) of the same controller.
  bool unchanged = false;

  // The name at the time, else its address: how the operator knew the controller then.
  std::string label() const;
};

// "2027-01-02 06:15:02" in local time: when the backup was taken, for the operator's texts.
std::string backupTimeText(const BackupEntry& entry);

// Reads one backup: its folder or its config.json. Errors: "not a backup folder: PATH (no
// metadata.json)" (BadInput), and metadata.json that is not a JSON object.
Result<BackupEntry> readBackupEntry(const std::string& path);

// Every backup under the root (root/<controller folder>/<backup folder>/metadata.json),
// newest first (captured_at, then folder name); the support attachments are not backups. A root
// that does not exist holds none. unchanged is not set here.
Result<std::vector<BackupEntry>> listBackups(const std::string& root);

// Whether the backup belongs to the controller: the same chip when both name one; a backup
// without a chip only by its folder, the one the controller's backups go to now.
bool belongsTo(const BackupEntry& entry, const Device& device, const std::string& root);

// The controller's history, newest first, with unchanged marked: its backups by chip, so a
// renamed or moved controller keeps one history. Errors as listBackups.
Result<std::vector<BackupEntry>> backupHistory(const std::string& root, const Device& device);

// The controllers that have backups under the root but are not listed (for a restore onto a
// replacement): one entry each, its newest backup, newest first. Backups without a chip are
// left out: nothing says which controller they are.
Result<std::vector<BackupEntry>> unlistedControllers(const std::string& root,
                                                     const std::vector<Device>& listed);

// The configuration a backup holds: config.json read as JSON, and for a snapshot-route backup
// its "config" member, never the wrapper.
Result<json> backupConfiguration(const BackupEntry& entry);

// Whether a JSON value is the controller's snapshot wrapper (an object with "board", "chip"
// and a "config" object) rather than a configuration.
bool isSnapshotWrapper(const json& value);

}  // namespace halvo
