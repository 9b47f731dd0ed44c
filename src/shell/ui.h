#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/app_config.h"
#include "discovery/agent.h"
#include "discovery/device.h"
#include "shell/backup_schedule.h"
#include "shell/command_host.h"
#include "shell/command_runner.h"
#include "shell/control_card.h"
#include "shell/device_list.h"
#include "shell/firmware_commands.h"
#include "shell/maintenance_commands.h"
#include "shell/status_area.h"
#include "shell/support_commands.h"
#include "shell/ui_options.h"

class QTimer;
class QWidget;

namespace halvo {

inline constexpr const char* kAppId = "com.halvo.controllermanager";
inline constexpr int kWindowWidth = 1240;
inline constexpr int kWindowHeight = 800;
inline constexpr double kDividerOffset = 0.33;
inline constexpr std::chrono::milliseconds kListRefreshPeriod{3'000};

// The main window: builds its parts (the control card, the device list, the status area and the
// command families) and wires them; the commands reach the window through it as their host.
// UI thread, apart from the host operations that say otherwise.
class UI : public CommandHost {
 public:
  UI(Agent& agent, UiOptions options);
  // Waits for the commands' workers, then closes the window.
  ~UI() override;
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  QWidget* window() const { return win_; }
  ControlCard& controlCard() { return *controlCard_; }
  DeviceList& deviceList() { return *deviceList_; }
  StatusArea& statusArea() { return *status_; }
  FirmwareCommands& firmware() { return firmware_; }
  MaintenanceCommands& maintenance() { return maintenance_; }
  SupportCommands& support() { return support_; }
  BackupSchedule& schedule() { return *schedule_; }

  // CommandHost. The options are read at each use, so tests may change them in place.
  Agent& agent() override { return agent_; }
  UiOptions& options() override { return options_; }
  CommandRunner& runner() override { return *runner_; }
  QWidget* dialogParent() override { return win_; }
  std::string adminCode() override;
  std::string backupRoot() override;
  std::string manifestURL() override;
  bool includeSpecial() override;
  void setVersionOverride(const std::string& version) override;
  void setStatus(const std::string& text) override;
  void showError(const Status& error, QWidget* window = nullptr) override;
  void showError(const Error& error, QWidget* window = nullptr) override;
  void showFailure(const std::string& sentence, const Error& details,
                   QWidget* window = nullptr) override;
  ModalProgress showModalProgressFor(QWidget* window, const std::string& title,
                                     const std::string& text, bool determinate,
                                     const StopFn& onStop = {}, QWidget* body = nullptr) override;
  void startOperationProgress(const std::string& text, const StopFn& onStop = {},
                              QWidget* body = nullptr) override;
  void setOperationProgress(const std::string& text, double fraction) override;
  void finishOperationProgress(const std::string& text, bool success,
                               bool announce = true) override;
  void showSupportWaiting(std::size_t waiting) override;
  void runOnUi(const std::function<void()>& fn) override;

 private:
  void buildWindow(const AppConfig& settings, const std::string& backupRoot);
  // A command button's click: card is the device of a card's button, null for the control
  // card's.
  void runCommand(WindowCommand id, const Device* card);

  Agent& agent_;
  UiOptions options_;
  QWidget* win_ = nullptr;
  std::unique_ptr<StatusArea> status_;
  // Starts and waits for the commands' worker threads.
  std::unique_ptr<CommandRunner> runner_;
  FirmwareCommands firmware_{*this};
  MaintenanceCommands maintenance_{*this};
  SupportCommands support_{*this};
  std::unique_ptr<ControlCard> controlCard_;
  std::unique_ptr<DeviceList> deviceList_;
  std::unique_ptr<BackupSchedule> schedule_;
};

// Creates the application object when there is none, installs the theme and builds the
// main window (not shown).
std::unique_ptr<UI> newUI(Agent& agent, UiOptions options = {});

// The list refresh: the device list's refresh every period on the UI thread, for the window's
// life.
QTimer* startListRefresh(UI& ui, std::chrono::milliseconds period = kListRefreshPeriod);

}  // namespace halvo
