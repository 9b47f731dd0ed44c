// The contact window: a support message with diagnostics from chosen controllers.
#include "shell/contact_dialog.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include "common/text.h"
#include "common/values.h"
#include "shell/command_host.h"
#include "shell/command_runner.h"
#include "shell/result_presenter.h"
#include "shell/screen_fit.h"
#include "shell/theme.h"
#include "shell/widgets.h"
#include "support/operations.h"
#include "support/outbox.h"
#include "support/support_validation.h"

namespace halvo {
namespace {

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

QFrame* separator() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

// An entry's validation state under it, kept up to date as the operator types. Nothing shows
// before the first change, so a fresh window does not greet the operator with errors.
class ProblemLabel : public QLabel {
 public:
  explicit ProblemLabel(const char* objectName) {
    setObjectName(objectName);
    setTextFormat(Qt::PlainText);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, themeColor("error", ThemeVariant::Dark));
    setPalette(p);
    hide();
  }

  void showProblem(const std::optional<std::string>& problem) {
    setText(problem ? qs(*problem) : QString());
    setVisible(problem.has_value());
  }
};

QWidget* withProblem(QWidget* entry, ProblemLabel* problem) {
  auto* field = new QWidget;
  auto* box = new QVBoxLayout(field);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(2);
  box->addWidget(entry);
  box->addWidget(problem);
  return field;
}

class ContactWindow;
void runSend(CommandHost& host, const QPointer<ContactWindow>& window, const ModalProgress& modal,
             const BackupContext& context, const SupportRequest& request);
void runQueuedSend(CommandHost& host, const QPointer<ContactWindow>& window);

std::size_t messagesWaiting() {
  const auto path = queuePathOf(SupportDelivery{});
  return path ? queuedMessageCount(*path) : 0;
}

// What a send of the queue did, for the status line.
std::string queuedSentText(const OutboxRun& run) {
  std::string text = "Sent " + std::to_string(run.sent()) + " queued support message(s).";
  for (const auto& a : run.attempts) {
    if (a.sent) continue;
    return text + " " + std::to_string(run.kept()) + " not delivered yet: " + a.error.text + ".";
  }
  return text;
}

class ContactWindow : public QWidget {
 public:
  explicit ContactWindow(CommandHost& host);

  // Editing (false) or Sending (true): the buttons follow.
  void setSending(bool sending);
  // "Send Queued (N)" while messages wait in the local queue.
  void showWaiting(std::size_t waiting);
  // The success dialog; acknowledging it dismisses the window.
  void showSent(const std::string& title, const std::string& text);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QWidget* buildDevicesArea();
  void showProblems();
  void send();
  std::vector<Device> selectedDevices() const;

  CommandHost& host_;
  std::vector<Device> devices_;
  ContactOptions options_;
  QLineEdit* name_ = nullptr;
  QLineEdit* email_ = nullptr;
  QPlainTextEdit* message_ = nullptr;
  ProblemLabel* nameProblem_ = nullptr;
  ProblemLabel* emailProblem_ = nullptr;
  ProblemLabel* messageProblem_ = nullptr;
  QCheckBox* attach_ = nullptr;
  std::vector<QCheckBox*> checks_;
  // Indices into checks_, in the order the operator ticked them.
  std::vector<std::size_t> ticked_;
  QPushButton* send_ = nullptr;
  QPushButton* close_ = nullptr;
  QPushButton* sendQueued_ = nullptr;
  bool sending_ = false;
};

ContactWindow::ContactWindow(CommandHost& host) : host_(host) {
  setObjectName(kContactWindowName);
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle("Contact Support");
  // A window of its own, so it outlives a closed main window, but not the UI it reports to.
  connect(host_.dialogParent(), &QObject::destroyed, this, &QObject::deleteLater);

  name_ = new QLineEdit;
  name_->setObjectName("contactName");
  email_ = new QLineEdit;
  email_->setObjectName("contactEmail");
  message_ = new QPlainTextEdit;
  message_->setObjectName("contactMessage");
  message_->setPlaceholderText("What do you need help with?");
  message_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  message_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  const int rows = 6;
  message_->setMinimumHeight(message_->fontMetrics().lineSpacing() * rows +
                             2 * message_->frameWidth() + 8);
  // Owned by the window even when no device is offered and it is not shown.
  attach_ = new QCheckBox("Attach selected devices' config and logs", this);
  attach_->setObjectName("attachDevices");
  attach_->setChecked(true);
  devices_ = host_.agent().listDevices();
  options_ = contactOptions(devices_);

  nameProblem_ = new ProblemLabel("nameProblem");
  emailProblem_ = new ProblemLabel("emailProblem");
  connect(name_, &QLineEdit::textChanged, this, [this](const QString& text) {
    nameProblem_->showProblem(validateSupportName(text.toStdString()));
  });
  messageProblem_ = new ProblemLabel("messageProblem");
  connect(email_, &QLineEdit::textChanged, this, [this](const QString& text) {
    emailProblem_->showProblem(validateSupportEmail(text.toStdString()));
  });
  connect(message_, &QPlainTextEdit::textChanged, this, [this] {
    messageProblem_->showProblem(validateSupportMessage(message_->toPlainText().toStdString()));
  });

  auto* form = new QFormLayout;
  form->addRow("Name", withProblem(name_, nameProblem_));
  form->addRow("Email", withProblem(email_, emailProblem_));
  form->addRow("Message", withProblem(message_, messageProblem_));

  close_ = new QPushButton("Close");
  send_ = makeButton("Send Message", IconName::MailSend);
  sendQueued_ = makeButton("Send Queued", IconName::MailSend);
  sendQueued_->setObjectName("sendQueued");
  connect(close_, &QPushButton::clicked, this, [this] { close(); });
  connect(send_, &QPushButton::clicked, this, [this] { send(); });
  connect(sendQueued_, &QPushButton::clicked, this, [this] {
    if (sending_) return;
    setSending(true);
    CommandHost& host = host_;
    host_.runner().runOnWorker(
        [&host, self = QPointer<ContactWindow>(this)] { runQueuedSend(host, self); });
  });
  showWaiting(messagesWaiting());

  auto* centre = new QWidget;
  auto* centreBox = new QVBoxLayout(centre);
  const int pad = style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
  centreBox->setContentsMargins(pad, pad, pad, pad);
  centreBox->addLayout(form);
  centreBox->addWidget(separator());
  centreBox->addWidget(buildDevicesArea(), 1);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(sendQueued_);
  buttons->addStretch(1);
  buttons->addWidget(close_);
  buttons->addWidget(send_);

  auto* content = new QWidget;
  auto* box = new QVBoxLayout(content);
  box->addWidget(
      plainLabel("Messages go to the support queue (remote if configured, local fallback "
                 "otherwise)."));
  box->addWidget(separator());
  box->addWidget(centre, 1);
  box->addLayout(buttons);
  scrollWhenSmall(this, content);
  resize(760, 620);
}

QWidget* ContactWindow::buildDevicesArea() {
  if (devices_.empty()) {
    attach_->hide();
    return plainLabel("No discovered devices available to attach.");
  }
  auto* area = new QWidget;
  auto* box = new QVBoxLayout(area);
  box->setContentsMargins(0, 0, 0, 0);
  box->addWidget(plainLabel("Select one or more discovered devices to include in this report:"));
  box->addWidget(attach_);

  auto* group = new QWidget;
  group->setObjectName("deviceChecks");
  auto* checks = new QVBoxLayout(group);
  for (const auto& label : options_.labels) {
    auto* check = new QCheckBox(plainButtonText(qs(label)));
    const std::size_t index = checks_.size();
    connect(check, &QCheckBox::toggled, this, [this, index](bool on) {
      std::erase(ticked_, index);
      if (on) ticked_.push_back(index);
    });
    checks->addWidget(check);
    checks_.push_back(check);
  }
  checks->addStretch(1);

  auto* scroll = new QScrollArea;
  scroll->setObjectName("deviceScroll");
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setMinimumHeight(220);
  scroll->setWidget(group);
  box->addWidget(scroll, 1);
  return area;
}

void ContactWindow::closeEvent(QCloseEvent* event) {
  if (!sending_) {
    event->accept();
    return;
  }
  event->ignore();
  auto* info = new QMessageBox(QMessageBox::Information, "Sending In Progress",
                               "Please wait until send completes.", QMessageBox::Ok, this);
  info->setObjectName(kContactBusyDialogName);
  info->setTextFormat(Qt::PlainText);
  info->setAttribute(Qt::WA_DeleteOnClose);
  info->setWindowModality(Qt::WindowModal);
  info->show();
}

void ContactWindow::showProblems() {
  nameProblem_->showProblem(validateSupportName(name_->text().toStdString()));
  emailProblem_->showProblem(validateSupportEmail(email_->text().toStdString()));
  messageProblem_->showProblem(validateSupportMessage(message_->toPlainText().toStdString()));
}

std::vector<Device> ContactWindow::selectedDevices() const {
  std::vector<Device> selected;
  for (const std::size_t index : ticked_) {
    const auto found = options_.byLabel.find(options_.labels[index]);
    if (found != options_.byLabel.end()) selected.push_back(found->second);
  }
  return selected;
}

void ContactWindow::setSending(bool sending) {
  sending_ = sending;
  send_->setEnabled(!sending);
  close_->setEnabled(!sending);
  sendQueued_->setEnabled(!sending);
}

void ContactWindow::showWaiting(std::size_t waiting) {
  sendQueued_->setText("Send Queued (" + QString::number(waiting) + ")");
  sendQueued_->setVisible(waiting > 0);
}

void ContactWindow::showSent(const std::string& title, const std::string& text) {
  auto* info =
      new QMessageBox(QMessageBox::Information, qs(title), qs(text), QMessageBox::Ok, this);
  info->setObjectName(kContactSentDialogName);
  info->setTextFormat(Qt::PlainText);
  info->setAttribute(Qt::WA_DeleteOnClose);
  info->setWindowModality(Qt::WindowModal);
  connect(info, &QMessageBox::finished, this, [this] { close(); });
  info->show();
}

void ContactWindow::send() {
  if (sending_) return;
  // What one send needs, read from the window when "Send Message" is pressed.
  SupportRequest request;
  request.name = name_->text().toStdString();
  request.email = email_->text().toStdString();
  request.message = message_->toPlainText().toStdString();
  const auto problems = supportMessageProblems(request.name, request.email, request.message);
  if (!problems.empty()) {
    showProblems();
    std::string text;
    for (const auto& problem : problems) text += (text.empty() ? "" : "\n") + problem;
    host_.showError(Error{text, ErrorKind::BadInput}, this);
    return;
  }
  request.name = trim(request.name);
  request.email = trim(request.email);
  request.message = trim(request.message);
  request.attach = attach_->isChecked();
  request.selected = selectedDevices();
  request.discovered = static_cast<int>(devices_.size());
  setSending(true);
  const auto modal = host_.showModalProgressFor(this, "Sending Support Message",
                                                "Preparing support request...", false);
  if (request.attach && !request.selected.empty()) request.admin = host_.adminCode();
  CommandHost& host = host_;
  const QPointer<ContactWindow> self(this);
  host_.runner().runOnWorkerFor<WindowCommand::ContactSupport>(
      [&host, self, modal, request, context = backupContextOf(host_)] {
        runSend(host, self, modal, context, request);
      });
}

std::string sentText(const std::string& channel, std::size_t attachments) {
  if (attachments == 0) return "Support message sent (" + channel + ").";
  return "Support message sent (" + channel + ") with " + std::to_string(attachments) +
         " device attachment(s).";
}

// The collection's texts: the status line, then the modal's steps.
class SendTexts : public SupportObserver {
 public:
  SendTexts(CommandHost& host, ModalProgress modal) : host_(host), modal_(std::move(modal)) {}
  void collecting(std::size_t controllers) override {
    host_.setStatus("Collecting diagnostics from " + std::to_string(controllers) + " device(s)...");
  }
  void collected(const CollectionProgress& p) override { modal_.update(collectionText(p), 0); }
  void sending() override { modal_.update("Sending support message...", 0); }

 private:
  CommandHost& host_;
  ModalProgress modal_;
};

// The send on a worker. The window may be gone by the time it ends, so it is looked at only
// on the UI thread, through its guard.
void runSend(CommandHost& host, const QPointer<ContactWindow>& window, const ModalProgress& modal,
             const BackupContext& context, const SupportRequest& request) {
  SendTexts texts(host, modal);
  const auto sent = sendSupportMessage(context, SupportDelivery{}, request, texts);
  if (!sent) {
    modal.close();
    // The collection's line would stay; the operator must read that nothing went.
    host.setStatus("Support message not sent: " + sent.error());
    const std::string cause = causeText(sent.failure());
    host.runOnUi([&] {
      if (window) window->setSending(false);
      host.showFailure("The support message was neither sent nor saved" +
                           (cause.empty() ? std::string() : " (" + cause + ")") +
                           ". It is still in this window, ready to send again.",
                       sent.failure(), window.data());
    });
    return;
  }
  const std::size_t attached = sent->attachments.size();
  const std::size_t failures = sent->fetchFailures();
  const std::string channel = channelText(sent->channel);
  const bool queued = sent->channel == SupportChannel::LocalQueue;
  modal.update("Support message sent.", 1);
  const std::string shown = failures > 0 ? supportSentText(*sent) : sentText(channel, attached);
  // The operator must not read "sent" for a message that has only been saved here.
  const std::string sentOrKept = queued ? notDeliveredText(sent->queuePath) : shown;
  std::string status = sentOrKept;
  if (!sent->queued.attempts.empty()) status += " " + queuedSentText(sent->queued);
  const std::size_t waiting = messagesWaiting();
  host.showSupportWaiting(waiting);
  for (const auto& a : sent->attachments) {
    // The first one names the cause; the folder is the same for all.
    if (a.detail.empty()) continue;
    status += ' ';
    status += a.label();
    status += ": ";
    status += a.detail;
    if (sent->notSaved() > 1) status += " (and " + std::to_string(sent->notSaved() - 1) + " more)";
    break;
  }
  host.setStatus(status);
  modal.close();
  host.runOnUi([&] {
    // Gone with the window: the status line has said it all.
    if (!window) return;
    window->setSending(false);
    window->showWaiting(waiting);
    // The message went: a controller whose diagnostics could not be read is said, and nothing
    // invites a second copy.
    window->showSent(queued ? "Support Message Saved" : "Support Message Sent", sentOrKept);
  });
}

// The queue's send on a worker, from the window's "Send Queued" button or at start-up
// (no window).
void runQueuedSend(CommandHost& host, const QPointer<ContactWindow>& window) {
  const bool fromWindow = !window.isNull();
  const std::size_t before = messagesWaiting();
  host.showSupportWaiting(before);
  if (fromWindow)
    host.setStatus("Sending " + std::to_string(before) + " queued support message(s)...");
  const auto run =
      before > 0 ? sendQueuedMessages(SupportDelivery{}) : Result<OutboxRun>(OutboxRun{});
  const std::size_t waiting = messagesWaiting();
  host.showSupportWaiting(waiting);
  if (!run) {
    host.runOnUi([&] {
      if (window) window->setSending(false);
      host.showError(run.failure(), window.data());
    });
    return;
  }
  if (fromWindow || run->sent() > 0) host.setStatus(queuedSentText(*run));
  host.runOnUi([&] {
    if (!window) return;
    window->setSending(false);
    window->showWaiting(waiting);
  });
}

}  // namespace

std::string notDeliveredText(const std::string& queuePath) {
  return "Not delivered yet. Saved in " + queuePath +
         "; it will be sent when the support inbox can be reached.";
}

void sendQueuedSupportMessages(CommandHost& host) {
  // Only a look at the file's size here: reading the messages waits for the worker.
  const auto path = queuePathOf(SupportDelivery{});
  std::error_code ec;
  if (!path || std::filesystem::file_size(*path, ec) == 0 || ec) return;
  host.runner().runOnWorker([&host] { runQueuedSend(host, nullptr); });
}

ContactOptions contactOptions(const std::vector<Device>& devices) {
  ContactOptions out;
  for (const auto& device : devices) {
    std::string label = fallback(device.device, "Unnamed device") + " (" + device.ip + ")";
    if (out.byLabel.contains(label))
      label += " [" + (isBlank(device.chip) ? device.id : device.chip) + "]";
    out.byLabel[label] = device;
    out.labels.push_back(label);
  }
  return out;
}

void openContactWindow(CommandHost& host) {
  auto* window = new ContactWindow(host);
  fitWithinScreen(window);
  window->show();
}

}  // namespace halvo
