#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

#include "common/text.h"
#include "shell/ui.h"
#include "shell/widgets.h"

namespace halvo {
namespace {

constexpr const char* kAwaitingAdminCode = "awaiting device-specific admin code";

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

int barValue(double fraction) {
  return static_cast<int>(std::lround(clamp01(fraction) * 1000));
}

// A progress dialog the operator cannot dismiss; only its close function removes it.
class ProgressDialog : public QDialog {
 public:
  ProgressDialog(QWidget* parent, const QString& title, const QString& text, bool determinate)
      : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName("progressDialog");
    setWindowTitle(title);
    setWindowModality(Qt::WindowModal);
    auto* box = new QVBoxLayout(this);
    label_ = new WrapLabel(text);
    box->addWidget(label_);
    bar_ = new QProgressBar;
    bar_->setTextVisible(false);
    // A zero range is Qt's busy indicator.
    bar_->setRange(0, determinate ? 1000 : 0);
    bar_->setValue(0);
    box->addWidget(bar_);
    determinate_ = determinate;
    setMinimumWidth(420);
  }

  void update(const std::string& text, double fraction) {
    if (!isBlank(text)) label_->setText(qs(text));
    if (determinate_) bar_->setValue(barValue(fraction));
  }

  void finish() {
    closing_ = true;
    if (!determinate_) bar_->setRange(0, 1);
    hide();
    deleteLater();
  }

  void reject() override {
    if (closing_) QDialog::reject();
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (!closing_) event->ignore();
  }

 private:
  QLabel* label_;
  QProgressBar* bar_;
  bool determinate_ = false;
  bool closing_ = false;
};

}  // namespace

double clamp01(double x) {
  if (x < 0) return 0;
  if (x > 1) return 1;
  return x;
}

void UI::setStatus(const std::string& text) {
  runOnUi([&] {
    status->setText(qs(text));
    statusPinnedUntil = options.monoNow() + kStatusPin;
  });
}

void UI::setDiscoveryStatus(const std::string& text) {
  runOnUi([&] {
    if (operationActive) return;
    if (options.monoNow() < statusPinnedUntil) return;
    status->setText(qs(text));
  });
}

void UI::showError(const Status& error, QWidget* window) {
  if (error.ok()) return;
  showError(Error{error.error()}, window);
}

void UI::showError(const Error& error, QWidget* window) {
  runOnUi([&] {
    auto message = trim(error.text);
    if (message.empty()) message = "Unknown error";
    auto* dialog = new QDialog(window ? window : win);
    dialog->setObjectName("errorDialog");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle("Error");
    dialog->setWindowModality(Qt::WindowModal);
    auto* box = new QVBoxLayout(dialog);
    box->addWidget(new QLabel("Error details (select and copy as needed):"));
    auto* text = new QPlainTextEdit(qs(message));
    text->setObjectName("errorText");
    text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    text->setWordWrapMode(QTextOption::WordWrap);
    const int rows = 8;
    text->setMinimumHeight(text->fontMetrics().lineSpacing() * rows + 2 * text->frameWidth() + 8);
    box->addWidget(text, 1);
    auto* buttons = new QDialogButtonBox;
    auto* close = buttons->addButton("Close", QDialogButtonBox::RejectRole);
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
    box->addWidget(buttons);
    dialog->resize(680, 280);
    dialog->show();
  });
}

ModalProgress UI::showModalProgressFor(QWidget* window, const std::string& title,
                                       const std::string& text, bool determinate) {
  QPointer<ProgressDialog> dialog;
  runOnUi([&] {
    dialog = new ProgressDialog(window ? window : win, qs(title), qs(text), determinate);
    dialog->show();
  });
  ModalProgress handle;
  handle.update = [this, dialog](const std::string& t, double fraction) {
    runOnUi([&] {
      if (dialog) dialog->update(t, fraction);
    });
  };
  handle.close = [this, dialog] {
    runOnUi([&] {
      if (dialog) dialog->finish();
    });
  };
  return handle;
}

ModalProgress UI::showModalProgress(const std::string& title, const std::string& text,
                                    bool determinate) {
  return showModalProgressFor(nullptr, title, text, determinate);
}

void UI::startOperationProgress(const std::string& text) {
  runOnUi([&] {
    operationActive = true;
    if (progressBox->isHidden()) progressBox->show();
    const std::string label = isBlank(text) ? std::string("Operation in progress...") : text;
    progressLabel->setText(qs(label));
    progressBar->setValue(0);
    if (!majorModalActive) {
      auto modal = showModalProgressFor(win, "Operation In Progress", label, true);
      majorModalUpdate = modal.update;
      majorModalClose = modal.close;
      majorModalActive = true;
    }
    if (majorModalUpdate) majorModalUpdate(label, 0);
  });
}

void UI::setOperationProgress(const std::string& text, double fraction) {
  runOnUi([&] {
    if (!isBlank(text)) progressLabel->setText(qs(text));
    const double value = clamp01(fraction);
    progressBar->setValue(barValue(value));
    if (majorModalUpdate) majorModalUpdate(text, value);
  });
}

void UI::finishOperationProgress(const std::string& text, bool success) {
  runOnUi([&] {
    std::string final = text;
    if (isBlank(final)) final = success ? "Operation complete." : "Operation ended.";
    const double value = success ? 1 : 0;
    progressBar->setValue(barValue(value));
    progressLabel->setText(qs(final));
    operationActive = false;
    if (!progressBox->isHidden()) progressBox->hide();
    if (majorModalUpdate) majorModalUpdate(final, value);
    if (majorModalClose) majorModalClose();
    majorModalUpdate = nullptr;
    majorModalClose = nullptr;
    majorModalActive = false;
    statusPinnedUntil = options.monoNow() + kOperationPin;
    if (contains(toLower(final), kAwaitingAdminCode)) return;
    auto* info = new QMessageBox(QMessageBox::Information,
                                 success ? "Operation Complete" : "Operation Ended", qs(final),
                                 QMessageBox::Ok, win);
    info->setObjectName("operationDialog");
    info->setTextFormat(Qt::PlainText);
    info->setAttribute(Qt::WA_DeleteOnClose);
    info->setWindowModality(Qt::WindowModal);
    info->show();
  });
}

}  // namespace halvo
