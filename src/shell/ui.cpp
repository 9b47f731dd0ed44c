#include "shell/ui.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedLayout>
#include <QStyle>
#include <QTimer>

#include "common/app_config.h"
#include "discovery/added_addresses.h"
#include "shell/address_window.h"
#include "shell/contact_dialog.h"
#include "shell/history_window.h"
#include "shell/keyboard.h"
#include "shell/network_check.h"
#include "shell/screen_fit.h"
#include "shell/theme.h"
#include "shell/ui_thread.h"
#include "shell/widgets.h"

namespace halvo {

UI::UI(Agent& a, UiOptions o) : agent_(a), options_(std::move(o)) {
  const auto settings = loadSettings();
  buildWindow(settings.config, settings.backupRoot);
  // The sweep asks the saved added addresses from the start; those it cannot use are said once,
  // with whatever the settings file could not give.
  std::vector<std::string> lines = settings.notes;
  std::string leftOut;
  for (const auto& refused : useAddedEntries(agent_, settings.config.extraAddresses))
    leftOut += (leftOut.empty() ? "" : "; ") + refused.text;
  if (!leftOut.empty()) lines.push_back("Added address left out: " + leftOut);
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : "; ") + line;
  if (!text.empty()) status_->setStatus(text);
  sendQueuedSupportMessages(*this);
}

UI::~UI() {
  // Workers use the window (and this record) until they end; a scheduled run ends after the
  // controller under way.
  schedule_->stop();
  runner_->waitForWorkers();
  delete win_;
}

std::unique_ptr<UI> newUI(Agent& agent, UiOptions options) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app) {
    // The program takes no arguments; Qt sees only its name.
    static int argc = 1;
    static char name[] = "halvo-manager";
    static char* argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
  }
  QCoreApplication::setOrganizationDomain("halvo.com");
  QCoreApplication::setApplicationName("HalvoControllerManager");
  QGuiApplication::setApplicationDisplayName(kAppTitle);
  QGuiApplication::setDesktopFileName(kAppId);
  installHalvoTheme(*app);
  installEnterPressesButtons(*app);
  if (QIcon icon(":/app_icon.png"); !icon.availableSizes().isEmpty()) app->setWindowIcon(icon);
  return std::make_unique<UI>(agent, std::move(options));
}

QTimer* startListRefresh(UI& ui, std::chrono::milliseconds period) {
  auto* timer = new QTimer(ui.window());
  QObject::connect(timer, &QTimer::timeout, ui.window(), [&ui] { ui.deviceList().refresh(); });
  timer->start(period);
  return timer;
}

void UI::buildWindow(const AppConfig& settings, const std::string& backupRoot) {
  win_ = new QWidget;
  win_->setWindowTitle(kAppTitle);
  win_->resize(kWindowWidth, kWindowHeight);
  status_ = std::make_unique<StatusArea>(win_, options_.monoNow);
  runner_ = std::make_unique<CommandRunner>(win_, *status_);
  controlCard_ = std::make_unique<ControlCard>(
      win_, *status_, options_, backupRoot,
      ControlCard::Actions{.command = [this](WindowCommand id) { runCommand(id, nullptr); },
                           .clearSelection = [this] { deviceList_->clearSelection(); },
                           .addByAddress = [this] { openAddressWindow(*this); }});
  deviceList_ = std::make_unique<DeviceList>(
      agent_, *status_, options_,
      [this](WindowCommand id, const Device& device) { runCommand(id, &device); });

  schedule_ =
      std::make_unique<BackupSchedule>(*this, settings.backupEveryHours, settings.backupKeep);
  controlCard_->addFleetRow(schedule_->widget());

  deviceList_->onSelectionChanged([this](std::size_t n) { controlCard_->showSelection(n); });
  deviceList_->readBackupsFrom([this] { return controlCard_->backupRoot(); });

  auto* split = new QSplitter(Qt::Horizontal);
  split->setObjectName("mainSplit");
  split->setChildrenCollapsible(false);
  // On a small or scaled screen the control card scrolls rather than push the window off it.
  auto* controlScroll = new QScrollArea;
  controlScroll->setObjectName("controlScroll");
  controlScroll->setWidgetResizable(true);
  controlScroll->setFrameShape(QFrame::NoFrame);
  controlScroll->setFocusPolicy(Qt::NoFocus);
  controlScroll->viewport()->setAutoFillBackground(false);
  controlScroll->setWidget(controlCard_->widget());
  split->addWidget(controlScroll);
  split->addWidget(deviceList_->widget());
  const int left = static_cast<int>(kWindowWidth * kDividerOffset);
  split->setSizes({left, kWindowWidth - left});
  split->setStretchFactor(0, 33);
  split->setStretchFactor(1, 67);

  auto* front = new QWidget;
  auto* padded = new QHBoxLayout(front);
  const int pad = win_->style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
  padded->setContentsMargins(pad, pad, pad, pad);
  padded->addWidget(split);

  auto* stack = new QStackedLayout(win_);
  stack->setStackingMode(QStackedLayout::StackAll);
  stack->addWidget(new GradientBackground);
  stack->addWidget(front);
  stack->setCurrentWidget(front);
  fitWithinScreen(win_);
}

void UI::runCommand(WindowCommand id, const Device* card) {
  const bool onCard = windowButton(id).place <= ButtonPlace::CardSpecialBuild;
  if (onCard != (card != nullptr)) return;
  switch (id) {
    case WindowCommand::Update:
      return firmware_.updateOne(*card);
    case WindowCommand::InstallLocalFirmware:
      return firmware_.installLocalFirmware(*card);
    case WindowCommand::PushConfig:
      return maintenance_.pushConfigToOne(*card);
    case WindowCommand::BackupConfig:
      return maintenance_.backupOne(*card);
    case WindowCommand::ResetKeepNetwork:
      return maintenance_.resetKeepNetwork(*card);
    case WindowCommand::FactoryReset:
      return maintenance_.factoryReset(*card);
    case WindowCommand::ReturnToStandard:
      return firmware_.returnToStandard(*card);
    case WindowCommand::UpdateAll:
      return firmware_.updateAll();
    case WindowCommand::BackupAll:
      return maintenance_.backupAll();
    case WindowCommand::UpdateSelected:
      return firmware_.updateSelected(deviceList_->selectedDevices());
    case WindowCommand::BackupSelected:
      return maintenance_.backupSelected(deviceList_->selectedDevices());
    case WindowCommand::NetworkCheck:
      return openNetworkCheckWindow(*this);
    case WindowCommand::ContactSupport:
      return support_.showContactDialog();
    case WindowCommand::BackupHistory:
      return openHistoryWindow(*this, *card);
  }
}

std::string UI::adminCode() {
  return controlCard_->adminCode();
}

std::string UI::backupRoot() {
  return controlCard_->ensureBackupRoot();
}

std::string UI::manifestURL() {
  return cloudManifestURL(loadAppConfig());
}

bool UI::includeSpecial() {
  return controlCard_->includeSpecial();
}

void UI::setVersionOverride(const std::string& version) {
  controlCard_->setVersionOverride(version);
}

void UI::setStatus(const std::string& text) {
  status_->setStatus(text);
}

void UI::showError(const Status& error, QWidget* window) {
  status_->showError(error, window);
}

void UI::showError(const Error& error, QWidget* window) {
  status_->showError(error, window);
}

void UI::showFailure(const std::string& sentence, const Error& details, QWidget* window) {
  status_->showError(details, window, sentence);
}

ModalProgress UI::showModalProgressFor(QWidget* window, const std::string& title,
                                       const std::string& text, bool determinate,
                                       const StopFn& onStop, QWidget* body) {
  return status_->showModalProgressFor(window, title, text, determinate, onStop, body);
}

void UI::startOperationProgress(const std::string& text, const StopFn& onStop, QWidget* body) {
  status_->startOperationProgress(text, onStop, body);
}

void UI::setOperationProgress(const std::string& text, double fraction) {
  status_->setOperationProgress(text, fraction);
}

void UI::finishOperationProgress(const std::string& text, bool success, bool announce) {
  status_->finishOperationProgress(text, success, announce);
}

void UI::showSupportWaiting(std::size_t waiting) {
  runOnUi([&] { controlCard_->showSupportWaiting(waiting); });
}

void UI::runOnUi(const std::function<void()>& fn) {
  runOnThreadOf(win_, fn);
}

}  // namespace halvo
