/*
 * Shows the two plain-text message boxes that the commands share: a notice that returns at once
 * and deletes itself, and a question that runs its own event loop until it is answered.
 */
#include "shell/flow_dialogs.h"

#include <QMessageBox>

#include "shell/command_host.h"

namespace halvo {

void showInformation(CommandHost& host, const std::string& title, const std::string& text) {
  host.runOnUi([&] {
    auto* info =
        new QMessageBox(QMessageBox::Information, QString::fromStdString(title),
                        QString::fromStdString(text), QMessageBox::Ok, host.dialogParent());
    info->setObjectName(kInfoDialogName);
    info->setTextFormat(Qt::PlainText);
    // No pointer to the box is kept, so it has to free itself when closed.
    info->setAttribute(Qt::WA_DeleteOnClose);
    info->setWindowModality(Qt::WindowModal);
    info->show();
  });
}

bool askYesNo(CommandHost& host, const std::string& title, const std::string& text) {
  QMessageBox box(QMessageBox::Question, QString::fromStdString(title),
                  QString::fromStdString(text), QMessageBox::Yes | QMessageBox::No,
                  host.dialogParent());
  box.setObjectName(kConfirmDialogName);
  box.setTextFormat(Qt::PlainText);
  // Enter picks No, and anything but Yes yields false.
  box.setDefaultButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

}  // namespace halvo
