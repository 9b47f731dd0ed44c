/*
 * Holds the command descriptions as constant arrays and finds rows in them, while compiling or at
 * run time. The small option, action and button arrays come first, and the rows of the table point
 * at them through spans. A caller starts from a CommandId or a WindowCommand; the lookup walks the
 * table and returns a reference into it, and the questions about where work runs go through the
 * button found that way. Checks at the end walk the same table during the build and stop it when a
 * row breaks a rule that the lookups count on.
 */
#pragma once

// The table of commands: one descriptor per command says its name, its backup action words,
// whether it takes a safety backup, its halvoctl usage, options and help, and the window's
// buttons that start it (label, place, and where the window runs the work, with the reason).
// halvoctl's help and argument parsing and the window's buttons are made from it; the window
// connects each button by its WindowCommand, never by its position.
// Plain data: the core, halvoctl and the window read it, so it holds no toolkit type.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

namespace halvo {

// Identifies a command apart from its place in the table, since commandInfo searches by id. The
// values must stay contiguous from 0: everyCommandOnce casts each number up to kLastCommand back
// to this type and wants one row for it, so a gap would fail the build.
enum class CommandId : std::uint8_t {
  Discover,
  Doctor,
  Probe,
  Backup,
  Versions,
  Update,
  Install,
  Push,
  Reset,
  Standard,
  Support,
  History,
  Diff,
  Restore,
  // Stays the last enumerator unless kLastCommand moves too. A command added after it without a
  // row would lie past the end of everyCommandOnce's loop, and commandInfo would answer with the
  // first row, Discover.
  Prune,
};
// The last CommandId, for the checks that every one has its row.
inline constexpr CommandId kLastCommand = CommandId::Prune;

// The window's command buttons, each its own identity.
enum class WindowCommand : std::uint8_t {
  Update,
  InstallLocalFirmware,
  PushConfig,
  BackupConfig,
  ResetKeepNetwork,
  FactoryReset,
  ReturnToStandard,
  UpdateAll,
  BackupAll,
  UpdateSelected,
  BackupSelected,
  NetworkCheck,
  ContactSupport,
  BackupHistory,
};
// Bounds the loop of everyButtonOnce, so it has to name the last enumerator: with 14 buttons the
// loop runs from 0 to 13. A button added after it is not counted until this constant moves.
inline constexpr WindowCommand kLastWindowCommand = WindowCommand::BackupHistory;

// Groups the buttons by where they appear, across commands; CommandButton::order then sorts them
// inside the group. The buttons of one command may be spread out: Backup Config is on the card,
// Backup All among the fleet commands and Backup Selected with the ticked controllers.
enum class ButtonPlace : std::uint8_t {
  // A device card's rows of commands, shown while the card is expanded.
  CardFirstRow,
  CardSecondRow,
  CardThirdRow,
  // Under the rows, only on the card of a controller that runs a special build.
  CardSpecialBuild,
  // The control card's fleet commands.
  ControlFleet,
  // Shown while controllers are ticked; the label gets the count: "Update Selected (2)".
  ControlSelection,
  // The control card's windows, below the selection's commands.
  ControlTools,
};

enum class ButtonIcon : std::uint8_t {
  Download,
  Upload,
  CreateDocument,
  SaveDocument,
  Refresh,
  Warning,
  Confirm,
  Computer,
  ComposeMail,
};

// Two buttons differ from Normal: Danger marks the full factory reset, which wipes the controller,
// and High marks the return to standard firmware.
enum class ButtonTone : std::uint8_t { Normal, Danger, High };

// Where the window runs a command's work; the window's handlers are held to it when they build.
enum class RunsIn : std::uint8_t {
  // On a worker while the handler waits with the main window's input held back: the handler
  // needs the outcome before it returns.
  Handler,
  // On a worker; the handler returns at once and the work reports through the status area.
  Worker,
  // The version list inside the handler (the version dialog needs it), the update on a worker.
  HandlerThenWorker,
  // On the UI thread: a window of its own that reads what the agent already holds.
  UiThread,
};

// A backup action word (it names the backup's folder and is stored in its metadata), and the
// form of the command that uses it: "" for the plain form, else the option that chooses it.
struct ActionWord {
  // Compared by exact text in actionWord and everyButtonOnce, so it must be spelled as the option
  // is, dashes included: "--all", not "all".
  std::string_view form;
  const char* word;
};

// One option of a halvoctl command. help's lines after the first are indented under it.
struct CommandOption {
  std::string_view name;   // "--root"
  std::string_view value;  // "DIR"; empty for a flag
  // Stands before help, so the positional rows below have to write false to reach their text. The
  // --address option may be repeated too, but it is not in these arrays: it comes with
  // discoverSeconds.
  bool repeated = false;   // may be given more than once
  std::string_view help;
};

// One button of the window, listed under the command it starts. The command is not a field here:
// commandOf finds it by looking for the row whose buttons hold the id, so an id may stand in one
// row only. The views point at string literals, so a copied button stays valid for the whole run.
struct CommandButton {
  WindowCommand id;
  std::string_view label;
  // Not derived from the label, so the two are edited apart. The control card's buttons and
  // "Backups…" have names such as "backupAll", while the other card buttons repeat their label.
  std::string_view objectName;
  ButtonPlace place;
  // Counts from 0 in each place: in CardFirstRow, Update has 0, Install Local Firmware 1 and Push
  // Config JSON 2, although they come from three commands. A new button needs a number that is
  // free in its place; the checks at the end compare ids and forms, not this.
  std::uint8_t order;  // within its place
  ButtonIcon icon;
  ButtonTone tone;
  // Must equal the form of one of the command's actions when it has any, or the build stops.
  // Backup Selected uses "--all" although it covers just the ticked controllers, so actionWord
  // gives it the same word as Backup All.
  std::string_view form;  // the command's form it runs, for its action word
  RunsIn runs;
  std::string_view why;
};

// One row of the table. The rows name their fields, and C++ wants such names in the order of this
// declaration, so moving a field here means moving it in the rows as well. Fields with a default
// may be left out: the probe row gives id, name, synopsis and about, and so has no options, action
// words or buttons and does not discover.
struct CommandInfo {
  CommandId id;
  std::string_view name;
  std::string_view synopsis;  // the usage line after "halvoctl "
  std::string_view about;     // the help before its options
  // A command that discovers takes --seconds (this default; 0 for one that does not discover)
  // and --address; discovering is what --seconds's help says it measures.
  int discoverSeconds = 0;
  std::string_view discovering = "discover";
  // The spans own nothing: each must point at an array that lives as long as the program, as the
  // named constants at namespace scope below do. A span over a temporary array would be left
  // dangling.
  std::span<const CommandOption> options = {};  // the command's own, before the shared ones
  // Empty for a command without a backup word, such as discover or versions; actionWord then
  // returns nullptr, and everyButtonOnce does not look at the forms of the command's buttons.
  std::span<const ActionWord> actions = {};
  // Set for update, install, push, reset, standard and restore, which change a controller. Each of
  // these rows has action words too, to name that backup, so set both together. The backup command
  // has words but leaves this false, because its backup is the work itself.
  bool safetyBackup = false;
  std::span<const CommandButton> buttons = {};
};

namespace command_table {

// The help of options that several commands share, written once.
inline constexpr CommandOption kRootForSafetyBackup{
    "--root", "DIR", false, "the backup root for the safety backup (as in `backup`)"};
// Used by commands that work on one controller, hence at most one record. The backup and update
// commands may work on many and have a --report row of their own.
inline constexpr CommandOption kReportOneRecord{
    "--report", "FILE", false, "write the job report to FILE (as in `backup`; one record at most)"};

inline constexpr CommandOption kDiscoverOptions[] = {
    {"--csv", "", false, "print CSV instead of JSON lines"},
};
// The button sits under doctor, whose help says that it prints the same report this window copies.
// The command has no action words, so everyButtonOnce accepts the empty form without a match.
inline constexpr CommandButton kDoctorButtons[] = {
    {WindowCommand::NetworkCheck, "Network Check", "networkCheck", ButtonPlace::ControlTools, 0,
     ButtonIcon::Computer, ButtonTone::Normal, "", RunsIn::UiThread,
     "its window reads the running discovery's record each second; nothing waits on the network"},
};

// Here --root says where the command's own result goes, not a safety backup, so the text of
// kRootForSafetyBackup would not fit. "See above" in --report refers to the row's about, which
// comes before the options in the help.
inline constexpr CommandOption kBackupOptions[] = {
    {"--all", "", false, "back up every controller found"},
    {"--root", "DIR", false,
     "the backup root (default: the manager's backup folder from its settings\n"
     "file, else ~/HalvoControllerManagerBackups; never saved)"},
    {"--report", "FILE", false, "write the job report to FILE (see above)"},
};
// The word tells later which form made a backup: named targets give "manual-backup", --all gives
// "manual-backup-all". Backups on disk keep the word they were made with, so renaming one here
// sets old backups apart from new ones.
inline constexpr ActionWord kBackupActions[] = {
    {"", "manual-backup"},
    {"--all", "manual-backup-all"},
};
// One command run in two ways: Backup Config hands its work to a worker and returns, while the
// other two stay in the handler, which ends with the summary window. So workInHandler is false for
// the first and true for the others. Backup All has order 1 because Update All takes 0 in the same
// place.
inline constexpr CommandButton kBackupButtons[] = {
    {WindowCommand::BackupConfig, "Backup Config", "Backup Config", ButtonPlace::CardSecondRow, 0,
     ButtonIcon::SaveDocument, ButtonTone::Normal, "", RunsIn::Worker,
     "one controller; the status line tells how it ended"},
    {WindowCommand::BackupAll, "Backup All", "backupAll", ButtonPlace::ControlFleet, 1,
     ButtonIcon::SaveDocument, ButtonTone::Normal, "--all", RunsIn::Handler,
     "the summary window ends the handler, and its Retry Failed runs there too"},
    {WindowCommand::BackupSelected, "Backup Selected", "backupSelected",
     ButtonPlace::ControlSelection, 1, ButtonIcon::SaveDocument, ButtonTone::Normal, "--all",
     RunsIn::Handler, "the summary window ends the handler, and its Retry Failed runs there too"},
};

// Here --root and --report are written out instead of using the shared constants, because an
// update may cover many controllers: the text speaks of backups in the plural and sets no limit of
// one record. The range of --parallel is help text that this array does not enforce, so it has to
// agree with the code that reads the number.
inline constexpr CommandOption kUpdateOptions[] = {
    {"--all", "", false, "update every controller found"},
    {"--version", "V", false, "install version V instead of the default channel's latest"},
    {"--special", "", false, "with --version: the special build of V"},
    {"--include-special", "", false, "let the default channel's latest replace special builds too"},
    {"--outdated-only", "", false,
     "leave alone controllers already on the version the update brings"},
    {"--parallel", "N", false,
     "update N controllers at once, a whole number from 1 to 8 (default 1)"},
    {"--root", "DIR", false, "the backup root for the safety backups (as in `backup`)"},
    {"--report", "FILE", false, "write the job report to FILE (as in `backup`)"},
};
// The word follows the form, not the number of controllers: --all gives "ota-update-all" even when
// a single one is found. Both words name the safety backup taken before the upload.
inline constexpr ActionWord kUpdateActions[] = {
    {"", "ota-update"},
    {"--all", "ota-update-all"},
};
// All three need the version list before the operator can choose, so the handler gets it first and
// the update then goes to a worker; workInHandler and workOnWorker are both true for them. Update
// Selected uses the "--all" form, so its action word is "ota-update-all".
inline constexpr CommandButton kUpdateButtons[] = {
    {WindowCommand::Update, "Update", "Update", ButtonPlace::CardFirstRow, 0, ButtonIcon::Download,
     ButtonTone::Normal, "", RunsIn::HandlerThenWorker,
     "the version dialog needs the manifest's list; the update reports through the status area"},
    {WindowCommand::UpdateAll, "Update All", "updateAll", ButtonPlace::ControlFleet, 0,
     ButtonIcon::Download, ButtonTone::Normal, "--all", RunsIn::HandlerThenWorker,
     "the version dialog needs the manifest's list; the updates and their Retry Failed report "
     "through the status area"},
    {WindowCommand::UpdateSelected, "Update Selected", "updateSelected",
     ButtonPlace::ControlSelection, 0, ButtonIcon::Download, ButtonTone::Normal, "--all",
     RunsIn::HandlerThenWorker,
     "the version dialog needs the manifest's list; the updates and their Retry Failed report "
     "through the status area"},
};

// Shared by install and standard, so an option added here turns up in both commands. The elements
// are copies of the two constants above, but the texts are not doubled, as a view copies just a
// pointer and a length.
inline constexpr CommandOption kSafetyBackupOptions[] = {kRootForSafetyBackup, kReportOneRecord};
inline constexpr ActionWord kInstallActions[] = {{"", "local-firmware-upload"}};
// The handler waits for the whole install, restart included, with the window's input held back.
// The cloud update differs: it lets go of the window once the version is chosen.
inline constexpr CommandButton kInstallButtons[] = {
    {WindowCommand::InstallLocalFirmware, "Install Local Firmware", "Install Local Firmware",
     ButtonPlace::CardFirstRow, 1, ButtonIcon::Upload, ButtonTone::Normal, "", RunsIn::Handler,
     "the operator waits for the install and the restart with the window held"},
};

inline constexpr CommandOption kPushOptions[] = {
    {"--dry-run", "", false, "print the differences from the live configuration; send nothing"},
    kRootForSafetyBackup,
    kReportOneRecord,
};
// The --dry-run option has no entry, because it takes no backup that would need a word:
// actionWord(CommandId::Push, "--dry-run") gives nullptr.
inline constexpr ActionWord kPushActions[] = {{"", "config-push"}};
inline constexpr CommandButton kPushButtons[] = {
    {WindowCommand::PushConfig, "Push Config JSON", "Push Config JSON", ButtonPlace::CardFirstRow,
     2, ButtonIcon::CreateDocument, ButtonTone::Normal, "", RunsIn::Worker,
     "one controller; its progress window and the status line tell how it ended"},
};

// The two forms --keep-network and --factory exclude each other, and each needs its own --confirm
// word: KEEP_NET for the first, NEURALYZE for the second. The array cannot express this; the row's
// synopsis and help do, so change them together.
inline constexpr CommandOption kResetOptions[] = {
    {"--keep-network", "", false, "reset, keeping the network settings"},
    {"--factory", "", false, "full factory reset"},
    {"--confirm", "WORD", false, "KEEP_NET or NEURALYZE, as above"},
    kRootForSafetyBackup,
    kReportOneRecord,
};
// There is no entry for the plain form, since a reset has to name its kind:
// actionWord(CommandId::Reset) gives nullptr, and callers have to pass "--keep-network" or
// "--factory".
inline constexpr ActionWord kResetActions[] = {
    {"--keep-network", "reset-keep-network"},
    {"--factory", "neuralyze-full-reset"},
};
// Both buttons belong to one command and differ in the form, which picks the action word. The
// operator confirms before the work goes to the worker, so the handler can return at once
// afterwards.
inline constexpr CommandButton kResetButtons[] = {
    {WindowCommand::ResetKeepNetwork, "Reset (Keep Network)", "Reset (Keep Network)",
     ButtonPlace::CardThirdRow, 0, ButtonIcon::Refresh, ButtonTone::Normal, "--keep-network",
     RunsIn::Worker, "asked and confirmed first; its progress window tells how it ended"},
    {WindowCommand::FactoryReset, "Neuralyze (Full Reset)", "Neuralyze (Full Reset)",
     ButtonPlace::CardThirdRow, 1, ButtonIcon::Warning, ButtonTone::Danger, "--factory",
     RunsIn::Worker, "asked and confirmed first; its progress window tells how it ended"},
};

// One word covers both ways to the standard firmware, the controller updating itself or the
// host-managed update, as the safety backup comes before either.
inline constexpr ActionWord kStandardActions[] = {{"", "return-to-standard-firmware"}};
// The only button in its place, hence order 0. The wait in the handler covers the request and not
// the restart, which this command does not wait for, unlike Install Local Firmware.
inline constexpr CommandButton kStandardButtons[] = {
    {WindowCommand::ReturnToStandard, "Return to Standard Firmware", "Return to Standard Firmware",
     ButtonPlace::CardSpecialBuild, 0, ButtonIcon::Confirm, ButtonTone::High, "", RunsIn::Handler,
     "the operator waits for the request with the window held"},
};

// Here --attach may be repeated, once for each controller whose diagnostics go along. That
// --message and --message-file are alternatives, and that --send-queued sends nothing new, is said
// in the row's synopsis and help and not in this array.
inline constexpr CommandOption kSupportOptions[] = {
    {"--name", "NAME", false, "the sender's name"},
    {"--email", "EMAIL", false, "the sender's e-mail address"},
    {"--message", "TEXT", false, "the message"},
    {"--message-file", "FILE", false, "read the message from FILE instead"},
    {"--attach", "TARGET", true, "attach diagnostics of TARGET; may be given more than once"},
    {"--send-queued", "", false, "send the messages waiting in the local queue, and only those"},
};
inline constexpr CommandButton kSupportButtons[] = {
    {WindowCommand::ContactSupport, "Contact Support", "contactSupport", ButtonPlace::ControlTools,
     1, ButtonIcon::ComposeMail, ButtonTone::Normal, "", RunsIn::Worker,
     "its window stays open while the message is sent"},
};

inline constexpr CommandOption kHistoryOptions[] = {
    {"--root", "DIR", false, "the backup root to read (as in `backup`)"},
};
// The --replacement option lifts one refusal, that of a backup from another chip; the safety
// backup before the push and the comparison after it are still part of the command.
inline constexpr CommandOption kRestoreOptions[] = {
    {"--dry-run", "", false, "print the differences from the live configuration; send nothing"},
    {"--replacement", "", false,
     "restore a backup of another controller onto TARGET, the controller that replaces it"},
    kRootForSafetyBackup,
    kReportOneRecord,
};
// Names the safety backup taken before the restore, not the backup being restored, which keeps the
// word it was made with. The --replacement option is no form of its own, so both kinds of restore
// use this entry.
inline constexpr ActionWord kRestoreActions[] = {{"", "config-restore"}};
// UiThread covers opening the window; the restore starts later from there and runs on a worker. So
// workInHandler and workOnWorker are both false for this button. It stands in the restore row, so
// commandOf gives Restore for BackupHistory, and the history command has no button.
inline constexpr CommandButton kRestoreButtons[] = {
    {WindowCommand::BackupHistory, "Backups…", "backupHistory", ButtonPlace::CardSecondRow, 1,
     ButtonIcon::SaveDocument, ButtonTone::Normal, "", RunsIn::UiThread,
     "its window reads the backup folder; the live configuration and the restore's plan are read "
     "inside its handlers, and the restore runs on a worker"},
};
// Uses neither of the shared options, as prune contacts no controller and makes no backup. The
// upper limit of 100000 in the help is the value of kMaxBackupKeep in common/app_config.h, written
// by hand, so a change to one calls for a look at the other.
inline constexpr CommandOption kPruneOptions[] = {
    {"--keep", "N", false, "keep the N newest backups of each controller, N from 1 to 100000"},
    {"--root", "DIR", false, "the backup root to prune (as in `backup`)"},
    {"--dry-run", "", false, "print what would be removed; remove nothing"},
};

// Every command, in the order halvoctl's help lists them.
inline constexpr CommandInfo kCommands[] = {
    {.id = CommandId::Discover,
     .name = "discover",
     .synopsis = "discover [--csv] [--seconds N] [--address A]...",
     .about = R"(Finds Halvo prop controllers on this computer's networks, the way the manager does:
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
)",
     .discoverSeconds = 5,
     .discovering = "listen",
     .options = kDiscoverOptions},
    {.id = CommandId::Doctor,
     .name = "doctor",
     .synopsis = "doctor [--seconds N] [--address A]...",
     .about = R"(Runs discovery for N seconds (default 8) as the manager does: listens on UDP port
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
)",
     .discoverSeconds = 8,
     .discovering = "run discovery",
     .buttons = kDoctorButtons},
    {.id = CommandId::Probe,
     .name = "probe",
     .synopsis = "probe ADDRESS...",
     .about =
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
)help"},
    {.id = CommandId::Backup,
     .name = "backup",
     .synopsis =
         "backup [--all | TARGET...] [--root DIR] [--report FILE] [--seconds N] [--address A]...",
     .about =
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
window's job report to FILE: CSV whose first line is the header (one line in the file)
  time,job,controller,room,ip,id,chip,board,outcome,detail,
  version_before,version_after,backup,seconds
then one record per controller it worked on, skipped ones included, in the manager's list
order; job is the command's name, outcome "done", "failed", "skipped" or "unverified". The
file is replaced whole (mode 0600); its folder is made when missing. A report that cannot be
written is an error on stderr and exit status 1 (130 after a stop); the lines on stdout are
printed all the same. After a stop that left nothing done, FILE is removed instead, so an old
report never reads as this run's. The other commands that change controllers take --report too;
after a stop they finish the request under way, and a stop during their safety backup sends
no change ("skipped LABEL: stopped").

The admin code comes only from the environment variable HALVO_ADMIN_CODE; a controller
that refuses it is asked once more without a code.

On a schedule without the window: the package installs the systemd user units
halvo-backup.service and halvo-backup.timer, which run "halvoctl backup --all" every six
hours once the operator enables the timer (it is off until then). The service reads
HALVO_ADMIN_CODE from ~/.config/HalvoControllerManager/halvo-backup.env, a file of mode
0600 holding the line HALVO_ADMIN_CODE=CODE, and writes its report to
~/.local/state/halvo-backup/last-report.csv.
)",
     .discoverSeconds = 5,
     .options = kBackupOptions,
     .actions = kBackupActions,
     .buttons = kBackupButtons},
    {.id = CommandId::Versions,
     .name = "versions",
     .synopsis = "versions TARGET [--seconds N] [--address A]...",
     .about =
         R"(Discovers controllers as `discover` does, then asks the cloud manifest which firmware
versions the first TARGET controller that is not virtual may install, and prints them one
label per line in the order the manager's version dialog lists them (the latest first,
marked "[latest]"; special builds marked "[special]"). Prints nothing when the manifest
offers no list; the default channel's firmware is then the only choice.

The manifest address is the manager's: HALVO_CLOUD_MANIFEST_URL, else the settings file,
else the built-in address.
)",
     .discoverSeconds = 5},
    {.id = CommandId::Update,
     .name = "update",
     .synopsis = "update [--all | TARGET...] [--version V [--special]] [--include-special] "
                 "[--outdated-only] "
                 "[--parallel N] [--root DIR] [--report FILE] [--seconds N] [--address A]...",
     .about =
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
)",
     .discoverSeconds = 5,
     .options = kUpdateOptions,
     .actions = kUpdateActions,
     .safetyBackup = true,
     .buttons = kUpdateButtons},
    {.id = CommandId::Install,
     .name = "install",
     .synopsis =
         "install TARGET FILE.zip [--root DIR] [--report FILE] [--seconds N] [--address A]... | "
         "install TARGET APP.bin FS.bin [--root DIR] [--report FILE] [--seconds N] [--address "
         "A]...",
     .about =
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
)",
     .discoverSeconds = 5,
     .options = kSafetyBackupOptions,
     .actions = kInstallActions,
     .safetyBackup = true,
     .buttons = kInstallButtons},
    {.id = CommandId::Push,
     .name = "push",
     .synopsis = "push TARGET FILE.json [--dry-run] [--root DIR] [--report FILE] [--seconds N] "
                 "[--address A]...",
     .about =
         R"(Discovers controllers as `discover` does, then pushes a configuration file to the one
controller the TARGET selects (chosen as in `backup`, but a TARGET that matches several
controllers is refused): a safety backup (action "config-push"), then the file's bytes
unchanged, and a restart when the file touches the "io" section. The file must hold one
JSON object; otherwise nothing is sent. A snapshot (the wrapper /api/config_snapshot answers
with: "board", "chip", "config") is refused: restore the backup it came from instead. A file
that equals the live configuration is not sent.

With --dry-run nothing is sent and no backup is taken: it prints the differences between
the controller's live configuration and the file as `diff` does, then "removes section
NAME" for each top-level section the push would remove because the file lacks it, or "the
file changes nothing; nothing is sent".

Prints one line:
  pushed LABEL
  skipped LABEL: the file changes nothing
  failed LABEL: ERROR
and "failed TARGET: ERROR" when the file is unusable, the TARGET matches nothing, or it
matches several controllers.

The admin code comes only from the environment variable HALVO_ADMIN_CODE.
)",
     .discoverSeconds = 5,
     .options = kPushOptions,
     .actions = kPushActions,
     .safetyBackup = true,
     .buttons = kPushButtons},
    {.id = CommandId::Reset,
     .name = "reset",
     .synopsis =
         "reset TARGET (--keep-network | --factory) --confirm WORD [--root DIR] [--report FILE] "
         "[--seconds N] [--address A]...",
     .about = R"(Discovers controllers as `discover` does, then resets the one controller the TARGET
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
)",
     .discoverSeconds = 5,
     .options = kResetOptions,
     .actions = kResetActions,
     .safetyBackup = true,
     .buttons = kResetButtons},
    {.id = CommandId::Standard,
     .name = "standard",
     .synopsis = "standard TARGET [--root DIR] [--report FILE] [--seconds N] [--address A]...",
     .about =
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
)",
     .discoverSeconds = 5,
     .options = kSafetyBackupOptions,
     .actions = kStandardActions,
     .safetyBackup = true,
     .buttons = kStandardButtons},
    {.id = CommandId::Support,
     .name = "support",
     .synopsis = "support --name NAME --email EMAIL (--message TEXT | --message-file FILE) "
                 "[--attach TARGET]... [--seconds N] [--address A]...",
     .about =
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

Once the inbox has taken a message, the messages waiting in the queue are sent after it, as
the manager does at start-up. --send-queued sends only those, in the queue's order, and
prints for each
  sent (remote)
or
  kept: ERROR
A message leaves the queue only when the inbox took it; lines of the file that hold no
message stay as they are. The exit status is 1 when any message was kept.

The endpoint and its key come from HALVO_SUPPORT_ENDPOINT and HALVO_SUPPORT_API_KEY, else
from the build's settings; the build's key goes only to the build's endpoint. Exit status:
0 when the message was sent or queued, 1 when it was neither, 2 for bad arguments or an
invalid name, e-mail or message (each problem on its own line).
)help",
     .discoverSeconds = 5,
     .options = kSupportOptions,
     .buttons = kSupportButtons},
    {.id = CommandId::History,
     .name = "history",
     .synopsis = "history TARGET [--root DIR] [--seconds N] [--address A]...",
     .about =
         R"(Discovers controllers as `discover` does, then lists the backups of the one controller
the TARGET selects (chosen as in `backup`), newest first. Backups belong to a controller by
its chip, as metadata.json records it, not by their folder's name: a controller that was
renamed or moved to another address keeps one history.

Prints one line per backup:
  STAMP ACTION FIRMWARE PATH
STAMP the folder's local time (YYYYMMDD-HHMMSS), PATH the backup's folder, and " unchanged"
at the end when its configuration equals the one of the backup before it (compared as JSON
values: key order and spacing do not count). Each controller that has backups under the
root but was not found is named on stderr with its newest backup: the backups a
replacement can be restored from.
)",
     .discoverSeconds = 5,
     .options = kHistoryOptions},
    {.id = CommandId::Diff,
     .name = "diff",
     .synopsis = "diff A B [--seconds N] [--address A]...",
     .about =
         R"(Compares two configurations. A and B are each a backup folder, a backup's config.json,
a JSON file, or live:TARGET, the live configuration of the controller TARGET selects (then
controllers are discovered first, as `discover` does). A backup taken through
/api/config_snapshot is compared by its "config" member.

Prints one line per changed value (leaf), by its JSON pointer path:
  + /path: NEW          only in B
  - /path: OLD          only in A
  ~ /path: OLD -> NEW   changed
values as compact JSON. Exit status 0 when the two are equal, 1 when they differ, 2 for bad
arguments or an unreadable configuration, as diff(1) has it.
)",
     .discoverSeconds = 5},
    {.id = CommandId::Restore,
     .name = "restore",
     .synopsis = "restore TARGET BACKUP [--dry-run] [--replacement] [--root DIR] [--report FILE] "
                 "[--seconds N] [--address A]...",
     .about =
         R"(Discovers controllers as `discover` does, then restores BACKUP (a backup folder or its
config.json) onto the one controller the TARGET selects (chosen as in `backup`, but a
TARGET that matches several controllers is refused): a safety backup (action
"config-restore"), the push of the backup's configuration (for a backup taken through
/api/config_snapshot its "config" member, never the snapshot around it), a restart when
the "io" section changes, and the configuration read back and compared with what was sent.

A backup of another controller (another chip) is refused unless --replacement is given,
for the controller that replaces a broken one; the source controller is then named on
stderr, with a warning when it is still listed (two controllers would share a name and
network settings). With --dry-run it prints the differences from the live configuration
as `push --dry-run` does and sends nothing.

Prints one line:
  restored LABEL (verified)
  failed LABEL: ERROR     e.g. "restore of LABEL not verified: read back differs at /path"
and "failed TARGET: ERROR" when the backup is unusable, the TARGET matches nothing, or it
matches several controllers.

The admin code comes only from the environment variable HALVO_ADMIN_CODE.
)",
     .discoverSeconds = 5,
     .options = kRestoreOptions,
     .actions = kRestoreActions,
     .safetyBackup = true,
     .buttons = kRestoreButtons},
    {.id = CommandId::Prune,
     .name = "prune",
     .synopsis = "prune --keep N [--root DIR] [--dry-run]",
     .about =
         R"(Removes all but the N newest backups of each controller (by chip, as `history` groups
them) under the backup root; the newest backup of a controller is never removed. Only this
program's own backup folders, those that hold metadata.json, are removed: anything else
under the root stays. Does not discover or contact any controller.

Prints one line per backup folder:
  removed PATH     (with --dry-run: "would remove PATH", and nothing is removed)
then "kept N" with the number of backups kept.
)",
     .options = kPruneOptions},
};

}  // namespace command_table

// Every command, in the order halvoctl's help lists them.
constexpr std::span<const CommandInfo> commandTable() {
  // The span covers all 15 rows and stays valid for the whole run. Its order is a matter of
  // display, so find a command with commandInfo instead of using a CommandId as an index.
  return command_table::kCommands;
}

// Searches by id, so rows can be moved to change the help's order without touching callers. The
// result refers into the table and is not a copy.
constexpr const CommandInfo& commandInfo(CommandId id) {
  for (const auto& c : command_table::kCommands) {
    if (c.id == id) return c;
  }
  return command_table::kCommands[0];  // unreachable: every id has its row (checked below)
}

// The action word of a command's form ("" for the plain form); nullptr when it has none.
constexpr const char* actionWord(CommandId id, std::string_view form = "") {
  // For Backup with "--all" the loop passes over the first entry, whose form is "", and returns
  // "manual-backup-all". Discover has no entries, so the loop body does not run.
  for (const auto& a : commandInfo(id).actions) {
    if (a.form == form) return a.word;
  }
  // Both a command without action words and a form it does not know end here. A caller has to test
  // for nullptr before making a string or a view of the result.
  return nullptr;
}

// The command a window button starts, and the button itself.
constexpr const CommandInfo& commandOf(WindowCommand id) {
  // A button does not name its command, so the row is found through its buttons: BackupSelected is
  // the third button of backup, and that row is returned. Ids are unique over the whole table, so
  // the first match is the only one.
  for (const auto& c : command_table::kCommands) {
    for (const auto& b : c.buttons) {
      if (b.id == id) return c;
    }
  }
  return command_table::kCommands[0];
}
// Searches twice: commandOf finds the row, then the loop finds the button in it. The row was
// chosen because it holds the id, so the loop meets it again. The reference points into the table
// and stays valid for the whole run.
constexpr const CommandButton& windowButton(WindowCommand id) {
  for (const auto& b : commandOf(id).buttons) {
    if (b.id == id) return b;
  }
  return commandOf(id).buttons[0];
}

// Whether the window runs the command's work, or its first part, inside the button's handler.
constexpr bool workInHandler(WindowCommand id) {
  // UpdateAll is HandlerThenWorker and gives true here and in workOnWorker; BackupAll is Handler
  // and gives true here alone; NetworkCheck is UiThread and gives false in both.
  const RunsIn runs = windowButton(id).runs;
  return runs == RunsIn::Handler || runs == RunsIn::HandlerThenWorker;
}
// Whether the window runs the command's work, or its second part, on a worker.
constexpr bool workOnWorker(WindowCommand id) {
  // Not the opposite of workInHandler, so neither may be used as the negation of the other.
  // Handler is left out although its work uses a worker too, because that handler waits for the
  // end.
  const RunsIn runs = windowButton(id).runs;
  return runs == RunsIn::Worker || runs == RunsIn::HandlerThenWorker;
}

namespace command_table {

// The lookups above fall back to a first row; these checks make sure none ever has to.
constexpr bool everyCommandOnce() {
  // Goes through the ids and not the rows, so that a missing row shows as a count of 0 and a
  // doubled one as 2. The cast is valid for each number because the enum has a fixed underlying
  // type.
  for (int id = 0; id <= static_cast<int>(kLastCommand); ++id) {
    int rows = 0;
    for (const auto& c : kCommands) rows += c.id == static_cast<CommandId>(id);
    if (rows != 1) return false;
  }
  // Catches what the loop cannot see, a row whose id lies past kLastCommand. Prune has the value
  // 14, so the table must have 15 rows.
  return std::size(kCommands) == static_cast<std::size_t>(kLastCommand) + 1;
}
constexpr bool everyButtonOnce() {
  // Counts over the whole table and not within one command, because commandOf searches all rows
  // and would return the first of two that hold the same id.
  for (int id = 0; id <= static_cast<int>(kLastWindowCommand); ++id) {
    int buttons = 0;
    for (const auto& c : kCommands) {
      for (const auto& b : c.buttons) {
        buttons += b.id == static_cast<WindowCommand>(id);
        // A button's form must have its action word when its command has any.
        if (!c.actions.empty()) {
          // A reset button with the form "" would match neither "--keep-network" nor "--factory",
          // and actionWord would give nullptr for it at run time; here it fails the build instead.
          bool found = false;
          for (const auto& a : c.actions) found = found || a.form == b.form;
          if (!found) return false;
        }
      }
    }
    // A count of 0 means a WindowCommand without a button, for which windowButton would have
    // nothing to return; 2 or more means that an id was used again, for instance in a copied row.
    if (buttons != 1) return false;
  }
  return true;
}
// By position, not by address: comparing the addresses of two arrays' elements is no constant
// expression under the sanitizers.
constexpr bool actionWordsDistinct() {
  // The indexes i and j name one action word, k and l the other, by row and by position in the
  // row. The table's 10 words give 100 combinations, 10 of them a word with itself, so 90
  // comparisons are made, two for each pair.
  for (std::size_t i = 0; i < std::size(kCommands); ++i) {
    for (std::size_t j = 0; j < kCommands[i].actions.size(); ++j) {
      for (std::size_t k = 0; k < std::size(kCommands); ++k) {
        for (std::size_t l = 0; l < kCommands[k].actions.size(); ++l) {
          // The position test skips a word's comparison with itself, while two words of the same
          // row, such as those of backup, are still compared. The views make it a comparison of
          // text, because == on two const char* would compare addresses.
          if ((i != k || j != l) && std::string_view(kCommands[i].actions[j].word) ==
                                        std::string_view(kCommands[k].actions[l].word))
            return false;
        }
      }
    }
  }
  return true;
}
// Evaluated in each source file that includes this header, so a table that breaks a rule does not
// compile. The checks stand after the table and the functions because a constant expression needs
// both defined first.
static_assert(everyCommandOnce(), "each CommandId needs exactly one row");
static_assert(everyButtonOnce(), "each WindowCommand needs exactly one button, of a known form");
// With distinct words, the word in a backup's metadata leads back to one command and form:
// "reset-keep-network" belongs to reset with --keep-network and to nothing else in the table.
static_assert(actionWordsDistinct(), "a backup's action word names one command's form");

}  // namespace command_table

}  // namespace halvo
