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
    {"backup", "backup [--all | TARGET...] [--root DIR] [--seconds N]",
     R"(Discovers controllers as `discover` does, then saves the configuration and the three
event logs of each TARGET, or of every controller found with --all, into a new
time-stamped folder under the backup root (action "manual-backup", or
"manual-backup-all" with --all). A TARGET selects every controller whose device ID or
IP address equals it, or whose name as listed (its IP address when it has no name)
equals it ignoring case.

Prints one line per controller, in the manager's list order:
  ok LABEL PATH          PATH is the absolute path of the saved config.json
  failed LABEL: ERROR
  skipped LABEL: virtual controller   (never contacted)
and "failed TARGET: not found" for a TARGET that matches nothing.

The admin code comes only from the environment variable HALVO_ADMIN_CODE; a controller
that refuses it is asked once more without a code.

Options:
  --all         back up every controller found
  --root DIR    the backup root (default: the manager's backup folder from its settings
                file, else ~/HalvoControllerManagerBackups; never saved)
  --seconds N   how long to discover, a whole number from 1 to 3600 (default 5)
)",
     &runBackup},
    {"support",
     "support --name NAME --email EMAIL (--message TEXT | --message-file FILE) "
     "[--attach TARGET]... [--seconds N]",
     R"help(Sends a message to the maker's support inbox, as the manager's Contact Support window
does; when the inbox cannot be reached, it goes to the local queue file
support-messages.ndjson in the manager's settings folder. With --attach, discovers
controllers as `discover` does and attaches the configuration and event logs of each
TARGET (chosen as in `backup`), also saved under the backup folder's
support-attachments. The admin code comes only from HALVO_ADMIN_CODE.

Prints "sent (remote)" or "sent (local queue)", then one line
  attachment LABEL: ERROR
for each controller whose diagnostics could not all be fetched (the message is sent
anyway). A TARGET that matches nothing is reported on stderr.

The endpoint and its key come from HALVO_SUPPORT_ENDPOINT and HALVO_SUPPORT_API_KEY, else
from the build's settings. Exit status: 0 when the message was sent or queued, 1 when it
was neither, 2 for bad arguments or an invalid name, e-mail or message (each problem on
its own line).

Options:
  --name NAME           the sender's name
  --email EMAIL         the sender's e-mail address
  --message TEXT        the message
  --message-file FILE   read the message from FILE instead
  --attach TARGET       attach diagnostics of TARGET; may be given more than once
  --seconds N           how long to discover, a whole number from 1 to 3600 (default 5)
)help",
     &runSupport},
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
