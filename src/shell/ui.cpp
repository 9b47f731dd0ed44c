#include "shell/ui.h"

#include <QApplication>
#include <QCheckBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedLayout>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <future>

#include "common/app_config.h"
#include "common/deployment.h"
#include "common/text.h"
#include "shell/command_runner.h"
#include "shell/theme.h"
#include "shell/widgets.h"

namespace halvo {
namespace {

QFrame* separator() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  QPalette p = line->palette();
  p.setColor(QPalette::WindowText, QColor(255, 255, 255, 40));
  line->setPalette(p);
  return line;
}

QLabel* plainLabel(const QString& text, bool wrap) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(wrap);
  return label;
}

}  // namespace

std::string helpPageURL() {
  return std::string("https://") + deployment::kHelpHost + "/propcontroller/#resources";
}

std::string storePageURL() {
  return std::string("https://") + deployment::kStoreHost + "/pages/escape-room";
}

UI::UI(Agent& a, UiOptions o)
    : agent(a), options(std::move(o)), runner(std::make_unique<CommandRunner>(*this)) {}

UI::~UI() {
  // Workers use the window (and this record) until they end.
  runner->waitForWorkers();
  delete win;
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
  if (QIcon icon(":/app_icon.png"); !icon.availableSizes().isEmpty()) app->setWindowIcon(icon);

  auto ui = std::make_unique<UI>(agent, std::move(options));
  ui->app = app;
  ui->backupRoot = trim(loadAppConfig().backupRoot);
  if (ui->backupRoot.empty()) ui->backupRoot = defaultBackupRoot();
  ui->buildWindow();
  return ui;
}

QTimer* startListRefresh(UI& ui, std::chrono::milliseconds period) {
  auto* timer = new QTimer(ui.win);
  QObject::connect(timer, &QTimer::timeout, ui.win, [&ui] { ui.refreshDevices(); });
  timer->start(period);
  return timer;
}

void UI::buildWindow() {
  win = new QWidget;
  win->setWindowTitle(kAppTitle);
  win->resize(kWindowWidth, kWindowHeight);

  auto* split = new QSplitter(Qt::Horizontal);
  split->setObjectName("mainSplit");
  split->setChildrenCollapsible(false);
  split->addWidget(buildControlCard());
  split->addWidget(buildDevicesCard());
  const int left = static_cast<int>(kWindowWidth * kDividerOffset);
  split->setSizes({left, kWindowWidth - left});
  split->setStretchFactor(0, 33);
  split->setStretchFactor(1, 67);

  auto* front = new QWidget;
  auto* padded = new QHBoxLayout(front);
  const int pad = win->style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
  padded->setContentsMargins(pad, pad, pad, pad);
  padded->addWidget(split);

  auto* stack = new QStackedLayout(win);
  stack->setStackingMode(QStackedLayout::StackAll);
  stack->addWidget(new GradientBackground);
  stack->addWidget(front);
  stack->setCurrentWidget(front);
}

QWidget* UI::buildControlCard() {
  auto* content = new QWidget;
  auto* box = new QVBoxLayout(content);
  box->setContentsMargins(0, 0, 0, 0);

  auto* title = new QLabel(kAppTitle);
  title->setObjectName("appTitle");
  QFont titleFont = title->font();
  titleFont.setBold(true);
  titleFont.setPixelSize(24);
  title->setFont(titleFont);
  QPalette titlePalette = title->palette();
  titlePalette.setColor(QPalette::WindowText, QColor(233, 239, 248, 255));
  title->setPalette(titlePalette);
  box->addWidget(title);
  box->addWidget(
      plainLabel("Discover, update, and reset Halvo Prop Controllers in one place.", true));
  box->addWidget(separator());

  adminEntry = new QLineEdit;
  adminEntry->setEchoMode(QLineEdit::Password);
  adminEntry->setPlaceholderText("Device admin code");
  override = new QLineEdit;
  override->setPlaceholderText("Branch / override token (optional)");
  auto* form = new QFormLayout;
  form->addRow("Admin Code", adminEntry);
  form->addRow("OTA Override", override);
  box->addLayout(form);

  box->addWidget(plainLabel("Backup Folder", false));
  backupDirEntry = new PathEntry;
  backupDirEntry->setEnabled(false);
  showBackupRoot(backupRoot);
  auto* choose = makeButton("Choose", IconName::FolderOpen);
  auto* folderRow = new QHBoxLayout;
  folderRow->addWidget(backupDirEntry, 1);
  folderRow->addWidget(choose);
  box->addLayout(folderRow);
  auto* openFolder = makeButton("Open Backup Folder", IconName::Folder);
  box->addWidget(openFolder);

  includeSpecial = new QCheckBox("Include special builds in OTA updates");
  box->addWidget(includeSpecial);
  box->addWidget(plainLabel(
      "Automatic pre-action backups are created before updates, config pushes, and resets.", true));
  box->addWidget(plainLabel("Device discovery refreshes automatically every few seconds.", true));

  auto* updateAllButton = makeButton("Update All", IconName::Download);
  auto* backupAllButton = makeButton("Backup All", IconName::SaveDocument);
  auto* contact = makeButton("Contact Support", IconName::ComposeMail);
  auto* help = makeButton("Get Help", IconName::Help);
  auto* more = makeButton("Get More Controllers", IconName::Add);
  for (auto* b : {updateAllButton, backupAllButton, contact, help, more}) box->addWidget(b);
  box->addWidget(separator());

  progressBox = new QWidget;
  progressBox->setObjectName("progressBox");
  auto* progress = new QVBoxLayout(progressBox);
  progress->setContentsMargins(0, 0, 0, 0);
  progress->addWidget(new QLabel("Update Progress"));
  // Texts of commands and controllers: wrapped anywhere if need be, so no text widens the card.
  progressLabel = new WrapLabel("No active update.");
  progress->addWidget(progressLabel);
  progressBar = new QProgressBar;
  progressBar->setRange(0, 1000);
  progressBar->setValue(0);
  progressBar->setTextVisible(false);
  progress->addWidget(progressBar);
  progressBox->hide();
  box->addWidget(progressBox);

  status = new WrapLabel("Ready.");
  status->setObjectName("status");
  box->addWidget(status);
  box->addStretch(1);

  QObject::connect(choose, &QPushButton::clicked, win, [this] { chooseBackupFolder(); });
  QObject::connect(openFolder, &QPushButton::clicked, win, [this] { openBackupFolder(); });
  QObject::connect(updateAllButton, &QPushButton::clicked, win, [this] { updateAll(); });
  QObject::connect(backupAllButton, &QPushButton::clicked, win, [this] { backupAll(); });
  QObject::connect(contact, &QPushButton::clicked, win, [this] { showContactDialog(); });
  QObject::connect(help, &QPushButton::clicked, win, [this] { openExternalURL(helpPageURL()); });
  QObject::connect(more, &QPushButton::clicked, win, [this] { openExternalURL(storePageURL()); });

  auto* card = new Card("", "", content);
  card->setObjectName("controlCard");
  return card;
}

QWidget* UI::buildDevicesCard() {
  auto* content = new QWidget;
  auto* border = new QVBoxLayout(content);
  border->setContentsMargins(0, 0, 0, 0);

  searchEntry = new QLineEdit;
  searchEntry->setPlaceholderText("Search devices by room, name, hostname, board, firmware, IP...");
  auto* clear = new QPushButton(shellIcon(IconName::Cancel), "");
  clear->setObjectName("clearSearch");
  clear->setToolTip("Clear search");
  auto* searchRow = new QHBoxLayout;
  searchRow->addWidget(searchEntry, 1);
  searchRow->addWidget(clear);
  border->addLayout(searchRow);

  roomFilter = new RadioGroup;
  roomFilter->setObjectName("roomFilter");
  roomFilter->setOptions({kAllRooms});
  roomFilter->setSelected(kAllRooms);
  // The options wrap onto further rows, so any number of rooms stays readable.
  auto* roomLabel = new QLabel("Room Filter:");
  const int firstRow = roomFilter->buttons().value(0)->sizeHint().height();
  roomLabel->setMinimumHeight(firstRow);
  auto* roomRow = new QHBoxLayout;
  roomRow->addWidget(roomLabel, 0, Qt::AlignTop);
  roomRow->addWidget(roomFilter, 1);
  border->addLayout(roomRow);

  auto* scroll = new QScrollArea;
  scroll->setObjectName("deviceScroll");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  deviceScroll_ = scroll;
  renewDeviceStack();
  deviceLayout_->addStretch(1);
  scroll->setWidget(deviceStack);
  deviceStack->setAutoFillBackground(false);
  border->addWidget(scroll, 1);

  QObject::connect(searchEntry, &QLineEdit::textChanged, win, [this](const QString& text) {
    searchTerm = toLower(trim(text.toStdString()));
    refreshDevices();
  });
  QObject::connect(clear, &QPushButton::clicked, win, [this] { searchEntry->setText(""); });
  QObject::connect(roomFilter, &RadioGroup::changed, win, [this](const QString& option) {
    const auto chosen = option.toStdString();
    selectedRoom = isBlank(chosen) ? std::string(kAllRooms) : chosen;
    refreshDevices();
  });

  auto* card = new Card(
      "Discovered Controllers",
      "Cloud updates use host-managed download/upload (like the firmware UI) so progress and "
      "verification are visible.",
      content);
  card->setObjectName("devicesCard");
  return card;
}

std::string UI::currentAdminForDevice(const Device&) const {
  std::string code;
  runOnUi([&] { code = trim(adminEntry->text().toStdString()); });
  return code;
}

std::string UI::cloudManifestURL() const {
  return halvo::cloudManifestURL();
}

void UI::runOnUi(const std::function<void()>& fn) const {
  if (!win || QThread::currentThread() == win->thread()) {
    fn();
    return;
  }
  // A promise rather than Qt::BlockingQueuedConnection: the thread sanitizer cannot see Qt's
  // semaphore, and it would take every hand-over for a race. Left unrun (the window went
  // first), the call is dropped and the promise breaks, which also ends the wait.
  std::promise<void> ran;
  std::future<void> finished = ran.get_future();
  QMetaObject::invokeMethod(
      win,
      [&fn, ran = std::move(ran)]() mutable {
        fn();
        ran.set_value();
      },
      Qt::QueuedConnection);
  finished.wait();
}

}  // namespace halvo
