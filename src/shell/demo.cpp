#include "shell/demo.h"

#include <QApplication>
#include <QLineEdit>
#include <QSize>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "shell/job_window.h"
#include "shell/ui.h"

namespace halvo {
namespace {

std::atomic<bool> gExpandRequested{false};
std::atomic<bool> gUpdateAllRequested{false};

extern "C" void onDemoSignal(int) {
  gExpandRequested = true;
}

extern "C" void onDemoUpdateSignal(int) {
  gUpdateAllRequested = true;
}

// "<width>x<height>" within what a screen can hold; nothing else.
std::optional<QSize> parseSize(const char* text) {
  if (!text) return std::nullopt;
  char* end = nullptr;
  const long width = std::strtol(text, &end, 10);
  if (end == text || *end != 'x') return std::nullopt;
  const char* rest = end + 1;
  const long height = std::strtol(rest, &end, 10);
  if (end == rest || *end != '\0') return std::nullopt;
  if (width < 100 || height < 100 || width > 10'000 || height > 10'000) return std::nullopt;
  return QSize(static_cast<int>(width), static_cast<int>(height));
}

// The card at this place among those shown, expanded.
void expandShown(UI& ui, long index) {
  long shown = 0;
  for (const auto& d : ui.agent().listDevices()) {
    if (!ui.deviceList().filter().matches(d)) continue;
    if (shown++ != index) continue;
    ui.deviceList().setExpanded(d.id, true);
    ui.deviceList().refresh();
    return;
  }
}

bool summaryShown() {
  for (auto* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->objectName() == kJobSummaryDialogName) return true;
  return false;
}

}  // namespace

void installDemoHooks(UI& ui) {
  if (const auto size = parseSize(std::getenv("HALVO_DEMO_SIZE"))) ui.window()->resize(*size);
  if (const char* code = std::getenv("HALVO_DEMO_ADMIN_CODE"); code && *code) {
    if (auto* entry = ui.window()->findChild<QLineEdit*>("adminCode")) entry->setText(code);
  }
  long expand = -1;
  if (const char* value = std::getenv("HALVO_DEMO_EXPAND"); value && *value) {
    char* end = nullptr;
    const long index = std::strtol(value, &end, 10);
    if (*end == '\0' && index >= 0 && index <= 10'000) expand = index;
  }
  const char* updateAll = std::getenv("HALVO_DEMO_UPDATE_ALL");
  const bool updates = updateAll && *updateAll;
  if (expand < 0 && !updates) return;
  if (expand >= 0) std::signal(SIGUSR1, onDemoSignal);
  if (updates) std::signal(SIGUSR2, onDemoUpdateSignal);
  auto* poll = new QTimer(ui.window());
  QObject::connect(poll, &QTimer::timeout, ui.window(), [&ui, expand, watching = false]() mutable {
    if (gExpandRequested.exchange(false) && expand >= 0) expandShown(ui, expand);
    if (gUpdateAllRequested.exchange(false)) {
      ui.firmware().startUpdateAll(OtaVersionSelection::latestDefault(), FleetChoices{true, 3});
      watching = true;
    }
    if (watching && summaryShown()) {
      watching = false;
      std::fprintf(stderr, "halvo-manager demo: job summary shown\n");
      std::fflush(stderr);
    }
  });
  poll->start(200);
}

}  // namespace halvo
