#include "shell/device_list.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <set>
#include <unordered_set>

#include "backup/backup.h"
#include "backup/job_report.h"
#include "common/app_config.h"
#include "common/files.h"
#include "common/text.h"
#include "common/values.h"
#include "shell/command_buttons.h"
#include "shell/status_area.h"
#include "shell/theme.h"
#include "shell/widgets.h"

namespace halvo {
namespace {

constexpr const char* kUnassigned = "(Unassigned)";
// More cards than this appearing at once are shown with the list hidden.
constexpr size_t kShownOneByOne = 50;
// A controller heard of last this long ago is shown as quiet, until it expires.
constexpr int64_t kQuietAfterMs = 10'000;
constexpr const char* kNoneFoundYet =
    "No controllers found yet. Network Check shows what discovery sees.";

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

// A controller's text as the card shows it: control characters as visible symbols, so a name
// holding a line feed stays on its line.
std::string shown(const std::string& s) {
  return visibleControls(s);
}

std::string roomKey(const Device& d) {
  auto key = trim(d.room);
  return key.empty() ? std::string(kUnassigned) : key;
}

// Seconds since the last hearing; never negative, for a record stamped in the future.
int64_t ageOf(int64_t nowMs, int64_t lastSeenAt) {
  return nowMs > lastSeenAt ? (nowMs - lastSeenAt) / 1000 : 0;
}

std::string detailsText(const Device& d, int64_t age) {
  return "Room: " + shown(fallback(d.room, "-")) + "\nBoard: " + shown(fallback(d.board, "-")) +
         "\nFirmware: " + shown(fallback(d.fw, "-")) + "\nLast Seen: " + std::to_string(age) +
         "s ago";
}

// Where keyboard focus was in the list before a rebuild: a card's button, named by its card's
// device ID and its own object name.
struct ListFocus {
  bool held = false;
  QString deviceID;
  QString role;
};

ListFocus focusIn(QWidget* list) {
  QWidget* focused = list->window()->focusWidget();
  if (!focused || !list->isAncestorOf(focused)) return {};
  ListFocus where{true, {}, focused->objectName()};
  for (QWidget* w = focused; w && w != list; w = w->parentWidget()) {
    if (const QVariant id = w->property("deviceID"); id.isValid()) {
      where.deviceID = id.toString();
      break;
    }
  }
  return where;
}

// Gives the focus to the counterpart of the old focus: the same card's button, else that
// card's expand button, else the list itself.
void restoreFocus(const ListFocus& where, QWidget* card, QWidget* list) {
  if (card && !card->isHidden()) {
    QWidget* target = where.role.isEmpty() ? nullptr : card->findChild<QWidget*>(where.role);
    if (!target) target = card->findChild<QWidget*>("expandToggle");
    if (target) {
      target->setFocus();
      return;
    }
  }
  list->setFocus();
}

// What a card shows of its device: a change elsewhere in the record leaves the card alone.
bool showsTheSame(const Device& a, const Device& b) {
  if (a.revision != 0 && a.revision == b.revision) return true;
  return a.id == b.id && a.ip == b.ip && a.device == b.device && a.room == b.room &&
         a.board == b.board && a.fw == b.fw && a.chip == b.chip &&
         a.hostname == b.hostname;  // the last two decide the virtual mark
}

// The card's row that holds the widget: marks go after the title, on its line.
QBoxLayout* rowOf(QWidget* card, QWidget* widget) {
  for (auto* row : card->findChildren<QBoxLayout*>()) {
    if (row->indexOf(widget) >= 0) return row;
  }
  return nullptr;
}

}  // namespace

DeviceList::DeviceList(Agent& agent, StatusArea& status, const UiOptions& options, CardCommand run)
    : agent_(agent),
      status_(status),
      options_(options),
      run_(std::move(run)),
      inbox_(std::make_unique<QObject>()) {
  card_ = build();
}

DeviceList::~DeviceList() = default;

QWidget* DeviceList::build() {
  auto* content = new QWidget;
  auto* border = new QVBoxLayout(content);
  border->setContentsMargins(0, 0, 0, 0);

  searchEntry_ = new QLineEdit;
  searchEntry_->setObjectName("searchEntry");
  searchEntry_->setPlaceholderText(
      "Search devices by room, name, hostname, board, firmware, IP...");
  auto* clear = new QPushButton(shellIcon(IconName::Cancel), "");
  clear->setObjectName("clearSearch");
  clear->setToolTip("Clear search");
  auto* searchRow = new QHBoxLayout;
  searchRow->addWidget(searchEntry_, 1);
  searchRow->addWidget(clear);
  border->addLayout(searchRow);

  roomFilter_ = new RadioGroup;
  roomFilter_->setObjectName("roomFilter");
  roomFilter_->setOptions({kAllRooms});
  roomFilter_->setSelected(kAllRooms);
  // The options wrap onto further rows, so any number of rooms stays readable.
  auto* roomLabel = new QLabel("Room Filter:");
  const int firstRow = roomFilter_->buttons().value(0)->sizeHint().height();
  roomLabel->setMinimumHeight(firstRow);
  auto* roomRow = new QHBoxLayout;
  roomRow->addWidget(roomLabel, 0, Qt::AlignTop);
  roomRow->addWidget(roomFilter_, 1);
  border->addLayout(roomRow);

  auto* selectShownButton = makeButton("Select Shown", IconName::Confirm);
  selectShownButton->setObjectName("selectShown");
  selectShownButton->setToolTip("Tick every controller the search and room filter show");
  auto* exportButton = makeButton("Export List…", IconName::SaveDocument);
  exportButton->setObjectName("exportList");
  exportButton->setToolTip("Save the controllers shown as a CSV file");
  auto* listRow = new QHBoxLayout;
  listRow->addWidget(selectShownButton);
  listRow->addWidget(exportButton);
  listRow->addStretch(1);
  border->addLayout(listRow);

  auto* scroll = new QScrollArea;
  scroll->setObjectName("deviceScroll");
  // The cards inside take the focus; the area itself would be a Tab stop that shows nothing.
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  deviceScroll_ = scroll;
  deviceStack_ = new QWidget;
  deviceStack_->setObjectName("deviceStack");
  deviceLayout_ = new QVBoxLayout(deviceStack_);
  deviceLayout_->setContentsMargins(0, 0, 0, 0);
  placeholder_ =
      new Card("No devices yet", "Discovery runs automatically every few seconds.", new QLabel(""));
  placeholder_->setObjectName("placeholderCard");
  placeholder_->hide();
  deviceLayout_->addWidget(placeholder_);
  deviceLayout_->addStretch(1);
  scroll->setWidget(deviceStack_);
  deviceStack_->setAutoFillBackground(false);  // setWidget turns it on; the card shows through
  border->addWidget(scroll, 1);

  QObject::connect(searchEntry_, &QLineEdit::textChanged, content, [this](const QString& text) {
    filter_.term = toLower(trim(text.toStdString()));
    update();
  });
  QObject::connect(clear, &QPushButton::clicked, content, [this] { searchEntry_->setText(""); });
  QObject::connect(selectShownButton, &QPushButton::clicked, content, [this] { selectShown(); });
  QObject::connect(exportButton, &QPushButton::clicked, content, [this] { exportList(); });
  QObject::connect(roomFilter_, &RadioGroup::changed, content, [this](const QString& option) {
    const auto chosen = option.toStdString();
    filter_.room = isBlank(chosen) ? std::string(kAllRooms) : chosen;
    update();
  });

  auto* card = new Card(
      "Discovered Controllers",
      "The controllers found on this computer's networks. Updates are downloaded here first, "
      "then sent to each controller, so you can follow every step and see each result.",
      content);
  card->setObjectName("devicesCard");
  return card;
}

void DeviceList::refresh() {
  agent_.sendProbe();
  // Once a refresh: one look at the backup folders, read again only where a backup came.
  if (backupRoot_ && backups_.refresh(backupRoot_())) ++backupsRead_;
  const auto all = agent_.listDevices();
  reconcile(all);
  if (options_.checkForUpdates) checkUpdates(all, options_.wallNow());
}

void DeviceList::checkUpdates(const std::vector<Device>& all, int64_t nowMs) {
  if (checking_) return;
  auto due = offers_.due(all, nowMs);
  if (due.empty()) return;
  checking_ = true;
  // Read once for the whole round, as the commands read it when they start.
  const std::string manifestURL = cloudManifestURL(loadAppConfig());
  QObject* inbox = inbox_.get();
  checker_ = std::jthread([this, inbox, manifestURL, due = std::move(due)](std::stop_token stop) {
    const CloudContext cloud{agent_.client(), manifestURL};
    for (const auto& d : due) {
      if (stop.stop_requested()) break;
      auto declared = declaredFirmwareFor(cloud, d);
      QMetaObject::invokeMethod(
          inbox,
          [this, id = d.id, declared = std::move(declared)] {
            offers_.record(id, declared);
            ++offersRead_;
            if (const auto it = shown_.find(id); it != shown_.end())
              showFacts(it->second, options_.wallNow());
          },
          Qt::QueuedConnection);
    }
    QMetaObject::invokeMethod(
        inbox, [this] { checking_ = false; }, Qt::QueuedConnection);
  });
}

void DeviceList::update() {
  reconcile(agent_.listDevices());
}

void DeviceList::reconcile(const std::vector<Device>& all) {
  pruneSelection(all);
  updateRoomFilterOptions(all);
  QWidget* focused = deviceStack_->window()->focusWidget();
  const ListFocus focus = focusIn(deviceStack_);
  // Held by the list while a card with the focus goes, so it cannot fall onto the admin code
  // entry.
  const auto leaving = [&](QWidget* card) {
    if (focus.held && card->isAncestorOf(focused)) deviceScroll_->setFocus();
  };
  bool changed = !listedOnce_;
  listedOnce_ = true;
  const Anchor anchor = topCard();

  std::unordered_set<std::string_view> ids;
  ids.reserve(all.size());
  for (const auto& d : all) ids.insert(d.id);
  for (auto it = shown_.begin(); it != shown_.end();) {
    if (ids.contains(it->first)) {
      ++it;
      continue;
    }
    leaving(it->second.widget);
    discard(it->second.widget);
    it = shown_.erase(it);
    changed = true;
  }

  std::vector<char> matches(all.size());
  size_t appearing = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    matches[i] = filter_.matches(all[i]);
    if (!matches[i]) continue;
    const auto it = shown_.find(all[i].id);
    appearing += it == shown_.end() || it->second.widget->isHidden();
  }
  // Each card shown inside the shown list costs a quarter of a millisecond, so many appear
  // while the list is hidden: 900 cards in 8 ms instead of 250.
  const bool batch = appearing > kShownOneByOne && !focus.held;
  if (batch) deviceStack_->hide();
  const int64_t nowMs = options_.wallNow();
  // A new card gets its facts before it is in the list: texts set later cost a new layout.
  const auto made = [&](ShownCard& c) {
    c.facts = c.widget->findChild<QLabel*>("deviceFacts");
    showFacts(c, nowMs);
  };
  std::vector<QWidget*> order;
  order.reserve(all.size());
  size_t matching = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    const Device& d = all[i];
    const bool match = matches[i];
    auto it = shown_.find(d.id);
    bool fresh = false;
    if (it == shown_.end()) {
      // A card is made when its device is first shown, then kept while it is listed.
      if (!match) continue;
      it = shown_.emplace(d.id, ShownCard{buildDeviceCard(d, nowMs), d, expanded(d.id)}).first;
      made(it->second);
      it->second.widget->setParent(deviceStack_);
      fresh = true;
    } else if (!showsTheSame(it->second.device, d) || it->second.expanded != expanded(d.id)) {
      QWidget* old = it->second.widget;
      leaving(old);
      it->second = ShownCard{buildDeviceCard(d, nowMs), d, expanded(d.id)};
      made(it->second);
      // The layout hands back the old card's item, which is the caller's to delete.
      delete deviceLayout_->replaceWidget(old, it->second.widget);
      discard(old);
      fresh = true;
    } else {
      // Mostly only the hearing moved: no copy of the record's texts then.
      Device& kept = it->second.device;
      kept.lastSeenAt = d.lastSeenAt;
      kept.revision = d.revision;
      if (!(kept == d)) kept = d;
    }
    showAge(it->second, nowMs);
    showFacts(it->second, nowMs);
    QWidget* card = it->second.widget;
    // Shown or hidden explicitly: a card the layout has just taken would otherwise show.
    if (fresh || card->isHidden() == match) {
      if (!match) leaving(card);
      card->setVisible(match);
      changed = true;
    }
    matching += match ? 1 : 0;
    order.push_back(card);
  }
  place(order);
  if (batch) deviceStack_->show();
  if (changed) keepPlace(anchor);
  if (all.empty()) {
    showPlaceholder("No devices yet", qs(emptyListText()));
  } else if (matching == 0) {
    showPlaceholder("No matching devices", "Adjust search text or room filter.");
  } else {
    placeholder_->hide();
  }
  if (changed) {
    // The list is never narrower than its widest card, so no card is cut off on the right.
    deviceScroll_->setMinimumWidth(deviceStack_->minimumSizeHint().width() +
                                   deviceScroll_->verticalScrollBar()->sizeHint().width());
    if (focus.held && deviceScroll_->hasFocus()) {
      const auto it = shown_.find(focus.deviceID.toStdString());
      restoreFocus(focus, it == shown_.end() ? nullptr : it->second.widget, deviceScroll_);
    }
  }

  if (all.empty()) {
    if (sweptEmpty_ && summary_ != kNoneFoundYet) {
      status_.setDiscoveryStatus(kNoneFoundYet);
      summary_ = kNoneFoundYet;
    }
    return;
  }
  const auto count = std::to_string(all.size());
  auto summary = matching == 0
                     ? "Loaded " + count + " device(s), 0 match current filters."
                     : "Loaded " + count + " device(s), showing " + std::to_string(matching) + ".";
  // Said again when the cards changed, as the operator's own status may stand since.
  if (!changed && summary == summary_) return;
  status_.setDiscoveryStatus(summary);
  summary_ = std::move(summary);
}

void DeviceList::showAge(ShownCard& card, int64_t nowMs) {
  const int64_t age = ageOf(nowMs, card.device.lastSeenAt);
  const bool quiet = nowMs - card.device.lastSeenAt >= kQuietAfterMs;
  if (age == card.ageShown && quiet == card.quiet) return;
  // Most cards are collapsed and heard: for them nothing changes from one refresh to the next.
  const bool wasQuiet = card.quiet;
  card.ageShown = age;
  card.quiet = quiet;
  if (card.expanded) {
    auto* details = card.widget->findChild<QLabel*>("deviceDetails");
    details->setText(qs(detailsText(card.device, age)));
    details->setEnabled(!quiet);
  }
  if (!quiet && !wasQuiet) return;
  auto* title = card.widget->findChild<QLabel*>("deviceTitle");
  title->setEnabled(!quiet);
  auto* silence = card.widget->findChild<QLabel*>("notHeard");
  auto* offline = card.widget->findChild<QLabel*>("offlineMark");
  if (!silence && quiet) {
    auto* header = rowOf(card.widget, title);
    offline = new QLabel("offline");
    offline->setObjectName("offlineMark");
    header->insertWidget(header->indexOf(title) + 1, offline);
    silence = new QLabel;
    silence->setObjectName("notHeard");
    header->insertWidget(header->indexOf(offline) + 1, silence);
  }
  if (!silence) return;
  silence->setText(qs("not heard for " + std::to_string(age) + " s"));
  silence->setVisible(quiet);
  offline->setVisible(quiet);
}

void DeviceList::showFacts(ShownCard& card, int64_t nowMs) {
  bool remake = false;
  if (card.backupsSeen != backupsRead_) {
    card.backupsSeen = backupsRead_;
    const BackupEntry* newest = backups_.newestFor(card.device);
    const int64_t at = newest ? newest->capturedAtMs : -1;
    remake = at != card.backupAtMs;
    card.backupAtMs = at;
  }
  const int64_t minutes = card.backupAtMs > 0 ? (nowMs - card.backupAtMs) / 60'000 : -1;
  remake = remake || minutes != card.backupMinutes;
  card.backupMinutes = minutes;
  if (remake) {
    const Device& d = card.device;
    std::string backup = "no backup yet";
    if (card.backupAtMs == 0) backup = "backup at an unknown time";
    if (card.backupAtMs > 0) backup = backupAgeText(nowMs - card.backupAtMs);
    card.facts->setText(qs("Firmware " + shown(fallback(d.fw, "-")) + "  ·  Room " +
                           shown(fallback(d.room, "-")) + "  ·  " + backup));
  }
  if (card.offersSeen != offersRead_) {
    card.offersSeen = offersRead_;
    const std::string offered = offers_.newerFor(card.device);
    if (!card.updateMark && offered.empty()) return;
    if (!card.updateMark) {
      // Made when first needed: most cards never show it.
      card.updateMark = new QLabel("update available");
      card.updateMark->setObjectName("updateMark");
      auto* title = card.widget->findChild<QLabel*>("deviceTitle");
      auto* header = rowOf(card.widget, title);
      header->insertWidget(header->indexOf(title) + 1, card.updateMark);
    }
    if (!offered.empty())
      card.updateMark->setToolTip(
          qs("The cloud offers " + shown(offered) + " for this controller"));
    if (card.updateMark->isHidden() != offered.empty())
      card.updateMark->setVisible(!offered.empty());
  }
}

std::string DeviceList::emptyListText() {
  if (!sweptEmpty_) {
    // Read only while the list is empty: the journal's record is then small.
    for (const auto& sweep : agent_.journal().snapshot().sweeps) {
      if (sweep.finished != 0) sweptEmpty_ = true;
    }
  }
  return sweptEmpty_ ? kNoneFoundYet : "Discovery runs automatically every few seconds.";
}

DeviceList::Anchor DeviceList::topCard() const {
  const int scrolled = deviceScroll_->verticalScrollBar()->value();
  if (scrolled <= 0) return {};
  for (int i = 1; i + 1 < deviceLayout_->count(); ++i) {
    QWidget* card = deviceLayout_->itemAt(i)->widget();
    if (card && !card->isHidden() && card->geometry().bottom() >= scrolled)
      return {card->property("deviceID").toString().toStdString(), card->y() - scrolled, scrolled};
  }
  return {{}, 0, scrolled};
}

void DeviceList::keepPlace(const Anchor& anchor) {
  if (anchor.scrolled <= 0) return;
  QScrollBar* bar = deviceScroll_->verticalScrollBar();
  const auto it = shown_.find(anchor.deviceID);
  if (it == shown_.end() || it->second.widget->isHidden()) {
    bar->setValue(anchor.scrolled);
    return;
  }
  // Laid out now, not when the event loop gets to it, to read where the card went: the list,
  // then the scroll area, which sizes the list to its new height.
  QEvent request(QEvent::LayoutRequest);
  QCoreApplication::sendEvent(deviceStack_, &request);
  QCoreApplication::sendEvent(deviceScroll_, &request);
  bar->setValue(it->second.widget->y() - anchor.offset);
}

void DeviceList::place(const std::vector<QWidget*>& order) {
  // The placeholder holds the first place, the stretch the last.
  int at = 1;
  for (QWidget* card : order) {
    QLayoutItem* item = deviceLayout_->itemAt(at);
    if (!item || item->widget() != card) {
      if (deviceLayout_->indexOf(card) >= 0) deviceLayout_->removeWidget(card);
      deviceLayout_->insertWidget(at, card);
    }
    ++at;
  }
}

void DeviceList::discard(QWidget* card) {
  deviceLayout_->removeWidget(card);
  card->hide();
  card->deleteLater();
}

void DeviceList::showPlaceholder(const QString& title, const QString& subtitle) {
  placeholder_->titleLabel()->setText(title);
  placeholder_->subtitleLabel()->setText(subtitle);
  placeholder_->show();
}

void DeviceList::updateRoomFilterOptions(const std::vector<Device>& all) {
  std::set<std::string> rooms;
  for (const auto& d : all) rooms.insert(roomKey(d));
  QStringList options{kAllRooms};
  for (const auto& r : rooms) options << qs(r);
  if (options != roomFilter_->options()) roomFilter_->setOptions(options);

  auto selection = trim(filter_.room);
  if (selection.empty() || (selection != kAllRooms && !rooms.count(selection))) {
    selection = kAllRooms;
  }
  filter_.room = selection;
  // This listing already follows the new selection: no second pass through its handler.
  const QSignalBlocker quiet(roomFilter_);
  roomFilter_->setSelected(qs(selection));
}

bool DeviceFilter::matches(const Device& d) const {
  if (!isBlank(room) && room != kAllRooms && roomKey(d) != room) {
    return false;
  }
  const auto trimmed = trim(term);
  if (trimmed.empty()) return true;
  const auto haystack = toLower(d.device + " " + d.room + " " + d.hostname + " " + d.ip + " " +
                                d.board + " " + d.fw + " " + d.chip + " " + d.chipModel);
  return contains(haystack, trimmed);
}

bool DeviceList::expanded(const std::string& deviceID) const {
  const auto it = expandedByID_.find(deviceID);
  return it != expandedByID_.end() && it->second;
}

void DeviceList::setExpanded(const std::string& deviceID, bool expanded) {
  expandedByID_[deviceID] = expanded;
}

std::vector<QWidget*> DeviceList::cards() const {
  std::vector<QWidget*> out;
  for (int i = 0; i < deviceLayout_->count(); ++i) {
    auto* w = deviceLayout_->itemAt(i)->widget();
    if (w && !w->isHidden()) out.push_back(w);
  }
  return out;
}

QWidget* DeviceList::buildDeviceCard(const Device& d, int64_t nowMs) {
  const bool expanded = this->expanded(d.id);

  auto* box = new QVBoxLayout;
  box->setContentsMargins(0, 0, 0, 0);

  auto* header = new QHBoxLayout;
  auto* tick = new QCheckBox;
  tick->setObjectName("selectDevice");
  tick->setToolTip("Select for Update Selected and Backup Selected");
  tick->setAccessibleName(qs("Select " + shown(displayLabel(d))));
  tick->setChecked(selected_.contains(d.id));
  QObject::connect(tick, &QCheckBox::toggled, card_,
                   [this, id = d.id](bool on) { setSelected(id, on); });
  header->addWidget(tick);
  auto* title = new ElidedLabel(qs(fallback(d.device, "unnamed") + "  (" + d.ip + ")"));
  title->setObjectName("deviceTitle");
  // The address stays readable however long the name.
  title->keepEnd(qs("  (" + d.ip + ")"), qs(d.ip));
  QFont titleFont = title->font();
  titleFont.setBold(true);
  titleFont.setPixelSize(16);
  title->setFont(titleFont);
  header->addWidget(title);
  if (isVirtualDevice(d)) {
    auto* mark = new QLabel("Virtual");
    mark->setObjectName("virtualMark");
    mark->setToolTip("A virtual controller: no prop is behind it");
    mark->setForegroundRole(QPalette::PlaceholderText);
    header->addWidget(mark);
  }
  header->addStretch(1);
  auto* openUI = makeButton("Open UI", IconName::Computer);
  openUI->setObjectName("openUI");
  auto* toggle = expanded ? makeButton("Collapse", IconName::DropDownArrow)
                          : makeButton("Expand", IconName::ExpandMenu);
  toggle->setObjectName("expandToggle");
  header->addWidget(openUI);
  header->addWidget(toggle);
  box->addLayout(header);

  // Filled by showFacts, which keeps them current without a rebuild.
  // Shortened rather than widening the list: the name's line sets its width.
  auto* facts = new ElidedLabel("");
  facts->setObjectName("deviceFacts");
  facts->setTextFormat(Qt::PlainText);
  facts->setForegroundRole(QPalette::PlaceholderText);
  box->addWidget(facts);

  QObject::connect(openUI, &QPushButton::clicked, card_, [this, id = d.id] { openDeviceUI(id); });
  QObject::connect(toggle, &QPushButton::clicked, card_, [this, id = d.id] {
    expandedByID_[id] = !expandedByID_[id];
    update();
  });

  if (expanded) {
    auto* details = new WrapLabel(qs(detailsText(d, ageOf(nowMs, d.lastSeenAt))));
    details->setObjectName("deviceDetails");
    box->addWidget(details);

    // Each button runs the command of its row in the table, named by identity.
    const auto line = [this, &d](ButtonPlace place) {
      auto* row = new QHBoxLayout;
      for (const auto* spec : buttonsAt(place)) {
        auto* b = makeCommandButton(*spec);
        QObject::connect(b, &QPushButton::clicked, card_, [this, command = spec->id, id = d.id] {
          if (const Device* now = listed(id)) run_(command, *now);
        });
        row->addWidget(b);
      }
      return row;
    };
    auto* actions = new QVBoxLayout;
    for (auto place :
         {ButtonPlace::CardFirstRow, ButtonPlace::CardSecondRow, ButtonPlace::CardThirdRow}) {
      actions->addLayout(line(place));
    }
    if (isSpecialBuild(d.fw)) {
      auto* outer = new QVBoxLayout;
      outer->addLayout(actions);
      outer->addLayout(line(ButtonPlace::CardSpecialBuild));
      box->addLayout(outer);
    } else {
      box->addLayout(actions);
    }
  }

  auto* card = new Card(box);
  card->setObjectName("deviceCard");
  card->setProperty("deviceID", qs(d.id));
  return card;
}

std::vector<Device> DeviceList::selectedDevices() const {
  std::vector<Device> out;
  for (auto& d : agent_.listDevices()) {
    if (selected_.contains(d.id)) out.push_back(std::move(d));
  }
  return out;
}

std::vector<Device> DeviceList::shownDevices() const {
  std::vector<Device> out;
  for (auto& d : agent_.listDevices()) {
    if (filter_.matches(d)) out.push_back(std::move(d));
  }
  return out;
}

void DeviceList::setSelected(const std::string& deviceID, bool selected) {
  const bool changed = selected ? selected_.insert(deviceID).second : selected_.erase(deviceID) > 0;
  if (changed) selectionEdited({deviceID});
}

void DeviceList::selectShown() {
  std::vector<std::string> ticked;
  for (const auto& d : shownDevices()) {
    if (selected_.insert(d.id).second) ticked.push_back(d.id);
  }
  if (!ticked.empty()) selectionEdited(ticked);
}

void DeviceList::clearSelection() {
  if (selected_.empty()) return;
  const std::vector<std::string> were(selected_.begin(), selected_.end());
  selected_.clear();
  selectionEdited(were);
}

void DeviceList::selectionEdited(const std::vector<std::string>& ids) {
  for (const auto& id : ids) showTick(id);
  if (selectionChanged_) selectionChanged_(selected_.size());
}

void DeviceList::showTick(const std::string& deviceID) {
  const auto it = shown_.find(deviceID);
  if (it == shown_.end()) return;
  auto* tick = it->second.widget->findChild<QCheckBox*>("selectDevice");
  const QSignalBlocker quiet(tick);
  tick->setChecked(selected_.contains(deviceID));
}

const Device* DeviceList::listed(const std::string& deviceID) const {
  const auto it = shown_.find(deviceID);
  return it == shown_.end() ? nullptr : &it->second.device;
}

void DeviceList::pruneSelection(const std::vector<Device>& all) {
  if (selected_.empty()) return;
  SelectedCards listed;
  for (const auto& d : all) {
    if (selected_.contains(d.id)) listed.insert(d.id);
  }
  if (listed.size() == selected_.size()) return;
  selected_ = std::move(listed);
  if (selectionChanged_) selectionChanged_(selected_.size());
}

void DeviceList::exportList() {
  const auto shown = shownDevices();
  if (shown.empty()) {
    status_.setStatus("No controllers shown to export.");
    return;
  }
  const auto chosen = options_.saveFile(
      card_->window(), "Export Controller List",
      "controllers-" + localFolderStamp(options_.wallNow()) + ".csv", "CSV files", ".csv");
  if (!chosen) {
    if (chosen.failure().kind != ErrorKind::Cancelled) status_.showError(chosen.failure());
    return;
  }
  if (auto written = writeFileAtomic(*chosen, deviceListCsv(shown), 0644); !written) {
    status_.showError(written);
    status_.setStatus("Export failed: " + written.error());
    return;
  }
  status_.setStatus("Exported " + std::to_string(shown.size()) + " controller(s) to " + *chosen +
                    ".");
}

void DeviceList::openDeviceUI(const std::string& deviceID) {
  const Device* listed = this->listed(deviceID);
  if (!listed) return;
  const Device& d = *listed;
  const QString text = qs("http://" + d.ip + "/");
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) {
    const auto why = url.isValid() ? QString("missing host in %1").arg(text) : url.errorString();
    status_.setStatus("Open UI failed: " + why.toStdString());
    return;
  }
  if (auto opened = options_.openURL(url); !opened)
    status_.setStatus("Open UI failed: " + opened.error());
}

}  // namespace halvo
