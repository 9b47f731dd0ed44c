#include "shell/demo.h"

#include <QTimer>
#include <QWidget>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>

#include "shell/ui.h"

namespace halvo {
namespace {

std::atomic<bool> gExpandRequested{false};

extern "C" void onDemoSignal(int) {
  gExpandRequested = true;
}

}  // namespace

void installDemoHooks(UI& ui) {
  const char* value = std::getenv("HALVO_DEMO_EXPAND");
  if (!value || !*value) return;
  char* end = nullptr;
  const long index = std::strtol(value, &end, 10);
  if (*end != '\0' || index < 0 || index > 10'000) return;
  std::signal(SIGUSR1, onDemoSignal);
  auto* poll = new QTimer(ui.win);
  QObject::connect(poll, &QTimer::timeout, ui.win, [&ui, index] {
    if (!gExpandRequested.exchange(false)) return;
    long shown = 0;
    for (const auto& d : ui.agent.listDevices()) {
      if (!ui.deviceMatchesFilters(d)) continue;
      if (shown++ != index) continue;
      ui.expandedByID[d.id] = true;
      ui.refreshDevices();
      return;
    }
  });
  poll->start(200);
}

}  // namespace halvo
