/*
 * Backs up all discovered controllers at a fixed interval while the window is open. A timer calls
 * check, which starts a run once due_ has passed and nothing else holds the window. The run works
 * on a worker thread with inputs read beforehand, writes a job report and prunes old backups, then
 * goes back to the UI thread to clear running_ and set the next due_. everyHours_, due_ and
 * running_ change on the UI thread only, which is why they have no lock.
 */
#include "shell/backup_schedule.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpinBox>
#include <QTimer>

#include <algorithm>

#include "backup/job_report.h"
#include "backup/operations.h"
#include "backup/prune.h"
#include "common/app_config.h"
#include "shell/command_host.h"
#include "shell/command_runner.h"
#include "shell/widgets.h"

namespace halvo {

// A stored interval outside the range is clamped, so -5 becomes 0, which is off. keep_ is taken as
// given and never changes afterwards, so the worker can read it without a lock.
BackupSchedule::BackupSchedule(CommandHost& host, int everyHours, int keep)
    : host_(host), everyHours_(std::clamp(everyHours, 0, kMaxBackupEveryHours)), keep_(keep) {
  due_ = now() + std::chrono::hours(everyHours_);
  build();
}

// The monotonic clock keeps the interval unaffected by changes to the system's date or time.
std::chrono::steady_clock::time_point BackupSchedule::now() const {
  return host_.options().monoNow();
}

void BackupSchedule::build() {
  row_ = new QWidget;
  row_->setObjectName("backupSchedule");
  auto* line = new QHBoxLayout(row_);
  line->setContentsMargins(0, 0, 0, 0);
  line->addWidget(plainLabel("Back up all every", false));
  hours_ = new QSpinBox;
  hours_->setObjectName("backupEveryHours");
  hours_->setRange(0, kMaxBackupEveryHours);
  // The spin box shows this text in place of its minimum, so 0 reads "off" without the suffix.
  hours_->setSpecialValueText("off");
  hours_->setSuffix(" hours");
  hours_->setValue(everyHours_);
  // Without this, typing 12 would report 1 and then 12, and each would be saved and restart the
  // interval.
  hours_->setKeyboardTracking(false);
  line->addWidget(hours_);
  line->addStretch(1);
  // With row_ as the context object, this connection and the timer's end when the row is
  // destroyed.
  QObject::connect(hours_, &QSpinBox::valueChanged, row_, [this](int h) { setEveryHours(h); });
  timer_ = new QTimer(row_);
  QObject::connect(timer_, &QTimer::timeout, row_, [this] { check(); });
  timer_->start(kScheduleCheckPeriod);
}

// Reached from the hours box and from code. An unchanged value returns early, so it neither saves
// nor moves the next run.
void BackupSchedule::setEveryHours(int hours) {
  hours = std::clamp(hours, 0, kMaxBackupEveryHours);
  // setValue emits valueChanged, which calls this method again. Going from 6 to 12 in code, the
  // inner call stores 12, saves it and sets the status; the outer call then finds 12 equal to
  // everyHours_ and returns.
  if (hours_->value() != hours) hours_->setValue(hours);
  if (hours == everyHours_) return;
  everyHours_ = hours;
  // For 0 hours this is already due, but check tests everyHours_ first, so nothing starts. If a
  // run is under way, its end sets due_ again from the new interval.
  due_ = now() + std::chrono::hours(hours);
  const std::string what =
      hours == 0 ? std::string("Scheduled backups off")
                 : "Backup All every " + std::to_string(hours) + (hours == 1 ? " hour" : " hours");
  // The new interval is already in force here, so a failed save loses it only for the next start
  // of the program.
  auto saved = saveBackupSchedule(hours);
  if (!saved) {
    host_.setStatus(what + " for this run only; settings not saved: " + saved.error());
    return;
  }
  std::string text = what + ".";
  for (const auto& note : *saved) text += " " + note;
  host_.setStatus(text);
}

bool BackupSchedule::windowBusy() const {
  // Another command's dialog, a handler's wait or a worker under way; the run waits for them.
  return QApplication::activeModalWidget() != nullptr || host_.runner().handlerWaiting() ||
         host_.runner().workersRunning() > 0;
}

// A busy window leaves due_ as it is, so the run starts at the first look that finds the window
// free. However many intervals pass meanwhile, one run results.
void BackupSchedule::check() {
  if (everyHours_ == 0 || running_ || now() < due_ || windowBusy()) return;
  start();
}

void BackupSchedule::start() {
  // Set before the worker starts, so that a later timer tick cannot start a second run beside it.
  running_ = true;
  // Inputs are read here, on the UI thread, before the worker starts.
  const std::string admin = host_.adminCode();
  const BackupContext context = backupContextOf(host_);
  // start returns while the worker goes on, so admin and context are captured by value. Only this
  // is held by pointer: the schedule must outlive its worker.
  host_.runner().runOnWorker([this, admin, context] {
    runOn(admin, context);
    // The next interval counts from the end of the run: with 6 hours, a run that ends at 10:20
    // makes the next one due at 16:20.
    host_.runOnUi([this] {
      running_ = false;
      due_ = now() + std::chrono::hours(everyHours_);
    });
  });
}

namespace {

// Reports on the status line only: no row table, no progress window.
class QuietFleet : public FleetObserver {};

}  // namespace

// Returns a sentence with a leading space, ready to append to the status text, or nothing when no
// backup was removed. Errors come back as text too, so a failed prune does not hide the backup's
// outcome.
std::string BackupSchedule::pruned(const std::string& root) const {
  auto plan = planPrune(root, keep_);
  if (!plan) return " Old backups not removed: " + plan.error();
  std::vector<std::string> removed;
  if (auto done = prunePlanned(*plan, &removed); !done)
    return " Removing old backups stopped: " + done.error();
  if (removed.empty()) return "";
  return " Removed " + std::to_string(removed.size()) + " old " +
         (removed.size() == 1 ? "backup" : "backups") + ", keeping " + std::to_string(keep_) +
         " of each controller.";
}

// Runs on the worker and touches the window only through setStatus, which may be called from any
// thread. With no devices it ends early, without a report or a prune.
void BackupSchedule::runOn(const std::string& admin, const BackupContext& context) {
  const auto devices = host_.agent().listDevices();
  if (devices.empty()) {
    host_.setStatus("Scheduled backup: no discovered devices to back up.");
    return;
  }
  host_.setStatus("Scheduled backup of " + std::to_string(devices.size()) + " controllers...");
  QuietFleet quiet;
  // stop_ is never replaced, so after a stop request each later token is already stopped as well.
  const auto results = backupControllers(context, backup_action::kManualAll, admin, devices, quiet,
                                         stop_.get_token());
  const auto n = countResults(results);
  std::string text = std::string("Scheduled backup ") + (n.stopped ? "stopped" : "complete") +
                     ". Success: " + std::to_string(n.done) +
                     ", auth failed: " + std::to_string(n.refused) +
                     ", failed: " + std::to_string(n.failed) + ".";
  const std::string root = context.backupRoot;
  const std::string report = jobReportPath(root, kScheduledJob, host_.options().wallNow());
  if (auto written = writeJobReport(report, kScheduledJob, results); !written)
    text += " Report not written: " + written.error() + ".";
  else
    text += " Report: " + report + ".";
  // Pruning comes after the backups, so the plan is made with this run's backups in place. It also
  // follows a run that was stopped or had failures.
  host_.setStatus(text + pruned(root));
}

}  // namespace halvo
