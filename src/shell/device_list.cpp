#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <set>

#include "common/text.h"
#include "common/values.h"
#include "shell/theme.h"
#include "shell/ui.h"
#include "shell/widgets.h"

namespace halvo {
namespace {

constexpr const char* kUnassigned = "(Unassigned)";

QString qs(const std::string& s) {
  return QString::fromStdString(s);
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

}  // namespace

void UI::refreshDevices() {
  agent.sendProbe();
  const auto all = agent.listDevices();
  updateRoomFilterOptions(all);
  // The shown devices by reference: an unchanged refresh copies no record twice.
  std::vector<const Device*> filtered;
  filtered.reserve(all.size());
  for (const auto& d : all) {
    if (deviceMatchesFilters(d)) filtered.push_back(&d);
  }
  auto key = renderKey(all, filtered);
  if (key == lastRenderKey) return;
  lastRenderKey = std::move(key);

  const ListFocus focus = focusIn(deviceStack);
  // Held by the list while the old cards go, so it cannot fall onto the admin code entry.
  if (focus.held) deviceScroll_->setFocus();
  renewDeviceStack();
  if (all.empty()) {
    addPlaceholderCard("No devices yet", "Discovery runs automatically every few seconds.");
  } else if (filtered.empty()) {
    addPlaceholderCard("No matching devices", "Adjust search text or room filter.");
  } else {
    const int64_t nowMs = options.wallNow();
    for (const auto* d : filtered) {
      deviceLayout_->addWidget(buildDeviceCard(*d, nowMs));
    }
  }
  deviceLayout_->addStretch(1);
  // Keep the operator's place in the list across the swap.
  const int scrolled = deviceScroll_->verticalScrollBar()->value();
  deviceScroll_->setWidget(deviceStack);
  deviceStack->setAutoFillBackground(false);  // setWidget turns it on; the card shows through
  deviceScroll_->verticalScrollBar()->setValue(scrolled);
  // The list is never narrower than its widest card, so no card is cut off on the right.
  deviceScroll_->setMinimumWidth(deviceStack->minimumSizeHint().width() +
                                 deviceScroll_->verticalScrollBar()->sizeHint().width());
  restoreFocus(focus, deviceLayout_, deviceScroll_);

  if (all.empty()) return;
  const auto count = std::to_string(all.size());
  if (filtered.empty()) {
    setDiscoveryStatus("Loaded " + count + " device(s), 0 match current filters.");
  } else {
    setDiscoveryStatus("Loaded " + count + " device(s), showing " +
                       std::to_string(filtered.size()) + ".");
  }
}

std::string UI::devicesRenderKey(const std::vector<Device>& all,
                                 const std::vector<Device>& filtered) const {
  std::vector<const Device*> shown;
  shown.reserve(filtered.size());
  for (const auto& d : filtered) shown.push_back(&d);
  return renderKey(all, shown);
}

std::string UI::renderKey(const std::vector<Device>& all,
                          const std::vector<const Device*>& filtered) const {
  std::string key;
  key.reserve(64 + all.size() * 96 + filtered.size() * 40);
  key += trim(selectedRoom);
  key += '|';
  key += trim(searchTerm);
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
    key += ';';
  }
  return key;
}

void UI::updateRoomFilterOptions(const std::vector<Device>& all) {
  std::set<std::string> rooms;
  for (const auto& d : all) rooms.insert(roomKey(d));
  QStringList options{kAllRooms};
  for (const auto& r : rooms) options << qs(r);
  if (options != roomFilter->options()) roomFilter->setOptions(options);

  auto selection = trim(selectedRoom);
  if (selection.empty() || (selection != kAllRooms && !rooms.count(selection))) {
    selection = kAllRooms;
  }
  selectedRoom = selection;
  // Fires the group's change handler (and so one more refresh) when the selection moves.
  roomFilter->setSelected(qs(selection));
}

bool UI::deviceMatchesFilters(const Device& d) const {
  if (!isBlank(selectedRoom) && selectedRoom != kAllRooms && roomKey(d) != selectedRoom) {
    return false;
  }
  const auto term = trim(searchTerm);
  if (term.empty()) return true;
  const auto haystack = toLower(d.device + " " + d.room + " " + d.hostname + " " + d.ip + " " +
                                d.board + " " + d.fw + " " + d.chip + " " + d.chipModel);
  return contains(haystack, term);
}

void UI::renewDeviceStack() {
  // Built apart and swapped in whole: adding hundreds of cards to a shown container costs a
  // layout pass per card. The old one is deleted later, as the clicked Expand button may
  // belong to it.
  if (deviceStack) {
    if (deviceScroll_->widget() == deviceStack) deviceScroll_->takeWidget();
    deviceStack->hide();
    deviceStack->deleteLater();
  }
  deviceStack = new QWidget;
  deviceStack->setObjectName("deviceStack");
  deviceLayout_ = new QVBoxLayout(deviceStack);
  deviceLayout_->setContentsMargins(0, 0, 0, 0);
}

void UI::addPlaceholderCard(const QString& title, const QString& subtitle) {
  auto* card = new Card(title, subtitle, new QLabel(""));
  card->setObjectName("placeholderCard");
  deviceLayout_->addWidget(card);
}

QWidget* UI::buildDeviceCard(const Device& d, int64_t nowMs) {
  const bool expanded = [&] {
    const auto it = expandedByID.find(d.id);
    return it != expandedByID.end() && it->second;
  }();

  auto* box = new QVBoxLayout;
  box->setContentsMargins(0, 0, 0, 0);

  auto* header = new QHBoxLayout;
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

  QObject::connect(openUI, &QPushButton::clicked, win, [this, d] { openDeviceUI(d); });
  QObject::connect(toggle, &QPushButton::clicked, win, [this, id = d.id] {
    expandedByID[id] = !expandedByID[id];
    refreshDevices();
  });

  if (expanded) {
    auto* details = new WrapLabel(
        qs("Room: " + fallback(d.room, "-") + "\nBoard: " + fallback(d.board, "-") +
           "\nFirmware: " + fallback(d.fw, "-") + "\nLast Seen: " + ageText(nowMs, d.lastSeenAt)));
    details->setObjectName("deviceDetails");
    box->addWidget(details);

    const auto command = [this, d](void (UI::*method)(const Device&)) {
      return [this, d, method] { (this->*method)(d); };
    };
    struct Action {
      const char* text;
      IconName icon;
      Emphasis emphasis;
      void (UI::*method)(const Device&);
    };
    const std::vector<std::vector<Action>> rows = {
        {{"Update", IconName::Download, Emphasis::Normal, &UI::updateOne},
         {"Install Local Firmware", IconName::Upload, Emphasis::Normal, &UI::pushFileToOne},
         {"Push Config JSON", IconName::CreateDocument, Emphasis::Normal, &UI::pushConfigToOne}},
        {{"Backup Config", IconName::SaveDocument, Emphasis::Normal, &UI::backupOne}},
        {{"Reset (Keep Network)", IconName::Refresh, Emphasis::Normal, &UI::resetKeepNetwork},
         {"Neuralyze (Full Reset)", IconName::Warning, Emphasis::Danger, &UI::neuralyze}},
    };
    auto* actions = new QVBoxLayout;
    for (const auto& row : rows) {
      auto* line = new QHBoxLayout;
      for (const auto& a : row) {
        auto* b = makeButton(a.text, a.icon, a.emphasis);
        b->setObjectName(a.text);
        QObject::connect(b, &QPushButton::clicked, win, command(a.method));
        line->addWidget(b);
      }
      actions->addLayout(line);
    }
    if (isSpecialBuild(d.fw)) {
      auto* outer = new QVBoxLayout;
      outer->addLayout(actions);
      auto* back = makeButton("Return to Standard Firmware", IconName::Confirm, Emphasis::High);
      back->setObjectName("Return to Standard Firmware");
      QObject::connect(back, &QPushButton::clicked, win, command(&UI::returnToStandard));
      outer->addWidget(back);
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

void UI::openDeviceUI(const Device& d) {
  const QString text = qs("http://" + d.ip + "/");
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) {
    const auto why = url.isValid() ? QString("missing host in %1").arg(text) : url.errorString();
    setStatus("Open UI failed: " + why.toStdString());
    return;
  }
  if (auto opened = options.openURL(url); !opened) setStatus("Open UI failed: " + opened.error());
}

}  // namespace halvo
