#include "shell/admin_retry.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <cctype>

#include "common/text.h"
#include "shell/command_host.h"
#include "shell/command_runner.h"

namespace halvo {
namespace {

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

// The operator's one try: the dialog is already closed when this runs.
void runRetry(CommandHost& host, const AdminRetryAction& retry, const std::string& typed) {
  const std::string code = trim(typed);
  if (code.empty()) {
    host.showError(Error{kAdminCodeRequired, ErrorKind::BadInput});
    return;
  }
  host.runner().runInHandler([&] { retry(code); });
}

}  // namespace

void promptDeviceAdminRetry(CommandHost& host, const std::string& label, AdminRetryAction retry,
                            const Device& device) {
  host.setStatus(displayLabel(device) +
                 " refused the admin code. Enter its own code to go on with the " + label + ".");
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
    // Cancel, Escape or the title bar's close: the command ends here, and the line says so.
    std::string what = label + " for " + displayLabel(device);
    if (!what.empty())
      what[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(what[0])));
    const std::string canceled =
        what + " canceled: " + displayLabel(device) + " refused the admin code.";
    QObject::connect(dialog, &QDialog::rejected, dialog,
                     [&host, canceled] { host.setStatus(canceled); });
    // Clicks after the first that runs are ignored: one try per opening.
    QObject::connect(retryButton, &QPushButton::clicked, dialog,
                     [&host, retry, dialog, entry, busy] {
                       if (!dialog->isVisible()) return;
                       // The retry could not run now: the dialog stays open with the code
                       // typed, for another try once the other command has ended.
                       if (host.runner().handlerWaiting()) {
                         busy->show();
                         return;
                       }
                       // The dialog and this slot may go once it closes: keep copies.
                       const std::string typed = entry->text().toStdString();
                       const AdminRetryAction action = retry;
                       dialog->accept();
                       runRetry(host, action, typed);
                     });
    box->addWidget(buttons);
    dialog->resize(520, 220);
    dialog->show();
    entry->setFocus();
  });
}

}  // namespace halvo
