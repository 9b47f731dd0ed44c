#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backup/newest_backups.h"
#include "common/commands.h"
#include "discovery/agent.h"
#include "discovery/device.h"
#include "firmware/update_check.h"
#include "shell/ui_options.h"

class QLabel;
class QObject;
class QScrollArea;
class QLineEdit;
class QVBoxLayout;
class QWidget;

namespace halvo {

class Card;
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

// Which cards are ticked, by device ID.
using SelectedCards = std::set<std::string>;

// Starts a card button's command, named by its identity, on the card's device.
using CardCommand = std::function<void(WindowCommand command, const Device& device)>;

// The window's right card: the search, the room filter and a card per shown device. UI thread.
class DeviceList {
 public:
  DeviceList(Agent& agent, StatusArea& status, const UiOptions& options, CardCommand run);
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;
  ~DeviceList();

  // Where the cards' backup ages are read from: the window's backup folder as it stands.
  void readBackupsFrom(std::function<std::string()> root) { backupRoot_ = std::move(root); }
  // Whether the cloud is being asked about updates now.
  bool checkingUpdates() const { return checking_; }

  // The card, for the window's layout.
  QWidget* widget() const { return card_; }

  // The timer's refresh: asks for announcements, then shows what changed since the last look.
  void refresh();

  const DeviceFilter& filter() const { return filter_; }
  bool expanded(const std::string& deviceID) const;
  // Shown from the next refresh on.
  void setExpanded(const std::string& deviceID, bool expanded);
  // The device cards (or the placeholder card), in the order shown.
  std::vector<QWidget*> cards() const;

  // The ticked controllers, kept by device ID across refreshes; one that leaves the list
  // leaves the selection.
  const SelectedCards& selection() const { return selected_; }
  // The ticked controllers as listed now, in the list's order.
  std::vector<Device> selectedDevices() const;
  void setSelected(const std::string& deviceID, bool selected);
  // Ticks every card the search and room filter show.
  void selectShown();
  void clearSelection();
  // Called with the selection's size whenever it changes.
  void onSelectionChanged(std::function<void(std::size_t count)> changed) {
    selectionChanged_ = std::move(changed);
  }
  // The controllers the search and room filter show, in the list's order.
  std::vector<Device> shownDevices() const;
  // "Export List…": the shown controllers as CSV, to a file the operator chooses.
  void exportList();

 private:
  // A device's card and what it was built from.
  struct ShownCard {
    QWidget* widget = nullptr;
    Device device;  // the latest listing; the commands get this one
    bool expanded = false;
    int64_t ageShown = -1;  // seconds since the last hearing, as the card says them
    bool quiet = false;     // shown as not heard for a while
    QLabel* facts = nullptr;
    QLabel* updateMark = nullptr;
    // What the facts were made from, so that a refresh remakes them only when that moved.
    uint64_t backupsSeen = 0;    // the backups' reading
    int64_t backupAtMs = -1;     // the newest backup's time; -1 none, 0 unknown
    int64_t backupMinutes = -2;  // -1 for no age; -2 before the first showing
    uint64_t offersSeen = 0;
  };

  // The card at the top of the scrolled list and where it was: cards added or removed above
  // it leave the operator's place as it was.
  struct Anchor {
    std::string deviceID;
    int offset = 0;  // the card's top against the view's
    int scrolled = 0;
  };

  QWidget* build();
  // The operator's refresh: what changed is shown, and no discovery query goes out.
  void update();
  // Brings the cards in line with the listing: builds the added and changed ones, drops the
  // removed ones, shows and hides the rest by the filter, and orders them as listed.
  void reconcile(const std::vector<Device>& all);
  // Drops IDs no longer listed; tells the observer when the selection changed.
  void pruneSelection(const std::vector<Device>& all);
  void selectionEdited(const std::vector<std::string>& ids);
  void showTick(const std::string& deviceID);
  void updateRoomFilterOptions(const std::vector<Device>& all);
  QWidget* buildDeviceCard(const Device& device, int64_t nowMs);
  // The card's live age: the expanded details' last hearing, and the quiet mark.
  void showAge(ShownCard& card, int64_t nowMs);
  // The collapsed card's facts: firmware, room, the last backup's age, an update offered.
  void showFacts(ShownCard& card, int64_t nowMs);
  // Asks the cloud on a worker about the controllers due for a check, if none is under way.
  void checkUpdates(const std::vector<Device>& all, int64_t nowMs);
  // Takes a card out of the list; it is deleted once control returns to the event loop, as
  // its clicked button may still be on the stack.
  void discard(QWidget* card);
  // Puts the cards into the list in this order, moving only those out of place.
  void place(const std::vector<QWidget*>& order);
  Anchor topCard() const;
  void keepPlace(const Anchor& anchor);
  void showPlaceholder(const QString& title, const QString& subtitle);
  // What the empty list says: once a sweep has ended, that nothing was found.
  std::string emptyListText();
  void openDeviceUI(const std::string& deviceID);
  const Device* listed(const std::string& deviceID) const;

  Agent& agent_;
  StatusArea& status_;
  const UiOptions& options_;
  CardCommand run_;
  QWidget* card_ = nullptr;
  QLineEdit* searchEntry_ = nullptr;
  RadioGroup* roomFilter_ = nullptr;
  QScrollArea* deviceScroll_ = nullptr;
  QWidget* deviceStack_ = nullptr;
  QVBoxLayout* deviceLayout_ = nullptr;
  DeviceFilter filter_;
  ExpandedCards expandedByID_;
  SelectedCards selected_;
  std::function<void(std::size_t)> selectionChanged_;
  std::unordered_map<std::string, ShownCard> shown_;  // by device ID
  Card* placeholder_ = nullptr;
  bool listedOnce_ = false;
  std::string summary_;      // the last discovery status said
  bool sweptEmpty_ = false;  // a sweep has ended, seen while the list was empty
  std::function<std::string()> backupRoot_;
  NewestBackups backups_;
  uint64_t backupsRead_ = 1;
  UpdateOffers offers_;
  uint64_t offersRead_ = 1;
  // The worker's answers arrive here; gone with the list, and the answers still queued too.
  std::unique_ptr<QObject> inbox_;
  bool checking_ = false;
  std::jthread checker_;  // joined before the inbox goes
};

}  // namespace halvo
