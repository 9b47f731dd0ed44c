#include "shell/demo.h"

#include <QSize>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

#include "shell/ui.h"

namespace halvo {
namespace {

std::atomic<bool> gExpandRequested{false};

extern "C" void onDemoSignal(int) {
  gExpandRequested = true;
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

}  // namespace

void installDemoHooks(UI& ui) {
  if (const auto size = parseSize(std::getenv("HALVO_DEMO_SIZE"))) ui.window()->resize(*size);
  const char* value = std::getenv("HALVO_DEMO_EXPAND");
  if (!value || !*value) return;
  char* end = nullptr;
  const long index = std::strtol(value, &end, 10);
  if (*end != '\0' || index < 0 || index > 10'000) return;
  std::signal(SIGUSR1, onDemoSignal);
  auto* poll = new QTimer(ui.window());
  QObject::connect(poll, &QTimer::timeout, ui.window(), [&ui, index] {
    if (!gExpandRequested.exchange(false)) return;
    long shown = 0;
    for (const auto& d : ui.agent().listDevices()) {
      if (!ui.deviceList().filter().matches(d)) continue;
      if (shown++ != index) continue;
      ui.deviceList().setExpanded(d.id, true);
      ui.deviceList().refresh();
      return;
    }
  });
  poll->start(200);
}

}  // namespace halvo
