/*
 * Builds the message boxes and questions that commands put over the main window. One notice is
 * shown without waiting for an answer, and it goes through runOnUi so that a worker may ask for
 * it. The two questions run their own event loop with exec and hand the answer straight back, so
 * they must be called on the UI thread. In both questions No is the default button, and leaving
 * without choosing Yes counts as No.
 */
#include "shell/flow_dialogs.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QVBoxLayout>

#include "discovery/controller_result.h"

#include "shell/command_host.h"

namespace halvo {

void showInformation(CommandHost& host, const std::string& title, const std::string& text) {
  host.runOnUi([&] {
    // On the heap because the box outlives this call; WA_DeleteOnClose below frees it when the
    // user closes it. The lambda borrows title and text by reference, so it relies on runOnUi
    // having run it before returning.
    auto* info =
        new QMessageBox(QMessageBox::Information, QString::fromStdString(title),
                        QString::fromStdString(text), QMessageBox::Ok, host.dialogParent());
    info->setObjectName(kInfoDialogName);
    // Plain text keeps a name that contains markup characters from being rendered as rich text.
    info->setTextFormat(Qt::PlainText);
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
  box.setDefaultButton(QMessageBox::No);
  // Escape or closing the box also gives a value other than Yes, so it returns false.
  return box.exec() == QMessageBox::Yes;
}

std::optional<FleetChoices> askFleetUpdate(
    CommandHost& host, const std::string& title, const std::string& text,
    const FleetChoices& initial, const std::function<std::string(bool skipCurrent)>& facts) {
  QDialog dialog(host.dialogParent());
  dialog.setObjectName(kConfirmDialogName);
  dialog.setWindowTitle(QString::fromStdString(title));
  auto* box = new QVBoxLayout(&dialog);
  auto* question = new QHBoxLayout;
  auto* icon = new QLabel;
  const int side = dialog.style()->pixelMetric(QStyle::PM_MessageBoxIconSize);
  icon->setPixmap(dialog.style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(side, side));
  icon->setAlignment(Qt::AlignTop);
  question->addWidget(icon);
  auto* label = new QLabel(QString::fromStdString(text));
  label->setObjectName("confirmText");
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  question->addWidget(label, 1);
  box->addLayout(question);
  // Created before the facts label, which connects to it, but added to the layout after it, so the
  // box appears below the facts.
  auto* skip = new QCheckBox(kSkipCurrentText);
  skip->setObjectName("skipCurrentBox");
  skip->setChecked(initial.skipCurrent);
  // Calling an empty std::function throws, so without facts there is neither a label nor a
  // connection.
  if (facts) {
    auto* shown = new QLabel(QString::fromStdString(facts(initial.skipCurrent)));
    shown->setObjectName("confirmFacts");
    shown->setTextFormat(Qt::PlainText);
    shown->setWordWrap(true);
    box->addWidget(shown);
    // The label is the connection's context object, so the connection ends with it; facts is
    // captured by value.
    QObject::connect(skip, &QCheckBox::toggled, shown, [shown, facts](bool on) {
      shown->setText(QString::fromStdString(facts(on)));
    });
  }
  box->addWidget(skip);
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(kAtATimeText));
  auto* atATime = new QSpinBox;
  atATime->setObjectName("atATimeBox");
  // The range comes before the value, so an initial value outside it is clamped: 0 becomes 1.
  atATime->setRange(1, static_cast<int>(kMostAtATime));
  atATime->setValue(initial.atATime);
  row->addWidget(atATime);
  row->addStretch(1);
  box->addLayout(row);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Yes | QDialogButtonBox::No);
  buttons->button(QDialogButtonBox::No)->setDefault(true);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  box->addWidget(buttons);
  // Escape and the close button end in reject as well, so they return nothing, just as No does.
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return FleetChoices{skip->isChecked(), atATime->value()};
}

}  // namespace halvo
