#include "shell/admin_retry.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/text.h"
#include "shell/command_host.h"
#include "shell/command_runner.h"

namespace halvo {
namespace {

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

// The operator's one try: the dialog is already closed when this runs.
void runRetry(CommandHost& host, const std::string& label, const AdminRetryAction& retry,
              const Device& device, const std::string& typed) {
  const std::string code = trim(typed);
  if (code.empty()) {
    host.showError(Error{kAdminCodeRequired});
    return;
  }
  Status outcome;
  if (!host.runner().runInHandler([&] { outcome = retry(code); })) return;
  if (!outcome) {
    host.showError(outcome);
    host.setStatus(label + " failed: " + outcome.error());
    return;
  }
  host.setStatus(label + " complete for " + displayLabel(device) + ".");
}

}  // namespace

AdminRetryAction retryFrom(const ControllerResult& refused, ResumedCommand run) {
  const Resume resume = resumeAfter(refused);
  return [run = std::move(run), resume](const std::string& code) -> Status {
    const auto again = run(code, resume);
    if (again.outcome == Outcome::Failed) return again.error;
    return {};
  };
}

void promptDeviceAdminRetry(CommandHost& host, const std::string& label, AdminRetryAction retry,
                            const Device& device) {
  host.runOnUi([&] {
    auto* dialog = new QDialog(host.dialogParent());
    dialog->setObjectName(kAdminRetryDialogName);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle("Device Admin Code Required");
    dialog->setWindowModality(Qt::WindowModal);
    auto* box = new QVBoxLayout(dialog);
    auto* first = new QLabel("Main admin code failed for this device.");
    auto* second =
        new QLabel(qs("Provide the device-specific admin code to continue " + label + "."));
    for (auto* l : {first, second}) {
      l->setTextFormat(Qt::PlainText);
      l->setWordWrap(true);
      box->addWidget(l);
    }
    auto* entry = new QLineEdit;
    entry->setObjectName("adminRetryEntry");
    entry->setEchoMode(QLineEdit::Password);
    entry->setPlaceholderText(qs("Enter admin code for " + displayLabel(device)));
    box->addWidget(entry);
    auto* busy = new QLabel(kCommandBusyText);
    busy->setObjectName("adminRetryBusy");
    busy->setWordWrap(true);
    busy->hide();
    box->addWidget(busy);
    box->addStretch(1);
    auto* buttons = new QDialogButtonBox;
    auto* retryButton = buttons->addButton("Retry", QDialogButtonBox::AcceptRole);
    auto* cancel = buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
    retryButton->setDefault(true);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    // Clicks after the first that runs are ignored: one try per opening.
    QObject::connect(retryButton, &QPushButton::clicked, dialog,
                     [&host, label, retry, device, dialog, entry, busy] {
                       if (!dialog->isVisible()) return;
                       // The retry could not run now: the dialog stays open with the code
                       // typed, for another try once the other command has ended.
                       if (host.runner().handlerWaiting()) {
                         busy->show();
                         return;
                       }
                       // The dialog and this slot may go once it closes: keep copies.
                       const std::string typed = entry->text().toStdString();
                       const std::string what = label;
                       const AdminRetryAction action = retry;
                       const Device target = device;
                       dialog->accept();
                       runRetry(host, what, action, target, typed);
                     });
    box->addWidget(buttons);
    dialog->resize(520, 220);
    dialog->show();
    entry->setFocus();
  });
}

}  // namespace halvo
