/*
 * Shows a controller's backups in a window, compares a chosen one with the live configuration or
 * with the backup before it, and restores it on request. Choosing a source refills the entry list
 * and the table, selecting a row recomputes the differences, and the Restore button plans from
 * that same row. Table rows and combo box items are matched to the vectors behind them by index
 * alone, so each pair must keep the same order. Planning and preview happen while the window is
 * open; after approval the window closes and the restore goes to a worker with its own copies of
 * everything it needs. The same window can restore another controller's backup onto this one as a
 * replacement.
 */
#include "shell/history_window.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <optional>

#include "backup/config_diff.h"
#include "backup/config_source.h"
#include "backup/history.h"
#include "maintenance/restore.h"
#include "shell/command_host.h"
#include "shell/command_runner.h"
#include "shell/flow_dialogs.h"
#include "shell/push_preview_dialog.h"
#include "shell/result_presenter.h"

namespace halvo {
namespace {

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

// Whose backups the window shows: this controller's, or another's for a replacement.
struct Source {
  // The line shown in the source combo box.
  std::string text;
  Device device;  // its chip, name and address as its newest backup has them
  // Its negation is passed to planRestore, which is how a restore from another controller's backup
  // is told from an ordinary one.
  bool self = false;
};

// The restore's steps on the status line and in its progress window.
class RestoreTexts : public MaintenanceObserver {
 public:
  // Takes its own copy of the progress handle, while runRestore keeps another to close once the
  // restore has returned.
  RestoreTexts(CommandHost& host, ModalProgress modal, std::string label)
      : host_(host), modal_(std::move(modal)), label_(std::move(label)) {}
  void backingUp() override {
    host_.setStatus("Creating safety backup before restore for " + label_ + "...");
  }
  void sending() override {
    host_.setStatus("Restoring " + label_ + "...");
    modal_.update("Restoring and reading back the configuration of " + label_ + "...", 0);
  }

 private:
  CommandHost& host_;
  ModalProgress modal_;
  std::string label_;
};

// The restore itself, on a worker, from the safety backup to the read-back.
void runRestore(CommandHost& host, const Device& target, const std::string& admin,
                const RestorePlan& plan) {
  const std::string label = displayLabel(target);
  ControllerCommand command;
  // Runs later on a worker, after the history window has closed, so the target, plan and label are
  // copied and the backup context is built here, before the hand-over. Only host is held by
  // reference and must outlive the command.
  command.run = [&host, context = backupContextOf(host), target, plan, label](
                    const std::string& code, const Resume& resume) {
    const auto modal =
        host.showModalProgressFor(host.dialogParent(), "Restore In Progress",
                                  "Creating safety backup for " + label + "...", false);
    RestoreTexts texts(host, modal, label);
    auto result = restoreBackup(context, code, target, plan, texts, resume);
    modal.close();
    return result;
  };
  command.work = "the restore";
  command.unchanged = "The configuration was not changed.";
  command.notVerified = "the configuration was sent, but it reads back different";
  command.afterNotVerified = "Check its configuration.";
  // Turns each ending into its texts; fields left out of the braces stay at their defaults. A
  // failed verification shows the error text alone, while the default branch puts "Restore failed:
  // " before it.
  command.texts = [label, plan](Ending ending, const ControllerResult& r) -> EndingTexts {
    switch (ending) {
      case Ending::Succeeded: {
        const std::string done = restoredText(r, plan);
        return {.status = done, .infoTitle = "Restore Complete", .infoText = done};
      }
      case Ending::BackupFailed:
        return {.status = "Backup failed, restore canceled for " + label + "."};
      case Ending::VerifyFailed:
        return {.status = r.error.text};
      case Ending::Refused:
        return {.retryLabel = "restore"};
      default:
        return {.status = "Restore failed: " + r.error.text};
    }
  };
  // The command and the admin code are copied into the closure because this function returns
  // without waiting for the worker.
  host.runner().runOnWorker([&host, command, admin] { runAndPresent(host, command, admin); });
}

// The window is tied to one target for its whole life; changing the source changes only whose
// backups are listed. The target is what the live configuration is read from and what a restore is
// sent to.
class HistoryWindow : public QDialog {
 public:
  HistoryWindow(CommandHost& host, const Device& target)
      : QDialog(host.dialogParent()), host_(host), target_(target), root_(host.backupRoot()) {
    setObjectName(kHistoryWindowName);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    setWindowTitle(qs("Backups of " + displayLabel(target)));
    // The order matters: build creates the widgets and connections, findSources fills the source
    // list, and showSource needs both.
    build();
    findSources();
    // When listing the other controllers fails, the combo box stays empty and sends no signal, so
    // this call is what puts the error in the heading.
    showSource(0);
  }

 private:
  void build() {
    auto* box = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel("Backups of"));
    source_ = new QComboBox;
    source_->setObjectName("historySource");
    top->addWidget(source_, 1);
    box->addLayout(top);
    // Five columns, matching the header labels here and the cells array in showSource; all three
    // must change together.
    table_ = new QTableWidget(0, 5);
    table_->setObjectName("historyTable");
    table_->setHorizontalHeaderLabels({"Taken", "Action", "Firmware", "Route", "Note"});
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->hide();
    table_->horizontalHeader()->setStretchLastSection(true);
    box->addWidget(table_, 2);
    auto* compareRow = new QHBoxLayout;
    compareRow->addWidget(new QLabel("Differences from"));
    compare_ = new QComboBox;
    compare_->setObjectName("historyCompare");
    // Item 0 is the live configuration, which showDifferences tests by index. The items are added
    // before the signals are connected, so filling the box does not start a comparison while there
    // are no entries.
    compare_->addItems({"the live configuration", "the backup before it"});
    compareRow->addWidget(compare_, 1);
    box->addLayout(compareRow);
    heading_ = new QLabel;
    heading_->setObjectName("historyDiffHeading");
    heading_->setTextFormat(Qt::PlainText);
    heading_->setWordWrap(true);
    box->addWidget(heading_);
    diff_ = new QPlainTextEdit;
    diff_->setObjectName("historyDiff");
    diff_->setReadOnly(true);
    diff_->setLineWrapMode(QPlainTextEdit::NoWrap);
    diff_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    box->addWidget(diff_, 3);
    auto* buttons = new QDialogButtonBox;
    restore_ = buttons->addButton("Restore…", QDialogButtonBox::ActionRole);
    restore_->setObjectName("historyRestore");
    auto* close = buttons->addButton("Close", QDialogButtonBox::RejectRole);
    box->addWidget(buttons);
    resize(820, 620);

    // Connected last, once every widget the slots touch exists.
    connect(source_, &QComboBox::currentIndexChanged, this, [this](int i) { showSource(i); });
    connect(table_, &QTableWidget::itemSelectionChanged, this, [this] { showDifferences(); });
    connect(compare_, &QComboBox::currentIndexChanged, this, [this] { showDifferences(); });
    connect(restore_, &QPushButton::clicked, this, [this] { restore(); });
    connect(close, &QPushButton::clicked, this, &QDialog::close);
  }

  // This controller first; then every other controller with backups, those no longer listed
  // first, as a replacement's source.
  void findSources() {
    // Added before the lookup that can fail, so index 0 is valid in showSource even when the
    // others could not be listed.
    sources_.push_back({displayLabel(target_) + " (this controller)", target_, true});
    auto others = otherControllers(root_, target_, host_.agent().listDevices());
    if (!others) {
      problem_ = others.error();
      return;
    }
    // Only chip, name and address are filled in from the backup entry. An entry labelled Desk with
    // chip A1 reads "Desk (chip A1, listed)" or "Desk (chip A1, no longer listed)".
    for (const auto& [e, isListed] : *others) {
      Device d;
      d.chip = e.chip;
      d.device = e.device;
      d.ip = e.ip;
      sources_.push_back(
          {e.label() + " (chip " + e.chip + (isListed ? ", listed)" : ", no longer listed)"), d,
           false});
    }
    // Same order as sources_, since the combo box index is used directly as the index into it.
    for (const auto& s : sources_) source_->addItem(qs(s.text));
  }

  void showSource(int index) {
    // A combo box reports -1 when it has no current item, and that must not reach sources_.
    if (index < 0 || index >= static_cast<int>(sources_.size())) return;
    entries_.clear();
    if (problem_.empty()) {
      auto history = backupHistory(root_, sources_[index].device);
      if (history)
        entries_ = std::move(*history);
      else
        problem_ = history.error();
    }
    // entries_ is already replaced at this point, because changing the rows can change the
    // selection and so call showDifferences, which looks the row up in entries_.
    table_->setRowCount(static_cast<int>(entries_.size()));
    for (int row = 0; row < table_->rowCount(); ++row) {
      const auto& e = entries_[row];
      const std::string cells[] = {backupTimeText(e), e.action, e.firmware, e.sourceRoute,
                                   e.unchanged ? "unchanged" : ""};
      for (int col = 0; col < 5; ++col) {
        auto* item = new QTableWidgetItem(qs(cells[col]));
        item->setToolTip(qs(e.folder));
        // The table takes ownership of the item and deletes the one it replaces.
        table_->setItem(row, col, item);
      }
    }
    table_->resizeColumnsToContents();
    if (!entries_.empty()) table_->selectRow(0);
    // If row 0 was already selected, selectRow sends no signal although the entry behind it is
    // new, and an empty list selects nothing. This call refreshes the heading and differences in
    // both cases.
    showDifferences();
  }

  // The entry behind the selected row, or null when there is none. Sorting is not enabled on the
  // table, so row and index agree. The pointer goes stale as soon as showSource refills entries_.
  const BackupEntry* selected() const {
    const auto rows = table_->selectionModel()->selectedRows();
    if (rows.isEmpty()) return nullptr;
    return &entries_[static_cast<std::size_t>(rows.front().row())];
  }

  // The live configuration, read once, with the window held while it is read.
  const Result<json>& live() {
    if (!live_) {
      const std::string admin = host_.adminCode();
      auto read = host_.runner().runInHandler(
          [&] { return fetchLiveConfig(host_.agent().client(), admin, target_); });
      // Nothing came back because the runner did not run the read. live_ stays empty, so the next
      // comparison tries again, whereas a read that ran is kept, even when its result is an error.
      if (!read) return busy_;
      live_ = std::move(*read);
    }
    return *live_;
  }

  // Fills the heading and the difference text for the selected row, and enables Restore only while
  // a row is selected. Both comparisons run from the other configuration to the chosen backup, so
  // with the live one the lines show what a restore would change.
  void showDifferences() {
    const BackupEntry* e = selected();
    restore_->setEnabled(e != nullptr);
    if (!e) {
      heading_->setText(qs(problem_.empty() ? "No backups." : problem_));
      diff_->clear();
      return;
    }
    auto to = backupConfiguration(*e);
    if (!to) return say("", to.error());
    const std::string when = backupTimeText(*e);
    // The live configuration is fetched only when this comparison is asked for, so comparing two
    // backups needs no contact with the controller.
    if (compare_->currentIndex() == 0) {
      const auto& from = live();
      if (!from) return say("", "The live configuration was not read: " + from.error());
      return say("From the live configuration of " + displayLabel(target_) + " to the backup of " +
                     when + ":",
                 lines(*from, *to));
    }
    // Entries run from newest to oldest, so the backup before this one is at the next index. With
    // three entries, row 0 is compared with index 1, and row 2 gives 3 >= 3 and has none before
    // it.
    const std::size_t at = static_cast<std::size_t>(e - entries_.data());
    if (at + 1 >= entries_.size()) return say("", "The oldest backup: none before it.");
    auto from = backupConfiguration(entries_[at + 1]);
    if (!from) return say("", from.error());
    say("From the backup of " + backupTimeText(entries_[at + 1]) + " to the one of " + when + ":",
        lines(*from, *to));
  }

  // One line per difference; an empty result becomes a sentence so that the box does not look
  // unfilled.
  static std::string lines(const json& from, const json& to) {
    std::string out;
    for (const auto& c : configDifferences(from, to)) out += changeLine(c) + "\n";
    return out.empty() ? "No differences." : out;
  }

  void say(const std::string& heading, const std::string& text) {
    heading_->setText(qs(heading));
    diff_->setPlainText(qs(text));
  }

  // Plans against the controller first, then asks with a preview, and only after a yes closes the
  // window and starts the restore. Every earlier return leaves the window open.
  void restore() {
    const BackupEntry* e = selected();
    if (!e) return;
    const Source& source = sources_[static_cast<std::size_t>(source_->currentIndex())];
    const std::string label = displayLabel(target_);
    const std::string admin = host_.adminCode();
    const auto listed = host_.agent().listDevices();
    // A copy, so planning and the texts below do not depend on entries_ staying as it is.
    const BackupEntry entry = *e;
    auto plan = host_.runner().runInHandler([&] {
      return planRestore(host_.agent().client(), admin, target_, entry, !source.self, listed);
    });
    // Two layers: an empty plan means the runner did not run the planning, while a plan holding an
    // error means planning ran and failed, which is reported below.
    if (!plan) return;
    if (!*plan) {
      // The cause goes in brackets only if there is one, so the message never shows an empty pair.
      const std::string cause = causeText(plan->failure());
      host_.showFailure(label + ": the backup could not be restored" +
                            (cause.empty() ? std::string() : " (" + cause + ")") +
                            ". Nothing was sent.",
                        plan->failure(), this);
      host_.setStatus("Restore canceled for " + label + ": " + plan->error());
      return;
    }
    const RestorePlan& p = **plan;
    const std::string when = backupTimeText(entry);
    PreviewTexts texts{
        .title = "Restore Preview",
        .heading = "What restoring the backup of " + when +
                   " changes in the live configuration of " + label + ":",
        .source = p.replacement ? "This backup is of " + p.source + ", not of " + label + "; " +
                                      label + " takes its place."
                                : "",
        .warning = p.warning,
        .question = p.replacement ? "Restore the backup of " + p.source + " onto " + label + "?"
                                  : "Restore " + label + " from " + when + "?",
        .nothing =
            "The backup holds the live configuration; the restore sends it again and "
            "reads it back."};
    if (!askPushPreview(host_, p.preview, texts, this)) {
      host_.setStatus("Restore canceled for " + label + ".");
      return;
    }
    // close() schedules the window for deletion because of WA_DeleteOnClose, so what the restore
    // needs is taken out of the members first and nothing after the call touches them.
    const RestorePlan chosen = p;
    const Device target = target_;
    CommandHost& host = host_;
    close();
    runRestore(host, target, admin, chosen);
  }

  CommandHost& host_;
  Device target_;
  std::string root_;
  // A failure from listing the controllers or reading the history; showDifferences shows it in
  // place of "No backups."
  std::string problem_;
  std::vector<Source> sources_;
  std::vector<BackupEntry> entries_;
  // Empty until a read has run; then it holds the configuration or the error of that read for the
  // life of the window.
  std::optional<Result<json>> live_;
  // A member rather than a local because live() returns a reference to it.
  const Result<json> busy_ = Error{"another command is still running", ErrorKind::Busy};
  QComboBox* source_ = nullptr;
  QTableWidget* table_ = nullptr;
  QComboBox* compare_ = nullptr;
  QLabel* heading_ = nullptr;
  QPlainTextEdit* diff_ = nullptr;
  QPushButton* restore_ = nullptr;
};

}  // namespace

// Returns as soon as the window is shown; the window deletes itself on close. The constructor has
// by then filled the table and, if there are backups, attempted the live read for the first
// comparison.
void openHistoryWindow(CommandHost& host, const Device& device) {
  auto* window = new HistoryWindow(host, device);
  window->show();
}

}  // namespace halvo
