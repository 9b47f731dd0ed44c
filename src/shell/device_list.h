#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "discovery/agent.h"
#include "discovery/device.h"
#include "shell/ui_options.h"

class QScrollArea;
class QLineEdit;
class QVBoxLayout;
class QWidget;

namespace halvo {

class RadioGroup;
class StatusArea;

inline constexpr const char* kAllRooms = "All Rooms";

// Which devices the list shows: one room (or all) and a search term.
struct DeviceFilter {
  std::string room = kAllRooms;
  // Lower-case.
  std::string term;

  bool matches(const Device& device) const;
};

// Which cards are expanded, by device ID.
using ExpandedCards = std::map<std::string, bool>;

// What the list shows, as text: the same key means the same cards.
std::string devicesRenderKey(const DeviceFilter& filter, const ExpandedCards& expanded,
                             const std::vector<Device>& all, const std::vector<Device>& filtered);

// The commands of a device card's buttons.
struct CardActions {
  std::function<void(const Device&)> update;
  std::function<void(const Device&)> installLocalFirmware;
  std::function<void(const Device&)> pushConfig;
  std::function<void(const Device&)> backup;
  std::function<void(const Device&)> resetKeepNetwork;
  std::function<void(const Device&)> neuralyze;
  std::function<void(const Device&)> returnToStandard;
};

// The window's right card: the search, the room filter and a card per shown device. UI thread.
class DeviceList {
 public:
  DeviceList(Agent& agent, StatusArea& status, const UiOptions& options, CardActions actions);
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;

  // The card, for the window's layout.
  QWidget* widget() const { return card_; }

  // Asks for announcements and rebuilds the cards when what they show has changed.
  void refresh();
  // The next refresh rebuilds the cards even when nothing changed.
  void forgetRenderKey() { lastRenderKey_.clear(); }

  const DeviceFilter& filter() const { return filter_; }
  bool expanded(const std::string& deviceID) const;
  // Shown from the next refresh on.
  void setExpanded(const std::string& deviceID, bool expanded);
  // The device cards (or the placeholder card), in the order shown.
  std::vector<QWidget*> cards() const;

 private:
  QWidget* build();
  std::string renderKey(const std::vector<Device>& all,
                        const std::vector<const Device*>& filtered) const;
  void updateRoomFilterOptions(const std::vector<Device>& all);
  QWidget* buildDeviceCard(const Device& device, int64_t nowMs);
  void addPlaceholderCard(const QString& title, const QString& subtitle);
  // Replaces the list's container with an empty one; the old one goes once control returns
  // to the event loop.
  void renewDeviceStack();
  void openDeviceUI(const Device& device);

  Agent& agent_;
  StatusArea& status_;
  const UiOptions& options_;
  CardActions actions_;
  QWidget* card_ = nullptr;
  QLineEdit* searchEntry_ = nullptr;
  RadioGroup* roomFilter_ = nullptr;
  QScrollArea* deviceScroll_ = nullptr;
  QWidget* deviceStack_ = nullptr;
  QVBoxLayout* deviceLayout_ = nullptr;
  DeviceFilter filter_;
  ExpandedCards expandedByID_;
  std::string lastRenderKey_;
};

}  // namespace halvo
