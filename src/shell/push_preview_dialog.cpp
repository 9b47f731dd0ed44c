#include "shell/push_preview_dialog.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "maintenance/config_push.h"
#include "maintenance/operations.h"
#include "shell/command_host.h"
#include "shell/command_runner.h"
#include "shell/confirmations.h"
#include "shell/flow_dialogs.h"
#include "shell/result_presenter.h"

namespace halvo {
namespace {

QLabel* textLabel(const std::string& text, const char* name) {
  auto* label = new QLabel(QString::fromStdString(text));
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

std::string joined(const std::vector<std::string>& parts, const char* between) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : between) + p;
  return out;
}

}  // namespace

bool askPushPreview(CommandHost& host, const PushPreview& preview, const PreviewTexts& texts,
                    QWidget* parent) {
  QDialog dialog(parent ? parent : host.dialogParent());
  dialog.setObjectName(kPushPreviewDialogName);
  dialog.setWindowTitle(QString::fromStdString(texts.title));
  auto* box = new QVBoxLayout(&dialog);
  box->addWidget(textLabel(texts.heading, "previewHeading"));
  if (!texts.source.empty()) box->addWidget(textLabel(texts.source, "previewSource"));
  if (!texts.warning.empty()) {
    auto* warning = textLabel(texts.warning, "previewWarning");
    QPalette p = warning->palette();
    p.setColor(QPalette::WindowText, QColor(255, 196, 92));
    warning->setPalette(p);
    box->addWidget(warning);
  }
  if (!preview.removedSections.empty()) {
    auto* removed = textLabel(
        "Removes these sections, which it lacks: " + joined(preview.removedSections, ", ") + ".",
        "previewRemoved");
    QFont bold = removed->font();
    bold.setBold(true);
    removed->setFont(bold);
    box->addWidget(removed);
  }
  if (preview.restarts)
    box->addWidget(textLabel("The controller restarts to apply the io section.", "previewRestart"));
  auto* lines = new QPlainTextEdit(QString::fromStdString(
      preview.changesNothing() ? texts.nothing : joined(previewLines(preview), "\n")));
  lines->setObjectName("previewLines");
  lines->setReadOnly(true);
  lines->setLineWrapMode(QPlainTextEdit::NoWrap);
  lines->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  box->addWidget(lines, 1);
  box->addWidget(textLabel(texts.question, "confirmText"));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Yes | QDialogButtonBox::No);
  auto* yes = buttons->button(QDialogButtonBox::Yes);
  auto* no = buttons->button(QDialogButtonBox::No);
  // Enter must not send: No is the default and holds the focus.
  yes->setAutoDefault(false);
  no->setDefault(true);
  QObject::connect(yes, &QPushButton::clicked, &dialog, &QDialog::accept);
  QObject::connect(no, &QPushButton::clicked, &dialog, &QDialog::reject);
  box->addWidget(buttons);
  dialog.resize(640, 420);
  no->setFocus();
  return dialog.exec() == QDialog::Accepted;
}

bool confirmConfigPush(CommandHost& host, const Device& device, const std::string& admin,
                       const ConfigPush& push) {
  const std::string label = displayLabel(device);
  auto file = readConfigFile(push.bytes);
  if (!file) {
    host.showError(file.failure());
    return false;
  }
  const auto preview = host.runner().runInHandler(
      [&] { return previewPushTo(host.agent().client(), admin, device, file->value); });
  if (!preview) return false;
  if (!*preview) {
    const std::string cause = causeText(preview->failure());
    host.showFailure(label + ": its configuration could not be read" +
                         (cause.empty() ? std::string() : " (" + cause + ")") +
                         ". Nothing was sent.",
                     preview->failure());
    host.setStatus("Config push canceled for " + label + ": " + preview->error());
    return false;
  }
  if ((*preview)->changesNothing()) {
    host.setStatus("Nothing pushed to " + label + ": " + push.fileName +
                   " changes nothing; nothing is sent.");
    showInformation(
        host, "Nothing to Push",
        push.fileName + " holds the configuration " + label + " has now; nothing is sent.");
    return false;
  }
  const bool yes =
      askPushPreview(host, **preview,
                     {.title = "Push Preview",
                      .heading = "What pushing " + push.fileName +
                                 " changes in the live configuration of " + label + ":",
                      .source = {},
                      .warning = {},
                      // The one question before the push: after the changes, naming the
                      // restart when there is one.
                      .question = push.reboot ? restartingPushQuestion(device, push.fileName)
                                              : "Push to " + label + "?"});
  if (!yes) host.setStatus("Config push canceled for " + label + ".");
  return yes;
}

}  // namespace halvo
