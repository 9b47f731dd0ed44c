// halvo-manager: finds, maintains and updates the Halvo prop controllers on the local network.
#include <QApplication>
#include <QWidget>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "client/http_client.h"
#include "discovery/agent.h"
#include "shell/demo.h"
#include "shell/ui.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  halvo::initHttpGlobals();

  // Neither is ever freed: the discovery threads use the agent until the process ends.
  auto* agent = new halvo::Agent();
  // A taken port is not reported: controllers are then found by the sweep alone.
  [[maybe_unused]] auto listening = agent->startDiscovery();
  agent->sendProbe();
  auto* ui = halvo::newUI(*agent).release();
  ui->deviceList().refresh();
  halvo::startListRefresh(*ui);
  halvo::installDemoHooks(*ui);

  ui->window()->show();
  const int code = QApplication::exec();
  // The discovery threads are abandoned, not joined; no destructor may run beside them.
  std::fflush(nullptr);
  std::_Exit(code);
}
