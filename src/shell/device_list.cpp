#include "shell/device_list.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <set>

#include "backup/backup.h"
#include "backup/job_report.h"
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

std::string ageText(int64_t nowMs, int64_t lastSeenAt) {
  const int64_t age = nowMs > lastSeenAt ? (nowMs - lastSeenAt) / 1000 : 0;
  return std::to_string(age) + "s ago";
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

// Gives the focus to the counterpart of the old focus in the new list: the same card's button,
// else that card's expand button, else the list itself.
void restoreFocus(const ListFocus& where, QLayout* cards, QWidget* list) {
  if (!where.held) return;
  for (int i = 0; i < cards->count() && !where.deviceID.isEmpty(); ++i) {
    QWidget* card = cards->itemAt(i)->widget();
    if (!card || card->property("deviceID").toString() != where.deviceID) continue;
    QWidget* target = where.role.isEmpty() ? nullptr : card->findChild<QWidget*>(where.role);
    if (!target) target = card->findChild<QWidget*>("expandToggle");
    if (target) {
      target->setFocus();
      return;
    }
  }
  list->setFocus();
}

std::string renderKey(const DeviceFilter& filter, const ExpandedCards& expandedByID,
                      const SelectedCards& selected, const std::vector<Device>& all,
                      const std::vector<const Device*>& filtered) {
  std::string key;
  key.reserve(64 + all.size() * 96 + filtered.size() * 40);
  key += trim(filter.room);
  key += '|';
  key += trim(filter.term);
  key += '|';
  for (const auto& d : all) {
    for (const auto* part : {&d.id, &d.ip, &d.device, &d.room, &d.board}) {
      key += *part;
      key += ':';
    }
    key += d.fw;
    key += ';';
  }
  key += '|';
  for (const auto* d : filtered) {
    key += d->id;
    key += ':';
    const auto it = expandedByID.find(d->id);
    key += (it != expandedByID.end() && it->second) ? '1' : '0';
    key += selected.contains(d->id) ? '+' : '-';
    key += ';';
  }
  return key;
}

}  // namespace

DeviceList::DeviceList(Agent& agent, StatusArea& status, const UiOptions& options, CardCommand run)
    : agent_(agent), status_(status), options_(options), run_(std::move(run)) {
  card_ = build();
}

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
  renewDeviceStack();
  deviceLayout_->addStretch(1);
  scroll->setWidget(deviceStack_);
  deviceStack_->setAutoFillBackground(false);
  border->addWidget(scroll, 1);

  QObject::connect(searchEntry_, &QLineEdit::textChanged, content, [this](const QString& text) {
    filter_.term = toLower(trim(text.toStdString()));
    refresh();
  });
  QObject::connect(clear, &QPushButton::clicked, content, [this] { searchEntry_->setText(""); });
  QObject::connect(selectShownButton, &QPushButton::clicked, content, [this] { selectShown(); });
  QObject::connect(exportButton, &QPushButton::clicked, content, [this] { exportList(); });
  QObject::connect(roomFilter_, &RadioGroup::changed, content, [this](const QString& option) {
    const auto chosen = option.toStdString();
    filter_.room = isBlank(chosen) ? std::string(kAllRooms) : chosen;
    refresh();
  });

  auto* card = new Card(
      "Discovered Controllers",
      "Cloud updates use host-managed download/upload (like the firmware UI) so progress and "
      "verification are visible.",
      content);
  card->setObjectName("devicesCard");
  return card;
}

void DeviceList::refresh() {
  agent_.sendProbe();
  const auto all = agent_.listDevices();
  pruneSelection(all);
  updateRoomFilterOptions(all);
  // The shown devices by reference: an unchanged refresh copies no record twice.
  std::vector<const Device*> filtered;
  filtered.reserve(all.size());
  for (const auto& d : all) {
    if (filter_.matches(d)) filtered.push_back(&d);
  }
  auto key = renderKey(all, filtered);
  if (key == lastRenderKey_) return;
  lastRenderKey_ = std::move(key);

  const ListFocus focus = focusIn(deviceStack_);
  // Held by the list while the old cards go, so it cannot fall onto the admin code entry.
  if (focus.held) deviceScroll_->setFocus();
  renewDeviceStack();
  if (all.empty()) {
    addPlaceholderCard("No devices yet", "Discovery runs automatically every few seconds.");
  } else if (filtered.empty()) {
    addPlaceholderCard("No matching devices", "Adjust search text or room filter.");
  } else {
    const int64_t nowMs = options_.wallNow();
    for (const auto* d : filtered) {
      deviceLayout_->addWidget(buildDeviceCard(*d, nowMs));
    }
  }
  deviceLayout_->addStretch(1);
  // Keep the operator's place in the list across the swap.
  const int scrolled = deviceScroll_->verticalScrollBar()->value();
  deviceScroll_->setWidget(deviceStack_);
  deviceStack_->setAutoFillBackground(false);  // setWidget turns it on; the card shows through
  deviceScroll_->verticalScrollBar()->setValue(scrolled);
  // The list is never narrower than its widest card, so no card is cut off on the right.
  deviceScroll_->setMinimumWidth(deviceStack_->minimumSizeHint().width() +
                                 deviceScroll_->verticalScrollBar()->sizeHint().width());
  restoreFocus(focus, deviceLayout_, deviceScroll_);

  if (all.empty()) return;
  const auto count = std::to_string(all.size());
  if (filtered.empty()) {
    status_.setDiscoveryStatus("Loaded " + count + " device(s), 0 match current filters.");
  } else {
    status_.setDiscoveryStatus("Loaded " + count + " device(s), showing " +
                               std::to_string(filtered.size()) + ".");
  }
}

std::string devicesRenderKey(const DeviceFilter& filter, const ExpandedCards& expanded,
                             const std::vector<Device>& all, const std::vector<Device>& filtered,
                             const SelectedCards& selected) {
  std::vector<const Device*> shown;
  shown.reserve(filtered.size());
  for (const auto& d : filtered) shown.push_back(&d);
  return renderKey(filter, expanded, selected, all, shown);
}

std::string DeviceList::renderKey(const std::vector<Device>& all,
                                  const std::vector<const Device*>& filtered) const {
  return halvo::renderKey(filter_, expandedByID_, selected_, all, filtered);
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
  // Fires the group's change handler (and so one more refresh) when the selection moves.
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
    if (auto* w = deviceLayout_->itemAt(i)->widget()) out.push_back(w);
  }
  return out;
}

void DeviceList::renewDeviceStack() {
  // Built apart and swapped in whole: adding hundreds of cards to a shown container costs a
  // layout pass per card. The old one is deleted later, as the clicked Expand button may
  // belong to it.
  if (deviceStack_) {
    if (deviceScroll_->widget() == deviceStack_) deviceScroll_->takeWidget();
    deviceStack_->hide();
    deviceStack_->deleteLater();
  }
  deviceStack_ = new QWidget;
  deviceStack_->setObjectName("deviceStack");
  deviceLayout_ = new QVBoxLayout(deviceStack_);
  deviceLayout_->setContentsMargins(0, 0, 0, 0);
}

void DeviceList::addPlaceholderCard(const QString& title, const QString& subtitle) {
  auto* card = new Card(title, subtitle, new QLabel(""));
  card->setObjectName("placeholderCard");
  deviceLayout_->addWidget(card);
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
  QFont titleFont = title->font();
  titleFont.setBold(true);
  titleFont.setPixelSize(16);
  title->setFont(titleFont);
  header->addWidget(title);
  header->addStretch(1);
  auto* openUI = makeButton("Open UI", IconName::Computer);
  openUI->setObjectName("openUI");
  auto* toggle = expanded ? makeButton("Collapse", IconName::DropDownArrow)
                          : makeButton("Expand", IconName::ExpandMenu);
  toggle->setObjectName("expandToggle");
  header->addWidget(openUI);
  header->addWidget(toggle);
  box->addLayout(header);

  QObject::connect(openUI, &QPushButton::clicked, card_, [this, d] { openDeviceUI(d); });
  QObject::connect(toggle, &QPushButton::clicked, card_, [this, id = d.id] {
    expandedByID_[id] = !expandedByID_[id];
    refresh();
  });

  if (expanded) {
    auto* details = new WrapLabel(qs("Room: " + shown(fallback(d.room, "-")) +
                                     "\nBoard: " + shown(fallback(d.board, "-")) +
                                     "\nFirmware: " + shown(fallback(d.fw, "-")) +
                                     "\nLast Seen: " + ageText(nowMs, d.lastSeenAt)));
    details->setObjectName("deviceDetails");
    box->addWidget(details);

    // Each button runs the command of its row in the table, named by identity.
    const auto line = [this, &d](ButtonPlace place) {
      auto* row = new QHBoxLayout;
      for (const auto* spec : buttonsAt(place)) {
        auto* b = makeCommandButton(*spec);
        QObject::connect(b, &QPushButton::clicked, card_,
                         [run = run_, id = spec->id, d] { run(id, d); });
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
  if (changed) selectionEdited();
}

void DeviceList::selectShown() {
  bool changed = false;
  for (const auto& d : shownDevices()) changed = selected_.insert(d.id).second || changed;
  if (changed) selectionEdited();
}

void DeviceList::clearSelection() {
  if (selected_.empty()) return;
  selected_.clear();
  selectionEdited();
}

void DeviceList::selectionEdited() {
  refresh();
  if (selectionChanged_) selectionChanged_(selected_.size());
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

void DeviceList::openDeviceUI(const Device& d) {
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
