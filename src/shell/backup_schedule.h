#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "backup/backup.h"

class QSpinBox;
class QTimer;
class QWidget;

namespace halvo {

class CommandHost;

// How often the window looks whether a scheduled run is due; a run that found the window busy
// starts at the first look after the other command ended.
inline constexpr std::chrono::seconds kScheduleCheckPeriod{30};
inline constexpr const char* kScheduledJob = "scheduled-backup";

// Backup All on a schedule while the window runs: the control card's "Back up all every N
// hours" and the runs it starts. A run reports on the status line and in a job report, prunes
// each controller's backups to the kept number, and never opens a dialog. UI thread.
class BackupSchedule {
 public:
  // everyHours (0: off) and keep as the settings hold them; the first run comes one interval
  // after the window opened.
  BackupSchedule(CommandHost& host, int everyHours, int keep);
  BackupSchedule(const BackupSchedule&) = delete;
  BackupSchedule& operator=(const BackupSchedule&) = delete;

  // The card's row: the label and the hours box.
  QWidget* widget() const { return row_; }
  int everyHours() const { return everyHours_; }
  // The operator's change: saved in the settings, and the next run one interval from now.
  void setEveryHours(int hours);
  // Starts a run when one is due and no other command holds the window. The window's timer
  // calls it; a test calls it after moving the window's monotonic clock.
  void check();
  // Ends a run under way after its controller; before the window waits for its workers.
  void stop() { stop_.request_stop(); }
  bool running() const { return running_; }

 private:
  void build();
  bool windowBusy() const;
  void start();
  void runOn(const std::string& admin, const BackupContext& context);
  // Keeps the newest backups of each controller: what the status line says of it.
  std::string pruned(const std::string& root) const;
  std::chrono::steady_clock::time_point now() const;

  CommandHost& host_;
  int everyHours_;
  int keep_;
  QWidget* row_ = nullptr;
  QSpinBox* hours_ = nullptr;
  QTimer* timer_ = nullptr;
  std::chrono::steady_clock::time_point due_;
  bool running_ = false;
  std::stop_source stop_;
};

}  // namespace halvo
