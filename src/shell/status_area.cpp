#include "shell/status_area.h"

#include <QBoxLayout>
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
#include "shell/screen_fit.h"
#include "shell/ui_thread.h"
#include "shell/widgets.h"

namespace halvo {
namespace {

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

int barValue(double fraction) {
  return static_cast<int>(std::lround(clamp01(fraction) * 1000));
}

// A progress dialog the operator cannot dismiss; only its close function removes it. With a
// stop function it offers a Stop button, which asks the work to end early but leaves the
// dialog up until the work has ended.
class ProgressDialog : public QDialog {
 public:
  ProgressDialog(QWidget* parent, const QString& title, const QString& text, bool determinate,
                 const StopFn& onStop, QWidget* body)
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
    if (body) box->addWidget(body, 1);
    if (onStop) {
      auto* buttons = new QDialogButtonBox;
      auto* stop = buttons->addButton("Stop", QDialogButtonBox::RejectRole);
      stop->setObjectName("stopButton");
      QObject::connect(stop, &QPushButton::clicked, this, [stop, onStop] {
        stop->setEnabled(false);
        stop->setText(kStoppingText);
        onStop();
      });
      box->addWidget(buttons);
    }
    determinate_ = determinate;
    setMinimumWidth(420);
    if (body) resize(640, 420);
  }

  void update(const std::string& text, double fraction) {
    if (!isBlank(text)) label_->setText(qs(visibleControls(text)));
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

StatusArea::StatusArea(QWidget* window, MonotonicClock monoNow)
    : window_(window), monoNow_(std::move(monoNow)) {}

void StatusArea::addTo(QBoxLayout* box) {
  progressBox_ = new QWidget;
  progressBox_->setObjectName("progressBox");
  auto* progress = new QVBoxLayout(progressBox_);
  progress->setContentsMargins(0, 0, 0, 0);
  progress->addWidget(new QLabel("Update Progress"));
  // Texts of commands and controllers: wrapped anywhere if need be, so no text widens the card.
  progressLabel_ = new WrapLabel("No active update.");
  progressLabel_->setObjectName("progressLabel");
  progress->addWidget(progressLabel_);
  progressBar_ = new QProgressBar;
  progressBar_->setObjectName("progressBar");
  progressBar_->setRange(0, 1000);
  progressBar_->setValue(0);
  progressBar_->setTextVisible(false);
  progress->addWidget(progressBar_);
  progressBox_->hide();
  box->addWidget(progressBox_);

  status_ = new WrapLabel("Ready.");
  status_->setObjectName("status");
  box->addWidget(status_);
}

void StatusArea::runOnUi(const std::function<void()>& fn) const {
  runOnThreadOf(window_, fn);
}

void StatusArea::setStatus(const std::string& text) {
  runOnUi([&] {
    status_->setText(qs(visibleControls(text)));
    statusPinnedUntil_ = monoNow_() + kStatusPin;
  });
}

void StatusArea::setDiscoveryStatus(const std::string& text) {
  runOnUi([&] {
    if (operationActive_) return;
    if (monoNow_() < statusPinnedUntil_) return;
    status_->setText(qs(visibleControls(text)));
  });
}

void StatusArea::showError(const Status& error, QWidget* window) {
  if (error.ok()) return;
  showError(error.failure(), window);
}

void StatusArea::showError(const Error& error, QWidget* window, const std::string& sentence) {
  runOnUi([&] {
    auto message = trim(error.text);
    if (message.empty()) message = "Unknown error";
    auto* dialog = new QDialog(window ? window : window_);
    dialog->setObjectName("errorDialog");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle("Error");
    dialog->setWindowModality(Qt::WindowModal);
    auto* box = new QVBoxLayout(dialog);
    if (!isBlank(sentence)) {
      auto* plain = new QLabel(qs(sentence));
      plain->setObjectName("errorSentence");
      plain->setTextFormat(Qt::PlainText);
      plain->setWordWrap(true);
      plain->setTextInteractionFlags(Qt::TextSelectableByMouse);
      box->addWidget(plain);
    }
    box->addWidget(new QLabel(isBlank(sentence) ? "Error details (select and copy as needed):"
                                                : "Details (select and copy as needed):"));
    auto* text = new QPlainTextEdit(qs(message));
    text->setObjectName("errorText");
    // Selectable for copying, never edited; Enter then reaches the dialog's Close.
    text->setReadOnly(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    text->setWordWrapMode(QTextOption::WordWrap);
    const int rows = 8;
    text->setMinimumHeight(text->fontMetrics().lineSpacing() * rows + 2 * text->frameWidth() + 8);
    box->addWidget(text, 1);
    auto* buttons = new QDialogButtonBox;
    auto* close = buttons->addButton("Close", QDialogButtonBox::RejectRole);
    close->setDefault(true);
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
    box->addWidget(buttons);
    dialog->resize(680, 280);
    fitWithinScreen(dialog);
    dialog->show();
  });
}

ModalProgress StatusArea::showModalProgressFor(QWidget* window, const std::string& title,
                                               const std::string& text, bool determinate,
                                               const StopFn& onStop, QWidget* body) {
  QPointer<ProgressDialog> dialog;
  runOnUi([&] {
    dialog = new ProgressDialog(window ? window : window_, qs(title), qs(text), determinate, onStop,
                                body);
    fitWithinScreen(dialog);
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

ModalProgress StatusArea::showModalProgress(const std::string& title, const std::string& text,
                                            bool determinate) {
  return showModalProgressFor(nullptr, title, text, determinate);
}

void StatusArea::startOperationProgress(const std::string& text, const StopFn& onStop,
                                        QWidget* body) {
  runOnUi([&] {
    operationActive_ = true;
    if (progressBox_->isHidden()) progressBox_->show();
    const std::string label = isBlank(text) ? std::string("Operation in progress...") : text;
    progressLabel_->setText(qs(visibleControls(label)));
    progressBar_->setValue(0);
    if (!majorModalActive_) {
      auto modal =
          showModalProgressFor(window_, "Operation In Progress", label, true, onStop, body);
      majorModalUpdate_ = modal.update;
      majorModalClose_ = modal.close;
      majorModalActive_ = true;
    } else if (body) {
      body->deleteLater();
    }
    if (majorModalUpdate_) majorModalUpdate_(label, 0);
  });
}

void StatusArea::setOperationProgress(const std::string& text, double fraction) {
  runOnUi([&] {
    if (!isBlank(text)) progressLabel_->setText(qs(visibleControls(text)));
    const double value = clamp01(fraction);
    progressBar_->setValue(barValue(value));
    if (majorModalUpdate_) majorModalUpdate_(text, value);
  });
}

void StatusArea::finishOperationProgress(const std::string& text, bool success, bool announce) {
  runOnUi([&] {
    std::string final = text;
    if (isBlank(final)) final = success ? "Operation complete." : "Operation ended.";
    const double value = success ? 1 : 0;
    progressBar_->setValue(barValue(value));
    progressLabel_->setText(qs(visibleControls(final)));
    operationActive_ = false;
    if (!progressBox_->isHidden()) progressBox_->hide();
    if (majorModalUpdate_) majorModalUpdate_(final, value);
    if (majorModalClose_) majorModalClose_();
    majorModalUpdate_ = nullptr;
    majorModalClose_ = nullptr;
    majorModalActive_ = false;
    statusPinnedUntil_ = monoNow_() + kOperationPin;
    if (!announce) return;
    auto* info = new QMessageBox(QMessageBox::Information,
                                 success ? "Operation Complete" : "Operation Ended", qs(final),
                                 QMessageBox::Ok, window_);
    info->setObjectName("operationDialog");
    info->setTextFormat(Qt::PlainText);
    info->setAttribute(Qt::WA_DeleteOnClose);
    info->setWindowModality(Qt::WindowModal);
    info->show();
  });
}

}  // namespace halvo
