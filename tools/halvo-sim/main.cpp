// halvo-sim: a fleet of simulated Halvo prop controllers and the maker's web services.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_server.h"
#include "common/version.h"
#include "controller_server.h"
#include "fleet.h"
#include "release_catalog.h"
#include "request_record.h"
#include "udp_responder.h"

namespace {

using namespace halvo::sim;

constexpr const char* kUsage =
    R"(Usage: halvo-sim --fleet FILE [--record FILE|-]
       halvo-sim --fleet FILE --addresses
       halvo-sim --help | --version

Serves the fleet that FILE (JSON) describes until SIGTERM or SIGINT: one HTTP server per
controller on its own address, the maker's manifest, firmware and support endpoints, and
the UDP discovery answers on port 41000. Prints "halvo-sim: ready" on standard error once
every server listens. See tools/halvo-sim/README.md for the fleet file.

Options:
  --fleet FILE    the fleet file
  --record FILE   write one JSON line per received request to FILE ("-": standard output)
  --addresses     print every IPv4 address the fleet needs, one per line, and exit
  -h, --help      show this text and exit
  --version       print the version and exit
)";

struct Options {
  std::string fleet;
  std::optional<std::string> record;
  bool addresses = false;
};

[[noreturn]] void usageError(const std::string& message) {
  std::cerr << "halvo-sim: " << message << " (see halvo-sim --help)\n";
  std::exit(2);
}

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usageError(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg == "--version") {
      std::cout << "halvo-sim " << halvo::kVersion << "\n";
      std::exit(0);
    } else if (arg == "--fleet") {
      o.fleet = value();
    } else if (arg == "--record") {
      o.record = value();
    } else if (arg == "--addresses") {
      o.addresses = true;
    } else {
      usageError("unknown argument " + std::string(arg));
    }
  }
  if (o.fleet.empty()) usageError("--fleet FILE is required");
  return o;
}

[[noreturn]] void fatal(const std::string& message) {
  std::cerr << "halvo-sim: " << message << "\n";
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const Options opts = parseArgs(argc, argv);
  auto fleet = readFleetFile(opts.fleet);
  if (!fleet) {
    std::cerr << "halvo-sim: " << fleet.error() << "\n";
    return 2;
  }
  if (opts.addresses) {
    for (const auto& ip : fleetAddresses(*fleet)) std::cout << ip << "\n";
    return 0;
  }

  // Every thread inherits this mask, so the two signals reach only the sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<RequestRecord> record = std::make_unique<RequestRecord>();
  if (opts.record) {
    auto opened = RequestRecord::open(*opts.record);
    if (!opened) fatal(opened.error());
    record = std::move(*opened);
  }

  std::unique_ptr<ReleaseCatalog> catalog;
  std::unique_ptr<CloudServer> cloud;
  if (fleet->cloud.enabled) {
    catalog = std::make_unique<ReleaseCatalog>(fleet->cloud, cloudBaseUrl(fleet->cloud));
    cloud = std::make_unique<CloudServer>(fleet->cloud, *catalog, *record);
    if (auto st = cloud->start(); !st) fatal(st.error());
    std::cerr << "halvo-sim: cloud side on " << cloudBaseUrl(fleet->cloud) << " (manifest "
              << fleet->cloud.manifestPath << ", support " << fleet->cloud.supportPath << ")\n";
  }

  std::vector<std::unique_ptr<ControllerServer>> controllers;
  std::vector<const ControllerServer*> announcers;
  for (const auto& setup : fleet->controllers) {
    controllers.push_back(std::make_unique<ControllerServer>(setup, *record, catalog.get()));
    if (auto st = controllers.back()->start(); !st) fatal(st.error());
    announcers.push_back(controllers.back().get());
    std::cerr << "halvo-sim: controller \"" << setup.name << "\" on " << setup.ip << ":"
              << setup.port << " (fw " << setup.fw << ")\n";
  }

  std::unique_ptr<UdpResponder> udp;
  if (fleet->udp.enabled && !controllers.empty()) {
    udp = std::make_unique<UdpResponder>(announcers, fleet->udp, *record);
    if (auto st = udp->start(); !st) {
      std::cerr << "halvo-sim: " << st.error() << "; going on without UDP\n";
      udp.reset();
    } else {
      std::cerr << "halvo-sim: answering discovery queries on 0.0.0.0:41000\n";
    }
  }

  std::cerr << "halvo-sim: ready" << std::endl;

  int sig = 0;
  sigwait(&stopSignals, &sig);
  record->flush();
  std::cerr << "halvo-sim: stopped\n";
  // Handlers may sit in long pauses or reads; the kernel closes every socket at exit.
  std::_Exit(0);
}
