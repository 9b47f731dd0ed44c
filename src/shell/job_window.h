#pragma once

#include <QPointer>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/controller_result.h"
#include "discovery/device.h"

class QTableWidget;
class QWidget;

namespace halvo {

class CommandHost;

inline constexpr const char* kJobRowsName = "jobRows";
inline constexpr const char* kJobSummaryDialogName = "jobSummaryDialog";

// The rows of a fleet job's progress window: one per controller with its current step.
class JobRows {
 public:
  // Makes the table on the UI thread, every row "waiting"; hand widget() to the progress window,
  // which owns it from then on.
  JobRows(CommandHost& host, const std::vector<Device>& devices);

  QWidget* widget() const;
  // Any thread; queued to the UI thread, where a row shows its steps in the order they were
  // set. Does nothing once the window is gone.
  void set(std::size_t index, const std::string& step) const;
  // The row's last text for a controller's result: "verified 2.1.0", "backed up",
  // "failed: ...", "skipped: ...", "unverified".
  void finish(std::size_t index, const ControllerResult& result) const;

 private:
  QObject* home_;  // the main window, which outlives every job
  QPointer<QTableWidget> table_;
};

// Indices of results in the summary's order: failed, then unverified, skipped and done, each in
// the results' order.
std::vector<std::size_t> summaryOrder(const std::vector<ControllerResult>& results);

// The controllers a retry takes up again: the failed and the unverified ones, and with
// withStopped those a Stop left out.
std::vector<Device> retryTargets(const std::vector<ControllerResult>& results,
                                 bool withStopped = false);

inline constexpr const char* kRetryStoppedText = "Retry Failed and Stopped";

// The line a retry's summary shows above its counts: which job it retries, by its title and
// its report when there is one.
std::string retryOfText(const std::string& title, const std::string& reportPath);

// Writes the job's report under the backup root the job started with and returns its path; on
// failure shows the error and returns nothing. Any thread.
std::string saveJobReport(CommandHost& host, const std::string& backupRoot, std::string_view job,
                          const std::vector<ControllerResult>& results);

// What a summary window shows above and beside its table.
struct JobSummary {
  std::string title;
  std::string counts;      // the job's counts, as the status line or its old dialog said them
  std::string reportPath;  // empty when no report was written
  // Runs the job again on these controllers, with the own codes given for those that refused
  // the job's code; the window has closed by then. UI thread.
  std::function<void(std::vector<Device>, DeviceCodes)> retry;
  std::string retryOf;  // a retry's retryOfText; empty for a first run
};

// The window at the end of a fleet job: a retry's line, the counts, a sortable table with one
// row per controller (failed first), and the buttons "Retry Failed", "Retry Failed and Stopped"
// (when a Stop left controllers out), "Open Report" and "Close". Returns once it is shown. Any
// thread.
void showJobSummary(CommandHost& host, const JobSummary& summary,
                    const std::vector<ControllerResult>& results);

}  // namespace halvo
