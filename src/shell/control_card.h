#pragma once

#include <QString>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/commands.h"
#include "common/result.h"

#include "shell/ui_options.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace halvo {

class StatusArea;

// The application's name, at the top of the card and in the window's title.
inline constexpr const char* kAppTitle = "Halvo Controller Manager";

std::string helpPageURL();
std::string storePageURL();

// The window's left card: the admin code, the version override, the include-special choice,
// the backup folder with its buttons, the fleet commands' buttons, the links and the notes, and
// at its end the status area's widgets. Its widgets and state belong to the UI thread unless a
// function says otherwise.
class ControlCard {
 public:
  // What the card's buttons do: command starts the table's command of a button, named by its
  // identity; the other two are the list's and the window's own.
  struct Actions {
    std::function<void(WindowCommand command)> command;
    std::function<void()> clearSelection;
    std::function<void()> addByAddress;
  };

  // window: the parent of the choosers; options: the native services, read at each use;
  // backupRoot: the one the settings name, the default when blank.
  ControlCard(QWidget* window, StatusArea& status, const UiOptions& options,
              const std::string& backupRoot, Actions actions);
  ControlCard(const ControlCard&) = delete;
  ControlCard& operator=(const ControlCard&) = delete;

  // The card, for the window's layout.
  QWidget* widget() const { return card_; }

  // The typed admin code, trimmed.
  std::string adminCode() const;
  bool includeSpecial() const;
  std::string versionOverride() const;
  void setVersionOverride(const std::string& version);

  // The backup root as set, and showing another one (not saved).
  const std::string& backupRoot() const { return backupRoot_; }
  void setBackupRoot(const std::string& root);
  // The trimmed backup root, adopting (and saving) the default when it is blank.
  std::string ensureBackupRoot();
  // Saves the backup root in the settings file: the notes on the file, or why it was not saved.
  Result<std::vector<std::string>> saveSettings();

  // A row of another part under the fleet commands' buttons; the card owns it from then on.
  void addFleetRow(QWidget* row);

  // The selection's commands show while count > 0, with the count in their texts.
  void showSelection(std::size_t count);
  // "N support messages waiting" while any wait in the local queue.
  void showSupportWaiting(std::size_t waiting);

  // The buttons' own actions.
  void chooseBackupFolder();
  void openBackupFolder();
  void openExternalURL(const std::string& url);

 private:
  void build(Actions actions);
  void showBackupRoot(const std::string& root);

  QWidget* window_;
  StatusArea& status_;
  const UiOptions& options_;
  QWidget* card_ = nullptr;
  QLineEdit* adminEntry_ = nullptr;
  QLineEdit* override_ = nullptr;
  QCheckBox* includeSpecial_ = nullptr;
  QLineEdit* backupDirEntry_ = nullptr;
  QWidget* selectionBox_ = nullptr;
  QLabel* supportWaiting_ = nullptr;
  QVBoxLayout* fleetRows_ = nullptr;
  // The selection's command buttons and their labels, which showSelection counts.
  std::vector<std::pair<QPushButton*, QString>> selectionButtons_;
  std::string backupRoot_;
};

}  // namespace halvo
