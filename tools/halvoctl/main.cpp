// halvoctl: the manager's core seen from a terminal.
#include <csignal>
#include <iostream>
#include <string>

#include "client/http_client.h"
#include "command.h"

namespace halvoctl {
namespace {

const std::vector<Command> kCommands = {
    {"discover", "discover [--seconds N]",
     R"(Finds Halvo prop controllers on this computer's networks, the way the manager does:
listens for UDP announcements on port 41000, sends one discovery query, and sweeps the
private IPv4 subnets of the up interfaces over HTTP once. After N seconds (default 5)
and the end of the sweep, prints every controller found as one JSON object per line,
in the manager's list order.

Options:
  --seconds N   how long to listen, a whole number from 1 to 3600 (default 5)
)",
     &runDiscover},
};

void printUsage(std::ostream& out) {
  out << "Usage:\n";
  for (const auto& c : commands()) out << "  halvoctl " << c.synopsis << '\n';
  out << "  halvoctl COMMAND --help\n\n"
      << "Results go to stdout, one line per controller; progress and errors to stderr.\n"
      << "Exit status: 0 when nothing failed, 1 when something did, 2 for bad arguments.\n";
}

void printHelp(const Command& c) {
  std::cout << "Usage: halvoctl " << c.synopsis << "\n\n" << c.help;
}

bool isHelp(std::string_view arg) {
  return arg == "-h" || arg == "--help";
}

}  // namespace

const std::vector<Command>& commands() {
  return kCommands;
}

}  // namespace halvoctl

int main(int argc, char** argv) {
  using namespace halvoctl;
  const Args args(argv + 1, argv + argc);
  if (args.empty()) return usageError("missing command");
  if (isHelp(args[0]) || args[0] == "help") {
    printUsage(std::cout);
    return kExitOk;
  }
  const Command* command = nullptr;
  for (const auto& c : commands()) {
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
  return command->run(rest);
}
