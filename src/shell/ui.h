#pragma once

#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "discovery/agent.h"
#include "discovery/device.h"
#include "firmware/manifest.h"
#include "firmware/reboot_wait.h"

class QApplication;
class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QTimer;
class QVBoxLayout;
class QWidget;

namespace halvo {

class CommandRunner;
class RadioGroup;

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The native services of the desktop. Tests put their own in place of these.
using FolderChooser = std::function<Result<std::string>(QWidget* parent, const std::string& title)>;
using FileChooser = std::function<Result<std::string>(QWidget* parent, const std::string& title,
                                                      const std::string& filterDescription,
                                                      const std::vector<std::string>& extensions)>;
using UrlOpener = std::function<Status(const QUrl& url)>;
using FolderOpener = std::function<Status(const std::string& path)>;

Result<std::string> nativeFolderChooser(QWidget* parent, const std::string& title);
Result<std::string> nativeFileChooser(QWidget* parent, const std::string& title,
                                      const std::string& filterDescription,
                                      const std::vector<std::string>& extensions);
Status nativeUrlOpener(const QUrl& url);
Status nativeFolderOpener(const std::string& path);

struct UiOptions {
  WallClock wallNow = systemClock();
  MonotonicClock monoNow = [] { return std::chrono::steady_clock::now(); };
  FolderChooser chooseFolder = nativeFolderChooser;
  FileChooser chooseFile = nativeFileChooser;
  UrlOpener openURL = nativeUrlOpener;
  FolderOpener openFolder = nativeFolderOpener;
  // The clock and pause of the reboot wait after an update.
  WaitTiming rebootTiming = WaitTiming::real();
};

// A modal progress dialog's two operations; both may be called from any thread.
struct ModalProgress {
  std::function<void(const std::string& text, double fraction)> update;
  std::function<void()> close;
};

inline constexpr const char* kAllRooms = "All Rooms";
inline constexpr const char* kVersionDialogName = "cloudVersionDialog";
inline constexpr const char* kAppTitle = "Halvo Controller Manager";
inline constexpr const char* kAppId = "com.halvo.controllermanager";
inline constexpr int kWindowWidth = 1240;
inline constexpr int kWindowHeight = 800;
inline constexpr double kDividerOffset = 0.33;
inline constexpr std::chrono::seconds kStatusPin{20};
inline constexpr std::chrono::seconds kOperationPin{45};
inline constexpr std::chrono::milliseconds kListRefreshPeriod{3'000};

std::string helpPageURL();
std::string storePageURL();

double clamp01(double x);

// The window's record: widgets, shell state, and the operations every command reports through.
// Fields and widgets belong to the UI thread; the status and progress operations may be called
// from any thread and take effect there, in call order, before they return.
class UI {
 public:
  UI(Agent& agent, UiOptions options);
  ~UI();
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  Agent& agent;
  QApplication* app = nullptr;
  QWidget* win = nullptr;
  QLineEdit* adminEntry = nullptr;
  QLineEdit* override = nullptr;
  QCheckBox* includeSpecial = nullptr;
  QLabel* status = nullptr;
  QLabel* progressLabel = nullptr;
  QProgressBar* progressBar = nullptr;
  QWidget* progressBox = nullptr;
  QWidget* deviceStack = nullptr;
  QLineEdit* searchEntry = nullptr;
  RadioGroup* roomFilter = nullptr;
  QLineEdit* backupDirEntry = nullptr;
  std::string searchTerm;
  std::string selectedRoom = kAllRooms;
  std::map<std::string, bool> expandedByID;
  std::string backupRoot;
  std::chrono::steady_clock::time_point statusPinnedUntil{};
  bool operationActive = false;
  std::string lastRenderKey;
  bool majorModalActive = false;
  std::function<void(const std::string&, double)> majorModalUpdate;
  std::function<void()> majorModalClose;

  // Seams for tests.
  UiOptions options;
  // Starts and waits for the commands' worker threads.
  std::unique_ptr<CommandRunner> runner;

  // --- Start-up and window ---
  std::string currentAdminForDevice(const Device& device) const;
  std::string cloudManifestURL() const;

  // --- Device list ---
  void refreshDevices();
  std::string devicesRenderKey(const std::vector<Device>& all,
                               const std::vector<Device>& filtered) const;
  void updateRoomFilterOptions(const std::vector<Device>& all);
  bool deviceMatchesFilters(const Device& device) const;

  // --- Status line and progress ---
  void setStatus(const std::string& text);
  void setDiscoveryStatus(const std::string& text);
  void showError(const Status& error, QWidget* window = nullptr);
  void showError(const Error& error, QWidget* window = nullptr);
  ModalProgress showModalProgressFor(QWidget* window, const std::string& title,
                                     const std::string& text, bool determinate);
  ModalProgress showModalProgress(const std::string& title, const std::string& text,
                                  bool determinate);
  void startOperationProgress(const std::string& text);
  void setOperationProgress(const std::string& text, double fraction);
  void finishOperationProgress(const std::string& text, bool success);

  // --- Backup folder and links ---
  void persistAppConfig();
  void chooseBackupFolder();
  void openBackupFolder();
  void openExternalURL(const std::string& url);
  // The trimmed backup root, adopting (and saving) the default when it is blank.
  std::string ensureBackupRoot();

  // --- Commands of the cards and the control card ---
  void updateOne(const Device& device);
  void pushFileToOne(const Device& device);
  void pushConfigToOne(const Device& device);
  void backupOne(const Device& device);
  void resetKeepNetwork(const Device& device);
  void neuralyze(const Device& device);
  void returnToStandard(const Device& device);
  void updateAll();
  void backupAll();
  void showContactDialog();

  // --- Firmware commands' steps ---
  // Asks which version to install (fetching the first non-virtual device's manifest inside
  // the handler); onChosen runs at most once, on the UI thread.
  void promptCloudVersionSelection(const std::vector<Device>& devices, const std::string& label,
                                   const std::function<void(OtaVersionSelection)>& onChosen);
  // Starts the update task of one controller and returns.
  void updateOneWithSelection(const OtaVersionSelection& selection, const Device& device);
  // Asks for confirmation, then starts the update-all task.
  void updateAllWithSelection(const OtaVersionSelection& selection);

  // Runs fn on the UI thread and returns after it ran. A worker asks the operator by running a
  // modal dialog's exec() in fn; the answer comes back through what fn captures.
  void runOnUi(const std::function<void()>& fn) const;

 private:
  friend std::unique_ptr<UI> newUI(Agent& agent, UiOptions options);
  void buildWindow();
  std::string renderKey(const std::vector<Device>& all,
                        const std::vector<const Device*>& filtered) const;
  QWidget* buildControlCard();
  QWidget* buildDevicesCard();
  QWidget* buildDeviceCard(const Device& device, int64_t nowMs);
  void addPlaceholderCard(const QString& title, const QString& subtitle);
  // Replaces the list's container with an empty one; the old one goes once control returns
  // to the event loop.
  void renewDeviceStack();
  void openDeviceUI(const Device& device);
  void showBackupRoot(const std::string& root);

  QScrollArea* deviceScroll_ = nullptr;
  QVBoxLayout* deviceLayout_ = nullptr;
};

// Creates the application object when there is none, installs the theme and builds the
// main window (not shown).
std::unique_ptr<UI> newUI(Agent& agent, UiOptions options = {});

// The list refresh: refreshDevices every period on the UI thread, for the window's life.
QTimer* startListRefresh(UI& ui, std::chrono::milliseconds period = kListRefreshPeriod);

}  // namespace halvo
