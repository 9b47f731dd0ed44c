#include "shell/flow_dialogs.h"

#include <QMessageBox>

#include "shell/ui.h"

namespace halvo {

void showInformation(UI& ui, const std::string& title, const std::string& text) {
  ui.runOnUi([&] {
    auto* info = new QMessageBox(QMessageBox::Information, QString::fromStdString(title),
                                 QString::fromStdString(text), QMessageBox::Ok, ui.win);
    info->setObjectName(kInfoDialogName);
    info->setTextFormat(Qt::PlainText);
    info->setAttribute(Qt::WA_DeleteOnClose);
    info->setWindowModality(Qt::WindowModal);
    info->show();
  });
}

bool askYesNo(UI& ui, const std::string& title, const std::string& text) {
  QMessageBox box(QMessageBox::Question, QString::fromStdString(title),
                  QString::fromStdString(text), QMessageBox::Yes | QMessageBox::No, ui.win);
  box.setObjectName(kConfirmDialogName);
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

}  // namespace halvo
