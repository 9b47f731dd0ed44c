// halvoctl: the manager's core seen from a terminal.
#include <csignal>
#include <iostream>
#include <string>

#include "client/http_client.h"
#include "command.h"
#include "common/version.h"

namespace halvoctl {
namespace {

// Each command's entry point; the table of commands gives the rest.
int (*entryPoint(halvo::CommandId id))(const Args&) {
  using halvo::CommandId;
  switch (id) {
    case CommandId::Discover:
      return &runDiscover;
    case CommandId::Doctor:
      return &runDoctor;
    case CommandId::Probe:
      return &runProbe;
    case CommandId::Backup:
      return &runBackup;
    case CommandId::Versions:
      return &runVersions;
    case CommandId::Update:
      return &runUpdate;
    case CommandId::Install:
      return &runInstall;
    case CommandId::Push:
      return &runPush;
    case CommandId::Reset:
      return &runReset;
    case CommandId::Standard:
      return &runStandard;
    case CommandId::Support:
      return &runSupport;
    case CommandId::History:
      return &runHistory;
    case CommandId::Diff:
      return &runDiff;
    case CommandId::Restore:
      return &runRestore;
    case CommandId::Prune:
      return &runPrune;
  }
  return nullptr;
}

void printUsage(std::ostream& out) {
  out << "Usage:\n";
  for (const auto& c : halvo::commandTable()) out << "  halvoctl " << c.synopsis << '\n';
  out << "  halvoctl COMMAND --help\n"
      << "  halvoctl --version\n\n"
      << "The command-line companion of the Halvo Controller Manager: the manager's commands\n"
      << "on the same core, for terminals and scripts.\n\n"
      << "Results go to stdout, one line per controller; progress and errors to stderr.\n"
      << "Exit status: 0 when nothing failed, 1 when something did, 2 for bad arguments,\n"
      << "130 when SIGINT or SIGTERM stopped the command (the same for every command);\n"
      << "probe: 1 when no address is a controller.\n\n"
      << "Options:\n"
      << "  -h, --help   show this text; after a COMMAND, explain that command\n"
      << "  --version    print the version and exit\n";
}

void printHelp(const halvo::CommandInfo& c) {
  std::cout << "Usage: halvoctl " << c.synopsis << "\n\n" << commandHelp(c);
}

bool isHelp(std::string_view arg) {
  return arg == "-h" || arg == "--help";
}

}  // namespace

}  // namespace halvoctl

int main(int argc, char** argv) {
  using namespace halvoctl;
  const Args args(argv + 1, argv + argc);
  if (args.empty()) return usageError("missing command");
  if (isHelp(args[0]) || args[0] == "help") {
    printUsage(std::cout);
    return kExitOk;
  }
  if (args[0] == "--version") {
    std::cout << "halvoctl " << halvo::kVersion << '\n';
    return kExitOk;
  }
  const halvo::CommandInfo* command = nullptr;
  for (const auto& c : halvo::commandTable()) {
    if (c.name == args[0]) command = &c;
  }
  if (command == nullptr) return usageError("unknown command '" + std::string(args[0]) + "'");
  const Args rest(args.begin() + 1, args.end());
  for (auto arg : rest) {
    if (isHelp(arg)) {
      printHelp(*command);
      return kExitOk;
    }
  }

  std::signal(SIGPIPE, SIG_IGN);
  halvo::initHttpGlobals();
  const StopSignals stopSignals;
  return entryPoint(command->id)(rest);
}
