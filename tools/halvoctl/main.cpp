// halvoctl: the manager's core seen from a terminal.
#include <csignal>
#include <iostream>
#include <string>

#include "client/http_client.h"
#include "command.h"
#include "common/version.h"

namespace halvoctl {
namespace {

const std::vector<Command> kCommands = {
    {"discover", "discover [--csv] [--seconds N] [--address A]...",
     R"(Finds Halvo prop controllers on this computer's networks, the way the manager does:
listens for UDP announcements on port 41000, sends one discovery query, and sweeps the
private IPv4 subnets of the up interfaces over HTTP once. After N seconds (default 5)
and the end of the sweep, prints every controller found as one JSON object per line,
in the manager's list order.

Controllers on networks that broadcasts and the sweep do not reach (a separate props
network behind a router) are found at added addresses: the manager's ("extra_addresses"
in its settings file, set with its "Add Controller by Address..." window) and those of
--address. The sweep asks each of them as it asks its own subnets, and sends each a
discovery query of its own. Only private IPv4 addresses (10/8, 172.16/12, 192.168/16) are
taken, and ranges of at most /22; a range's network and broadcast addresses are left out
(except for /31 and /32). Every command that discovers takes --address.

With --csv it prints the manager's device list export instead: the header line
name,room,ip,id,chip,hostname,board,firmware,last_seen and one CSV record per controller,
in the same order (fields quoted as RFC 4180 has it; a field that a spreadsheet would take
for a formula starts with an apostrophe).

Options:
  --csv         print CSV instead of JSON lines
  --seconds N   how long to listen, a whole number from 1 to 3600 (default 5)
  --address A   also look at A, a private IPv4 address or CIDR range (at most /22);
                may be given more than once (see `discover`)
)",
     &runDiscover},
    {"doctor", "doctor [--seconds N] [--address A]...",
     R"(Runs discovery for N seconds (default 8) as the manager does: listens on UDP port
41000, sends a discovery query every 3 seconds, and sweeps the private IPv4 subnets of the
up interfaces over HTTP once. Then prints a plain report of what it did and saw, the same
as the manager's "Network Check" window copies:
  - the interfaces, each with its address, prefix and broadcast address, and whether it
    was swept and broadcast on (and why not);
  - whether UDP port 41000 was bound (the system's reason when not);
  - the sweeps: addresses probed, answered, accepted, not a controller, silent;
  - the controllers found, each with how it was found (announcement, query answer,
    sweep, added address) and when it was last heard from;
  - the answers that were rejected, and why;
  - hints, each only when its evidence was seen: controllers found only by the sweep
    (UDP is dropped: client isolation, a firewall), an interface swept where nothing
    answered, an address that answers HTTP but not as a controller, a controller whose
    announced address differs from its sender.

Exit status 0 when at least one controller was found, 1 otherwise.

Options:
  --seconds N   how long to run discovery, a whole number from 1 to 3600 (default 8)
  --address A   also look at A, a private IPv4 address or CIDR range (at most /22);
                may be given more than once (see `discover`)
)",
     &runDoctor},
    {"probe", "probe ADDRESS...",
     R"help(Asks each ADDRESS (a private IPv4 address, or a CIDR range of at most /22, as an
added address may be) as the sweep asks, GET /api/state?minimal=1 with the sweep's limits (48 at a
time, 350 ms each), and sends it a discovery query on UDP port 41000; then waits up to one
second for announcements. Does not discover or change anything.

Prints one line per address, in ascending order within a range:
  controller IP: LABEL (chip CHIP, fw FW); http STATUS; UDP
  not-a-controller IP: WHY; http STATUS; UDP    it answered, but not as a controller
  not-a-controller IP: HTTP status STATUS; UDP  it answered with a status outside 2xx
  udp-only IP: no HTTP answer: CAUSE; udp answered [as NAME]
  silent IP: no HTTP answer: CAUSE; UDP
where UDP is "udp answered", "no udp answer", or "udp not heard (port 41000 not bound
here)" when another program (a running manager) holds the port; the reason is then on
stderr.

Exit status: 0 when at least one address is a controller, 1 when none is, 2 for bad
arguments, including an address that is not private or a range wider than /22 (each
refused entry on its own stderr line; nothing is sent then).
)help",
     &runProbe},
    {"backup",
     "backup [--all | TARGET...] [--root DIR] [--report FILE] [--seconds N] [--address A]...",
     R"(Discovers controllers as `discover` does, then saves the configuration and the three
event logs of each TARGET, or of every controller found with --all, into a new
time-stamped folder under the backup root (action "manual-backup", or
"manual-backup-all" with --all). A TARGET selects every controller whose device ID or
IP address equals it, or whose name as listed (its IP address when it has no name)
equals it ignoring case.

Prints one line per controller, in the manager's list order:
  ok LABEL PATH          PATH is the absolute path of the saved config.json
  failed LABEL: ERROR
  skipped LABEL: mock controller   (never contacted)
  skipped LABEL: stopped              (never contacted: SIGINT or SIGTERM came first)
and "failed TARGET: not found" for a TARGET that matches nothing.

SIGINT or SIGTERM stops the command once the controller under way is done; the rest are
skipped and the exit status is 130. A stop during discovery ends every command at once with
nothing written (no lines, no report).

With --report FILE, once the command ends (also after a stop or a failure) it writes the
window's job report to FILE: CSV with the header
time,job,controller,room,ip,id,chip,board,outcome,detail,version_before,version_after,backup,seconds
and one record per controller it worked on, skipped ones included, in the manager's list
order; job is the command's name, outcome "done", "failed", "skipped" or "unverified". The
file is replaced whole (mode 0600); its folder is made when missing. A report that cannot be
written is an error on stderr and exit status 1 (130 after a stop); the lines on stdout are
printed all the same. After a stop that left nothing done, FILE is removed instead, so an old
report never reads as this run's. The other commands that change controllers take --report too;
after a stop they finish the request under way, and a stop during their safety backup sends
no change ("skipped LABEL: stopped").

The admin code comes only from the environment variable HALVO_ADMIN_CODE; a controller
that refuses it is asked once more without a code.

Options:
  --all           back up every controller found
  --root DIR      the backup root (default: the manager's backup folder from its settings
                  file, else ~/HalvoControllerManagerBackups; never saved)
  --report FILE   write the job report to FILE (see above)
  --seconds N     how long to discover, a whole number from 1 to 3600 (default 5)
  --address A     also look at A, a private IPv4 address or CIDR range (at most /22);
                  may be given more than once (see `discover`)
)",
     &runBackup},
    {"versions", "versions TARGET [--seconds N] [--address A]...",
     R"(Discovers controllers as `discover` does, then asks the cloud manifest which firmware
versions the first TARGET controller that is not virtual may install, and prints them one
label per line in the order the manager's version dialog lists them (the latest first,
marked "[latest]"; special builds marked "[special]"). Prints nothing when the manifest
offers no list; the default channel's firmware is then the only choice.

The manifest address is the manager's: HALVO_CLOUD_MANIFEST_URL, else the settings file,
else the built-in address.

Options:
  --seconds N   how long to discover, a whole number from 1 to 3600 (default 5)
  --address A   also look at A, a private IPv4 address or CIDR range (at most /22);
                may be given more than once (see `discover`)
)",
     &runVersions},
    {"update",
     "update [--all | TARGET...] [--version V [--special]] [--include-special] [--outdated-only] "
     "[--parallel N] [--root DIR] [--report FILE] [--seconds N] [--address A]...",
     R"(Discovers controllers as `discover` does, then updates each TARGET, or every controller
found with --all, one after another (N at once with --parallel N), from the cloud: a safety
backup (action "ota-update", or "ota-update-all" with --all), the channel for the chosen
version and the controller's board, download and SHA-256 check of both images, upload of
the filesystem and then the application image, and the wait for the restart with the
expected version (at most two minutes). TARGETs are chosen as in `backup`.

Without --version the default channel's latest firmware is installed, and controllers that
run a special build are left alone unless --include-special is given. With --version V
(and --special for the special build of V) that version is installed on every controller
for which the manifest lists it. With --outdated-only a controller that already runs the
version the update would bring (V, else the version the manifest declares for it) is left
alone before its safety backup, judged as the restart check judges versions.

Prints one line per controller as each one ends (in the manager's list order, unless
--parallel lets a later one end first):
  updated LABEL VERSION   VERSION is the firmware the controller runs after the restart,
                          then the note "installed without a checksum: the manifest gives
                          none" in brackets when it gave no SHA-256 to check an image with
  skipped LABEL: REASON   a special build, "already on VERSION" (--outdated-only), a mock
                          controller (never contacted), or "stopped" (never contacted:
                          SIGINT or SIGTERM came first)
  failed LABEL: ERROR
and "failed TARGET: not found" for a TARGET that matches nothing. --report FILE writes the
job report as `backup` does (job "update"), in the manager's list order.

SIGINT or SIGTERM stops the command once the controllers under way are done (never during
their uploads or their restart wait); the rest are skipped and the exit status is 130.

The admin code comes only from the environment variable HALVO_ADMIN_CODE. The manifest
address is the manager's: HALVO_CLOUD_MANIFEST_URL, else the settings file, else the
built-in address.

Options:
  --all               update every controller found
  --version V         install version V instead of the default channel's latest
  --special           with --version: the special build of V
  --include-special   let the default channel's latest replace special builds too
  --outdated-only     leave alone controllers already on the version the update brings
  --parallel N        update N controllers at once, a whole number from 1 to 8 (default 1)
  --root DIR          the backup root for the safety backups (as in `backup`)
  --report FILE       write the job report to FILE (as in `backup`)
  --seconds N         how long to discover, a whole number from 1 to 3600 (default 5)
  --address A         also look at A, a private IPv4 address or CIDR range (at most /22);
                      may be given more than once (see `discover`)
)",
     &runUpdate},
    {"install",
     "install TARGET FILE.zip [--root DIR] [--report FILE] [--seconds N] [--address A]... | "
     "install TARGET APP.bin FS.bin [--root DIR] [--report FILE] [--seconds N] [--address A]...",
     R"(Discovers controllers as `discover` does, then installs firmware from files on the one
controller the TARGET selects (chosen as in `backup`): a firmware bundle (a ZIP holding the
application and filesystem images and optionally a manifest.json with checksums), or an
application image and a filesystem image given one after the other. Takes a safety backup
(action "local-firmware-upload"), uploads the filesystem image and then the application
image, and waits for the restart (at most two minutes) with the bundle's declared version,
or for any answer after the restart when none is declared.

Prints one line:
  installed LABEL VERSION   VERSION is the firmware the controller runs after the restart
  failed LABEL: ERROR
and "failed TARGET: ERROR" when the files cannot be read (nothing is sent then), the
TARGET matches nothing, or it matches several controllers (name one by ID or IP).

The admin code comes only from the environment variable HALVO_ADMIN_CODE.

Options:
  --root DIR      the backup root for the safety backup (as in `backup`)
  --report FILE   write the job report to FILE (as in `backup`; one record at most)
  --seconds N     how long to discover, a whole number from 1 to 3600 (default 5)
  --address A     also look at A, a private IPv4 address or CIDR range (at most /22);
                  may be given more than once (see `discover`)
)",
     &runInstall},
    {"push", "push TARGET FILE.json [--root DIR] [--report FILE] [--seconds N] [--address A]...",
     R"(Discovers controllers as `discover` does, then pushes a configuration file to the one
controller the TARGET selects (chosen as in `backup`, but a TARGET that matches several
controllers is refused): a safety backup (action "config-push"), then the file's bytes
unchanged, and a restart when the file touches the "io" section. The file must hold one
JSON object; otherwise nothing is sent.

Prints one line:
  pushed LABEL
  failed LABEL: ERROR
and "failed TARGET: ERROR" when the file is unusable, the TARGET matches nothing, or it
matches several controllers.

The admin code comes only from the environment variable HALVO_ADMIN_CODE.

Options:
  --root DIR      the backup root for the safety backup (as in `backup`)
  --report FILE   write the job report to FILE (as in `backup`; one record at most)
  --seconds N     how long to discover, a whole number from 1 to 3600 (default 5)
  --address A     also look at A, a private IPv4 address or CIDR range (at most /22);
                  may be given more than once (see `discover`)
)",
     &runPush},
    {"reset",
     "reset TARGET (--keep-network | --factory) --confirm WORD [--root DIR] [--report FILE] "
     "[--seconds N] [--address A]...",
     R"(Discovers controllers as `discover` does, then resets the one controller the TARGET
selects (chosen as in `backup`, but a TARGET that matches several controllers is refused),
after a safety backup: --keep-network resets it while keeping its network settings
(action "reset-keep-network"), --factory wipes it completely ("neuralyze-full-reset").

WORD is the word the manager asks the operator to type, checked the same way (case, spaces,
"-" and "_" do not matter): KEEP_NET for --keep-network, NEURALYZE for --factory. A missing
or wrong word is a usage error (exit 2) and nothing is sent.

Prints one line:
  reset LABEL
  failed LABEL: ERROR
and "failed TARGET: ERROR" when the TARGET matches nothing or several controllers.

The admin code comes only from the environment variable HALVO_ADMIN_CODE.

Options:
  --keep-network   reset, keeping the network settings
  --factory        full factory reset
  --confirm WORD   KEEP_NET or NEURALYZE, as above
  --root DIR       the backup root for the safety backup (as in `backup`)
  --report FILE    write the job report to FILE (as in `backup`; one record at most)
  --seconds N      how long to discover, a whole number from 1 to 3600 (default 5)
  --address A      also look at A, a private IPv4 address or CIDR range (at most /22);
                   may be given more than once (see `discover`)
)",
     &runReset},
    {"standard", "standard TARGET [--root DIR] [--report FILE] [--seconds N] [--address A]...",
     R"(Discovers controllers as `discover` does, then returns the one controller the TARGET
selects (chosen as in `backup`, but a TARGET that matches several controllers is refused)
to the standard firmware of its default channel: a safety backup (action
"return-to-standard-firmware"), then the request that the controller update itself; a
controller without an update system of its own gets the default channel's firmware by the
host-managed cloud update instead. It does not wait for the restart.

Prints one line:
  requested LABEL   the controller took the request and updates itself
  installed LABEL   the host-managed update uploaded the standard firmware
  failed LABEL: ERROR
and "failed TARGET: ERROR" when the TARGET matches nothing or several controllers.

The admin code comes only from the environment variable HALVO_ADMIN_CODE. The manifest
address is the manager's, as for `update`.

Options:
  --root DIR      the backup root for the safety backup (as in `backup`)
  --report FILE   write the job report to FILE (as in `backup`; one record at most)
  --seconds N     how long to discover, a whole number from 1 to 3600 (default 5)
  --address A     also look at A, a private IPv4 address or CIDR range (at most /22);
                  may be given more than once (see `discover`)
)",
     &runStandard},
    {"support",
     "support --name NAME --email EMAIL (--message TEXT | --message-file FILE) "
     "[--attach TARGET]... [--seconds N] [--address A]...",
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

SIGINT or SIGTERM never loses the message: during discovery or the collection it goes to the
local queue with what was collected; a post under way is let end (8 s at most), and the
message is queued when it was not taken. The exit status is then 130.

The endpoint and its key come from HALVO_SUPPORT_ENDPOINT and HALVO_SUPPORT_API_KEY, else
from the build's settings; the build's key goes only to the build's endpoint. Exit status:
0 when the message was sent or queued, 1 when it was neither, 2 for bad arguments or an
invalid name, e-mail or message (each problem on its own line).

Options:
  --name NAME           the sender's name
  --email EMAIL         the sender's e-mail address
  --message TEXT        the message
  --message-file FILE   read the message from FILE instead
  --attach TARGET       attach diagnostics of TARGET; may be given more than once
  --seconds N           how long to discover, a whole number from 1 to 3600 (default 5)
  --address A           also look at A, a private IPv4 address or CIDR range (at most /22);
                        may be given more than once (see `discover`)
)help",
     &runSupport},
};  // namespace halvoctl

void printUsage(std::ostream& out) {
  out << "Usage:\n";
  for (const auto& c : commands()) out << "  halvoctl " << c.synopsis << '\n';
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
  if (args[0] == "--version") {
    std::cout << "halvoctl " << halvo::kVersion << '\n';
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
  const StopSignals stopSignals;
  return command->run(rest);
}
