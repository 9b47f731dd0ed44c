#include "shell/control_card.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/app_config.h"
#include "common/deployment.h"
#include "common/files.h"
#include "common/text.h"
#include "shell/command_buttons.h"
#include "shell/status_area.h"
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

}  // namespace

std::string helpPageURL() {
  return std::string("https://") + deployment::kHelpHost + "/propcontroller/#resources";
}

std::string storePageURL() {
  return std::string("https://") + deployment::kStoreHost + "/pages/escape-room";
}

ControlCard::ControlCard(QWidget* window, StatusArea& status, const UiOptions& options,
                         const std::string& backupRoot, Actions actions)
    : window_(window), status_(status), options_(options) {
  backupRoot_ = effectiveBackupRoot(backupRoot);
  build(std::move(actions));
}

void ControlCard::build(Actions actions) {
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

  adminEntry_ = new QLineEdit;
  adminEntry_->setObjectName("adminCode");
  adminEntry_->setEchoMode(QLineEdit::Password);
  adminEntry_->setPlaceholderText("Device admin code");
  override_ = new QLineEdit;
  override_->setObjectName("versionOverride");
  // No command reads it: it shows what the version list last chose, so nothing typed is lost.
  override_->setReadOnly(true);
  override_->setPlaceholderText("Chosen in an update's version list");
  auto* form = new QFormLayout;
  form->addRow("Admin Code", adminEntry_);
  form->addRow("Last Chosen Version", override_);
  box->addLayout(form);

  box->addWidget(plainLabel("Backup Folder", false));
  backupDirEntry_ = new PathEntry;
  backupDirEntry_->setObjectName("backupFolder");
  backupDirEntry_->setEnabled(false);
  showBackupRoot(backupRoot_);
  auto* choose = makeButton("Choose", IconName::FolderOpen);
  auto* folderRow = new QHBoxLayout;
  folderRow->addWidget(backupDirEntry_, 1);
  folderRow->addWidget(choose);
  box->addLayout(folderRow);
  auto* openFolder = makeButton("Open Backup Folder", IconName::Folder);
  box->addWidget(openFolder);

  includeSpecial_ = new QCheckBox("Include special builds in OTA updates");
  includeSpecial_->setObjectName("includeSpecial");
  box->addWidget(includeSpecial_);
  box->addWidget(plainLabel(
      "Automatic pre-action backups are created before updates, config pushes, and resets.", true));
  box->addWidget(plainLabel("Device discovery refreshes automatically every few seconds.", true));
  auto* byAddress = makeButton("Add Controller by Address…", IconName::Add);
  byAddress->setObjectName("addByAddress");
  box->addWidget(byAddress);

  const auto commandButtons = [content, &actions](ButtonPlace place) {
    std::vector<QPushButton*> made;
    for (const auto* spec : buttonsAt(place)) {
      auto* b = makeCommandButton(*spec);
      QObject::connect(b, &QPushButton::clicked, content,
                       [run = actions.command, id = spec->id] { run(id); });
      made.push_back(b);
    }
    return made;
  };
  for (auto* b : commandButtons(ButtonPlace::ControlFleet)) box->addWidget(b);
  fleetRows_ = new QVBoxLayout;
  box->addLayout(fleetRows_);
  selectionBox_ = new QWidget;
  selectionBox_->setObjectName("selectionCommands");
  auto* selectionRows = new QVBoxLayout(selectionBox_);
  selectionRows->setContentsMargins(0, 0, 0, 0);
  for (auto* b : commandButtons(ButtonPlace::ControlSelection)) {
    selectionButtons_.emplace_back(b, b->text());
    selectionRows->addWidget(b);
  }
  auto* clearSelection = makeButton("Clear Selection", IconName::Cancel);
  clearSelection->setObjectName("clearSelection");
  selectionRows->addWidget(clearSelection);
  showSelection(0);
  // Its place stays while it is hidden: a tick must not move the buttons below under the
  // pointer.
  QSizePolicy keepPlace = selectionBox_->sizePolicy();
  keepPlace.setRetainSizeWhenHidden(true);
  selectionBox_->setSizePolicy(keepPlace);
  box->addWidget(selectionBox_);
  for (auto* b : commandButtons(ButtonPlace::ControlTools)) box->addWidget(b);
  supportWaiting_ = plainLabel("");
  supportWaiting_->setObjectName("supportWaiting");
  supportWaiting_->hide();
  box->addWidget(supportWaiting_);
  auto* help = makeButton("Get Help", IconName::Help);
  auto* more = makeButton("Get More Controllers", IconName::Add);
  for (auto* b : {help, more}) box->addWidget(b);
  box->addWidget(separator());

  status_.addTo(box);
  box->addStretch(1);

  card_ = new Card("", "", content);
  card_->setObjectName("controlCard");

  QObject::connect(choose, &QPushButton::clicked, card_, [this] { chooseBackupFolder(); });
  QObject::connect(openFolder, &QPushButton::clicked, card_, [this] { openBackupFolder(); });
  QObject::connect(clearSelection, &QPushButton::clicked, card_, actions.clearSelection);
  QObject::connect(byAddress, &QPushButton::clicked, card_, actions.addByAddress);
  QObject::connect(help, &QPushButton::clicked, card_, [this] { openExternalURL(helpPageURL()); });
  QObject::connect(more, &QPushButton::clicked, card_, [this] { openExternalURL(storePageURL()); });
}

void ControlCard::addFleetRow(QWidget* row) {
  fleetRows_->addWidget(row);
}

void ControlCard::showSelection(std::size_t count) {
  const QString n = QString::number(count);
  for (const auto& [button, label] : selectionButtons_) button->setText(label + " (" + n + ")");
  selectionBox_->setVisible(count > 0);
}

void ControlCard::showSupportWaiting(std::size_t waiting) {
  supportWaiting_->setText(waiting == 1 ? QString("1 support message waiting")
                                        : QString::number(waiting) + " support messages waiting");
  supportWaiting_->setVisible(waiting > 0);
}

std::string ControlCard::adminCode() const {
  return trim(adminEntry_->text().toStdString());
}

bool ControlCard::includeSpecial() const {
  return includeSpecial_->isChecked();
}

std::string ControlCard::versionOverride() const {
  return override_->text().toStdString();
}

void ControlCard::setVersionOverride(const std::string& version) {
  override_->setText(QString::fromStdString(version));
}

void ControlCard::setBackupRoot(const std::string& root) {
  backupRoot_ = root;
  showBackupRoot(root);
}

void ControlCard::showBackupRoot(const std::string& root) {
  // The entry shows the path's end, where the folders that tell it apart are, and the whole
  // path in its tooltip.
  backupDirEntry_->setText(QString::fromStdString(root));
}

std::string ControlCard::ensureBackupRoot() {
  const std::string root = effectiveBackupRoot(backupRoot_);
  if (!isBlank(backupRoot_)) return root;
  backupRoot_ = root;
  showBackupRoot(root);
  // The command that needed the root goes on; the root holds for this run either way.
  (void)saveSettings();
  return root;
}

Result<std::vector<std::string>> ControlCard::saveSettings() {
  return saveBackupRoot(backupRoot_);
}

void ControlCard::chooseBackupFolder() {
  auto chosen = options_.chooseFolder(window_, "Select backup folder");
  if (!chosen) {
    if (chosen.failure().kind == ErrorKind::Cancelled) return;
    status_.showError(chosen.failure());
    return;
  }
  if (isBlank(*chosen)) return;
  backupRoot_ = *chosen;
  showBackupRoot(*chosen);
  auto saved = saveSettings();
  if (!saved) {
    status_.setStatus("Backup folder " + *chosen +
                      " is used for this run only; settings not saved: " + saved.error());
    return;
  }
  std::string text = "Backup folder set to " + *chosen;
  for (const auto& note : *saved) text += "; " + note;
  status_.setStatus(text);
}

void ControlCard::openBackupFolder() {
  const auto root = ensureBackupRoot();
  if (auto made = makeFolders(root, 0755); !made) {
    status_.showError(made);
    return;
  }
  if (auto opened = options_.openFolder(root); !opened) {
    status_.showError(opened);
    return;
  }
  status_.setStatus("Opened backup folder: " + root);
}

void ControlCard::openExternalURL(const std::string& text) {
  const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  if (!url.isValid()) {
    status_.setStatus("Invalid URL: " + text);
    return;
  }
  if (auto opened = options_.openURL(url); !opened) {
    status_.setStatus("Open link failed: " + opened.error());
  }
}

}  // namespace halvo
