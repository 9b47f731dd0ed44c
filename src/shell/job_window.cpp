// The progress rows and the summary window of the window's fleet jobs.
#include "shell/job_window.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "backup/job_report.h"
#include "common/text.h"
#include "shell/command_host.h"
#include "shell/confirmations.h"
#include "shell/screen_fit.h"
#include "shell/widgets.h"

namespace halvo {
namespace {

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

// Every column as wide as its longest text, which grows with the steps; the table scrolls
// sideways rather than cut a detail short.
QTableWidget* makeTable(const QStringList& headers, int rows) {
  auto* table = readOnlyTable(rows, static_cast<int>(headers.size()));
  table->setHorizontalHeaderLabels(headers);
  table->setTextElideMode(Qt::ElideNone);
  table->setWordWrap(false);
  table->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  table->horizontalHeader()->setStretchLastSection(false);
  return table;
}

// A table cell is one line: names and errors from the network show their control characters as
// symbols.
QTableWidgetItem* cell(const std::string& text) {
  auto* item = new QTableWidgetItem(qs(visibleControls(text)));
  item->setToolTip(item->text());
  return item;
}

// The summary's order: the ones that want the operator first.
int outcomeRank(const ControllerResult& r) {
  switch (r.outcome) {
    case Outcome::Failed:
      return 0;
    case Outcome::Started:
      return 1;
    case Outcome::Skipped:
      return 2;
    case Outcome::Done:
      break;
  }
  return 3;
}

// An outcome sorts by its rank, not its spelling.
class OutcomeItem : public QTableWidgetItem {
 public:
  OutcomeItem(const ControllerResult& r) : QTableWidgetItem(qs(std::string(reportOutcome(r)))) {
    setData(Qt::UserRole, outcomeRank(r));
  }
  bool operator<(const QTableWidgetItem& other) const override {
    return data(Qt::UserRole).toInt() < other.data(Qt::UserRole).toInt();
  }
};

std::string versions(const ControllerResult& r) {
  if (r.versionAfter.empty()) return r.versionBefore;
  return (r.versionBefore.empty() ? std::string("?") : r.versionBefore) + " \u2192 " +
         r.versionAfter;
}

void fillSummary(QTableWidget* table, const std::vector<ControllerResult>& results) {
  int row = 0;
  for (const std::size_t i : summaryOrder(results)) {
    const auto& r = results[i];
    table->setItem(row, 0, cell(r.label()));
    table->setItem(row, 1, cell(r.device.room));
    table->setItem(row, 2, new OutcomeItem(r));
    table->setItem(row, 3, cell(reportDetail(r)));
    table->setItem(row, 4, cell(versions(r)));
    ++row;
  }
  // Sorting shown on the outcome column from the start, so the first click on a header sorts
  // and the order above stays as it was put in.
  table->horizontalHeader()->setSortIndicator(2, Qt::AscendingOrder);
  table->setSortingEnabled(true);
}

void openReport(CommandHost& host, QWidget* window, const std::string& path) {
  if (auto opened = host.options().openURL(QUrl::fromLocalFile(qs(path))); !opened)
    host.showError(opened, window);
}

}  // namespace

JobRows::JobRows(CommandHost& host, const std::vector<Device>& devices)
    : home_(host.dialogParent()) {
  host.runOnUi([&] {
    auto* table = makeTable({"Controller", "Room", "Step"}, static_cast<int>(devices.size()));
    table->setObjectName(kJobRowsName);
    for (std::size_t i = 0; i < devices.size(); ++i) {
      const int row = static_cast<int>(i);
      table->setItem(row, 0, cell(displayLabel(devices[i])));
      table->setItem(row, 1, cell(devices[i].room));
      table->setItem(row, 2, cell("waiting"));
    }
    table->resizeColumnsToContents();
    table_ = table;
  });
}

QWidget* JobRows::widget() const {
  return table_.data();
}

void JobRows::set(std::size_t index, const std::string& step) const {
  // Queued, never waited for: a step must not hold a controller's work up.
  QMetaObject::invokeMethod(
      home_,
      [table = table_, row = static_cast<int>(index), text = qs(visibleControls(step))] {
        if (!table || row >= table->rowCount()) return;
        auto* item = table->item(row, 2);
        item->setText(text);
        item->setToolTip(text);
      },
      Qt::QueuedConnection);
}

void JobRows::finish(std::size_t index, const ControllerResult& r) const {
  switch (r.outcome) {
    case Outcome::Done:
      if (r.step == Step::Backup) return set(index, "backed up");
      return set(index, "verified " + (isBlank(r.versionAfter) ? "unknown" : r.versionAfter));
    case Outcome::Started:
      return set(index, "unverified");
    case Outcome::Failed:
      return set(index, "failed: " + r.error.text);
    case Outcome::Skipped:
      return set(index, "skipped: " + r.reason);
  }
}

std::vector<std::size_t> summaryOrder(const std::vector<ControllerResult>& results) {
  std::vector<std::size_t> order(results.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return outcomeRank(results[a]) < outcomeRank(results[b]);
  });
  return order;
}

std::vector<Device> retryTargets(const std::vector<ControllerResult>& results, bool withStopped) {
  std::vector<Device> out;
  for (const auto& r : results)
    if (r.outcome == Outcome::Failed || r.outcome == Outcome::Started ||
        (withStopped && skippedByStop(r)))
      out.push_back(r.device);
  return out;
}

std::string retryOfText(const std::string& title, const std::string& reportPath) {
  return "Retry of " + title +
         (reportPath.empty() ? std::string(".") : " (its report: " + reportPath + ").");
}

std::string saveJobReport(CommandHost& host, const std::string& backupRoot, std::string_view job,
                          const std::vector<ControllerResult>& results) {
  const std::string path = jobReportPath(backupRoot, job, host.options().wallNow());
  if (auto written = writeJobReport(path, job, results); !written) {
    host.showError(written);
    return {};
  }
  return path;
}

void showJobSummary(CommandHost& host, const JobSummary& summary,
                    const std::vector<ControllerResult>& results) {
  host.runOnUi([&] {
    auto* dialog = new QDialog(host.dialogParent());
    dialog->setObjectName(kJobSummaryDialogName);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle(qs(summary.title));
    auto* box = new QVBoxLayout(dialog);
    if (!summary.retryOf.empty()) {
      auto* retryOf = new QLabel(qs(summary.retryOf));
      retryOf->setObjectName("jobSummaryRetryOf");
      retryOf->setTextFormat(Qt::PlainText);
      retryOf->setWordWrap(true);
      box->addWidget(retryOf);
    }
    auto* counts = new QLabel(qs(summary.counts));
    counts->setObjectName("jobSummaryCounts");
    counts->setTextFormat(Qt::PlainText);
    counts->setWordWrap(true);
    box->addWidget(counts);
    auto* table = makeTable({"Controller", "Room", "Outcome", "Detail", "Versions"},
                            static_cast<int>(results.size()));
    table->setObjectName("jobSummaryTable");
    fillSummary(table, results);
    box->addWidget(table, 1);
    if (!summary.reportPath.empty()) {
      auto* report = new QLabel(qs("Report: " + summary.reportPath));
      report->setObjectName("jobSummaryReport");
      report->setTextFormat(Qt::PlainText);
      report->setTextInteractionFlags(Qt::TextSelectableByMouse);
      box->addWidget(report);
    }

    auto* buttons = new QDialogButtonBox;
    auto* retry = buttons->addButton("Retry Failed", QDialogButtonBox::ActionRole);
    retry->setObjectName("retryFailedButton");
    QPushButton* retryStopped = nullptr;
    const auto withStopped = retryTargets(results, true);
    if (withStopped.size() > retryTargets(results).size()) {
      retryStopped = buttons->addButton(kRetryStoppedText, QDialogButtonBox::ActionRole);
      retryStopped->setObjectName("retryStoppedButton");
    }
    auto* open = buttons->addButton("Open Report", QDialogButtonBox::ActionRole);
    open->setObjectName("openReportButton");
    auto* close = buttons->addButton("Close", QDialogButtonBox::RejectRole);
    close->setDefault(true);
    box->addWidget(buttons);

    // Controllers that refused the job's code are asked for their own first, as a single
    // command does; the same code would only be refused again.
    std::vector<Device> refused;
    for (const auto& r : results)
      if (refusedByController(r)) refused.push_back(r.device);
    const auto offer = [dialog, refused, run = summary.retry](QPushButton* button,
                                                              std::vector<Device> again) {
      button->setEnabled(!again.empty() && run);
      QObject::connect(button, &QPushButton::clicked, dialog, [dialog, again, refused, run] {
        DeviceCodes codes;
        for (const auto& d : refused) {
          const auto code = askControllerCode(dialog, d);
          if (!code) return;
          codes[d.id] = *code;
        }
        // The window goes first; what the retry needs is kept here, not in it.
        const auto targets = again;
        const auto job = run;
        dialog->close();
        job(targets, codes);
      });
    };
    offer(retry, retryTargets(results));
    if (retryStopped) offer(retryStopped, withStopped);
    open->setEnabled(!summary.reportPath.empty());
    QObject::connect(
        open, &QPushButton::clicked, dialog,
        [&host, dialog, path = summary.reportPath] { openReport(host, dialog, path); });
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
    dialog->resize(760, 420);
    fitWithinScreen(dialog);
    dialog->show();
  });
}

}  // namespace halvo
