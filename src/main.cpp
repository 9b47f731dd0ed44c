// halvo-manager: finds, maintains and updates the Halvo prop controllers on the local network.
#include <QApplication>
#include <QWidget>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "client/http_client.h"
#include "common/version.h"
#include "discovery/agent.h"
#include "shell/demo.h"
#include "shell/ui.h"

namespace {

constexpr const char* kUsage =
    R"(Usage: halvo-manager [--help | --version]

Opens the Halvo Controller Manager window, in which the operator of escape rooms finds,
maintains and updates the Halvo prop controllers on the local network. Discovery starts
with the window: it listens for UDP announcements on port 41000, sends a discovery query
every 3 seconds, and sweeps the private IPv4 subnets of the up interfaces over HTTP every
20 seconds. Backups, firmware updates, configuration pushes, resets and support messages
are started from the window; halvoctl(1) offers the same commands in a terminal.

The settings live in settings.json in
$XDG_CONFIG_HOME/HalvoControllerManager/ (default ~/.config/HalvoControllerManager/) on
Linux and in ~/Library/Application Support/HalvoControllerManager/ on macOS.

Environment:
  HALVO_CLOUD_MANIFEST_URL   the cloud manifest address for this run
  HALVO_SUPPORT_ENDPOINT     the support endpoint for this run
  HALVO_SUPPORT_API_KEY      the key sent to HALVO_SUPPORT_ENDPOINT

Options:
  -h, --help   show this text and exit
  --version    print the version and exit
)";

// Reads the command line; returns the exit status when the program should not go on.
// Nothing here may start discovery or open a window.
int handleArguments(int argc, char** argv) {
  if (argc < 2) return -1;
  const std::string_view arg = argv[1];
  if (argc == 2 && (arg == "-h" || arg == "--help")) {
    std::cout << kUsage;
    return 0;
  }
  if (argc == 2 && arg == "--version") {
    std::cout << "halvo-manager " << halvo::kVersion << '\n';
    return 0;
  }
  std::cerr << "halvo-manager: unknown argument '" << (argc == 2 ? arg : argv[2])
            << "' (see halvo-manager --help)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int code = handleArguments(argc, argv); code >= 0) return code;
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
