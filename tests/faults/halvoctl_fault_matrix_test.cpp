// Every halvoctl command that talks to controllers, against one faulty controller beside a
// healthy one: what the operator reads, the exit status, what really happened on the
// controller, the backup folders, the settings file and the support queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/commands.h"
#include "common/json.h"
#include "sim/sim_process.h"
#include "testkit/command_names.h"
#include "testkit/halvoctl_runner.h"
#include "testkit/netns.h"
#include "testkit/test_files.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using test::readAll;
using test::writeZip;

constexpr const char* kFaultyIP = "10.9.7.11";
constexpr const char* kHealthyIP = "10.9.7.12";
constexpr const char* kCode = "1234";

// A command of the table in one of its forms: "" or the option that chooses it.
struct Form {
  CommandId id;
  std::string_view option = "";
  bool operator==(const Form&) const = default;
};

const Form kBackup{CommandId::Backup};
const Form kBackupAll{CommandId::Backup, "--all"};
const Form kUpdate{CommandId::Update};
const Form kUpdateAll{CommandId::Update, "--all"};
const Form kInstall{CommandId::Install};
const Form kSupport{CommandId::Support};

// halvoctl's commands that this matrix leaves out, each with its reason; every other one has
// its cases in kCases. A new command lands here first, and without cases or a reason fails
// EveryCommandHasCasesOrAReason.
const char* leftOutBecause(CommandId c) {
  switch (c) {
    case CommandId::Discover:
    case CommandId::Doctor:
    case CommandId::Probe:
      return "only looks: its hostile answers are the discovery tests'";
    case CommandId::Versions:
      return "asks the cloud's manifest, not a controller";
    case CommandId::History:
    case CommandId::Prune:
      return "reads and removes files in the backup folder; it sends nothing to a controller";
    case CommandId::Diff:
      return "reads at most one live configuration, the read the restore tests fault";
    case CommandId::Restore:
      return "a push of a backup's configuration; the restore tests give it a lying read-back";
    case CommandId::Push:
    case CommandId::Reset:
    case CommandId::Standard:
      return "the window's matrix runs its operation against these faults";
    case CommandId::Backup:
    case CommandId::Update:
    case CommandId::Install:
    case CommandId::Support:
      return nullptr;
  }
  return nullptr;
}

bool isAll(const Form& f) {
  return f.option == "--all";
}
bool isBackup(const Form& f) {
  return f.id == CommandId::Backup;
}
bool isFirmware(const Form& f) {
  return f.id == CommandId::Update || f.id == CommandId::Install;
}

// A fault on the paths the command's own work goes through (never the state that discovery
// and the restart wait read). kind "admin" is the 401: a controller with an admin code while
// the command runs without one.
struct Case {
  const char* name;
  Form command;
  const char* kind;
  json keys;             // the fault's keys besides kind and paths
  const char* expected;  // the faulty controller's stdout line, or its start
  bool done;             // whether the command's work really reached the controller
};

const json kNone = json::object();

// Slow answers and restarts that never end cost halvoctl its full limits (50 s per request,
// two minutes of restart wait) and have no shorter setting here: the window half runs them with
// short injected limits. An upload reset only
// means something for the firmware commands, a restart only for those that restart the
// controller.
const Case kCases[] = {
    {"HttpError", kBackup, "http_error", kNone,
     "failed Faulty: backup fetch failed: http_500:", false},
    {"Reject", kBackup, "reject", kNone,
     "failed Faulty: backup fetch failed: the controller answered an error instead of its "
     "configuration: request was rejected by device",
     false},
    {"Garbage", kBackup, "garbage", kNone, "failed Faulty: backup fetch failed: invalid_json",
     false},
    {"Oversized",
     kBackup,
     "oversized",
     {{"bytes", 3 << 20}},
     "failed Faulty: backup fetch failed: invalid_json",
     false},
    {"Reset", kBackup, "reset", kNone, "failed Faulty: backup fetch failed: ", false},
    {"NoAdminCode", kBackup, "admin", kNone,
     "failed Faulty: backup fetch failed: http_401:", false},

    {"HttpError", kBackupAll, "http_error", kNone,
     "failed Faulty: backup fetch failed: http_500:", false},
    {"Reject", kBackupAll, "reject", kNone,
     "failed Faulty: backup fetch failed: the controller answered an error instead of its "
     "configuration: request was rejected by device",
     false},
    {"Garbage", kBackupAll, "garbage", kNone, "failed Faulty: backup fetch failed: invalid_json",
     false},
    {"Oversized",
     kBackupAll,
     "oversized",
     {{"bytes", 3 << 20}},
     "failed Faulty: backup fetch failed: invalid_json",
     false},
    {"Reset", kBackupAll, "reset", kNone, "failed Faulty: backup fetch failed: ", false},
    {"NoAdminCode", kBackupAll, "admin", kNone,
     "failed Faulty: backup fetch failed: http_401:", false},

    {"HttpError", kUpdate, "http_error", kNone, "failed Faulty: ", false},
    {"Reject", kUpdate, "reject", kNone, "failed Faulty: request was rejected by device", false},
    {"Garbage", kUpdate, "garbage", kNone, "updated Faulty 2.1.0", true},
    {"Oversized", kUpdate, "oversized", {{"bytes", 3 << 20}}, "updated Faulty 2.1.0", true},
    {"Reset", kUpdate, "reset", kNone, "failed Faulty: ", false},
    {"ResetUpload", kUpdate, "reset_upload", kNone, "failed Faulty: ", false},
    {"RebootReset", kUpdate, "reboot_reset", kNone, "updated Faulty 2.1.0", true},
    {"FastReboot", kUpdate, "fast_reboot", kNone, "updated Faulty 2.1.0", true},
    {"NoAdminCode", kUpdate, "admin", kNone, "failed Faulty: ", false},

    {"HttpError", kUpdateAll, "http_error", kNone, "failed Faulty: ", false},
    {"Reject", kUpdateAll, "reject", kNone, "failed Faulty: request was rejected by device", false},
    {"Garbage", kUpdateAll, "garbage", kNone, "updated Faulty 2.1.0", true},
    {"Reset", kUpdateAll, "reset", kNone, "failed Faulty: ", false},
    {"ResetUpload", kUpdateAll, "reset_upload", kNone, "failed Faulty: ", false},
    // Update All counts every error as a failure, also the reset of a restart that went on.
    {"RebootReset", kUpdateAll, "reboot_reset", kNone, "failed Faulty: ", true},
    {"FastReboot", kUpdateAll, "fast_reboot", kNone, "updated Faulty 2.1.0", true},
    {"NoAdminCode", kUpdateAll, "admin", kNone, "failed Faulty: ", false},

    {"HttpError", kInstall, "http_error", kNone, "failed Faulty: ", false},
    {"Reject", kInstall, "reject", kNone, "failed Faulty: request was rejected by device", false},
    {"Garbage", kInstall, "garbage", kNone, "installed Faulty 3.1.0", true},
    {"Reset", kInstall, "reset", kNone, "failed Faulty: ", false},
    {"ResetUpload", kInstall, "reset_upload", kNone, "failed Faulty: ", false},
    // Unlike a cloud update of one controller, a local install counts the restart's reset as
    // a failure: the operator is told less than happened, never more.
    {"RebootReset", kInstall, "reboot_reset", kNone,
     "failed Faulty: Post \"http://10.9.7.11/api/ota/upload\": read tcp 10.9.7.11:80: connection "
     "reset by peer",
     true},
    {"FastReboot", kInstall, "fast_reboot", kNone, "installed Faulty 3.1.0", true},
    {"NoAdminCode", kInstall, "admin", kNone, "failed Faulty: ", false},

    // The message always goes out; the failed diagnostics are named beside it.
    {"HttpError", kSupport, "http_error", kNone, "attachment Faulty: config:http_500:", false},
    {"Reject", kSupport, "reject", kNone,
     "attachment Faulty: config:request was rejected by device", false},
    {"Garbage", kSupport, "garbage", kNone, "attachment Faulty: config:invalid_json", false},
    {"Oversized",
     kSupport,
     "oversized",
     {{"bytes", 3 << 20}},
     "attachment Faulty: config:invalid_json",
     false},
    {"Reset", kSupport, "reset", kNone, "attachment Faulty: config:", false},
    {"NoAdminCode", kSupport, "admin", kNone, "attachment Faulty: config:http_401:", false},
};

const json kConfigPaths = {"/api/config", "/api/config_snapshot", "/api/events/export",
                           "/api/events/persistent/export", "/api/events"};

json configOf(const std::string& name) {
  return {{"device", {{"label", name}}},
          {"network", {{"dhcp", true}}},
          {"io", {{"pins", json::array()}}},
          {"game", {{"room_of", name}}}};
}

json controller(const std::string& ip, const std::string& name, const std::string& code) {
  return test::controllerAt(ip, {{"name", name},
                                 {"fw", "2.0.3"},
                                 {"board", "halvo-main-eth"},
                                 {"admin_code", code},
                                 {"reboot_ms", 300},
                                 {"config", configOf(name)}});
}

json faultyController(const Case& c) {
  json faulty = controller(kFaultyIP, "Faulty", kCode);
  if (std::string(c.kind) == "admin") {
    faulty["reads_need_admin"] = true;
    return faulty;
  }
  json fault = c.keys;
  fault["kind"] = c.kind;
  const std::string kind = c.kind;
  if (kind != "reset_upload" && kind != "reboot_reset" && kind != "fast_reboot")
    fault["paths"] = isFirmware(c.command) ? json{"/api/ota/upload"} : kConfigPaths;
  faulty["faults"] = json::array({fault});
  return faulty;
}

void PrintTo(const Case& c, std::ostream* out) {
  *out << test::caseName(c.command.id, c.command.option) << " x " << c.name;
}

class HalvoctlFaultMatrix : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    HALVO_REQUIRE_VETH(pair_);
    ASSERT_TRUE(pair_.addHostAddress("10.9.7.1/24"));
    for (auto a : {"10.9.7.2/24", "10.9.7.11/24", "10.9.7.12/24"})
      ASSERT_TRUE(pair_.addPeerAddress(a));
    const Case& c = GetParam();
    // Large enough for an upload reset after its first 64 KiB.
    const json release = {{"version", "2.1.0"},   {"channel", "stable-eth"},
                          {"default", true},      {"boards", {"halvo-main-eth"}},
                          {"app_bytes", 150'000}, {"fs_bytes", 100'000}};
    const json fleet = {
        {"controllers", {faultyController(c), controller(kHealthyIP, "Healthy", "")}},
        {"cloud", {{"ip", "10.9.7.2"}, {"port", 8080}, {"releases", {release}}}}};
    ASSERT_TRUE(sim_.start(fleet, pair_.peerNamespace())) << sim_.stderrText();
    fs::create_directories(settingsDir());
    settings_ = json({{"backup_root", root()},
                      {"cloud_manifest_url", "http://10.9.7.2:8080/api/firmware/manifest"}})
                    .dump();
    std::ofstream(settingsDir() + "/settings.json") << settings_;
    ASSERT_TRUE(test::waitUntilDiscovered(dir(), {kFaultyIP, kHealthyIP}));
  }

  std::string dir() const { return sim_.dir(); }
  std::string root() const { return dir() + "/backups"; }
  std::string settingsDir() const { return dir() + "/config/HalvoControllerManager"; }

  test::HalvoctlRun halvoctl(const std::string& args, bool withCode) {
    return test::runHalvoctl(dir(), args,
                             "HALVO_SUPPORT_ENDPOINT=http://10.9.7.2:8081/inbox" +
                                 (withCode ? std::string(" HALVO_ADMIN_CODE=") + kCode : ""));
  }

  std::string args(const Form& f) {
    if (f == kBackup) return "backup Faulty --seconds 1";
    if (f == kBackupAll) return "backup --all --seconds 1";
    if (f == kUpdate) return "update Faulty --seconds 1";
    if (f == kUpdateAll) return "update --all --seconds 1";
    if (f == kInstall) {
      const std::string bundle = dir() + "/bundle.zip";
      writeZip(bundle, {{"app.bin", std::string(150'000, 'a')},
                        {"littlefs.bin", std::string(100'000, 'f')},
                        {"manifest.json", R"({"version": "3.1.0"})"}});
      return "install Faulty " + bundle + " --seconds 1";
    }
    if (f == kSupport)
      return "support --name Ann --email ann@example.com --message 'door stuck' --attach Faulty "
             "--attach Healthy --seconds 1";
    ADD_FAILURE() << "no arguments for " << test::caseName(f.id, f.option);
    return {};
  }

  // The version a controller runs, once a restart it may be in has ended.
  std::string runningFirmware(const std::string& ip) {
    for (int tries = 0; tries < 30; ++tries) {
      auto client = test::simClient(ip);
      if (auto got = client.Get("/api/state?minimal=1"); got && got->status == 200)
        return json::parse(got->body, nullptr, false).value("fw", "<no fw>");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "<offline>";
  }

  test::VethPair pair_{"hvfm0", "hvfm1", test::PeerEnd::OwnNamespace};
  test::SimProcess sim_;
  std::string settings_;
};

const std::string* lineFor(const std::vector<std::string>& lines, const std::string& start) {
  for (const auto& l : lines)
    if (l.starts_with(start)) return &l;
  return nullptr;
}

TEST_P(HalvoctlFaultMatrix, ReportsOnlyWhatHappenedAndKeepsEveryFileWhole) {
  const Case& c = GetParam();
  const auto r = halvoctl(args(c.command), std::string(c.kind) != "admin");
  ASSERT_NE(r.exitCode, 124) << "halvoctl did not end\n" << r.err;

  // 1. The operator's line for the faulty controller.
  const std::string* faulty =
      lineFor(r.lines, c.command == kSupport ? "attachment Faulty" : std::string());
  if (c.command != kSupport) {
    for (const auto& l : r.lines)
      if (l.find(" Faulty") != std::string::npos) faulty = &l;
  }
  ASSERT_NE(faulty, nullptr) << testing::PrintToString(r.lines) << "\n" << r.err;
  EXPECT_TRUE(faulty->starts_with(c.expected)) << *faulty << "\n" << r.err;

  // 2. Exit status and the healthy neighbour's line.
  const bool reportedOk = !faulty->starts_with("failed") && !faulty->starts_with("attachment");
  if (c.command == kSupport) {
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines[0], "sent (local queue)");
    EXPECT_EQ(lineFor(r.lines, "attachment Healthy"), nullptr) << testing::PrintToString(r.lines);
  } else {
    EXPECT_EQ(r.exitCode, reportedOk ? 0 : 1) << r.err;
    if (isAll(c.command)) {
      const std::string* healthy =
          lineFor(r.lines, isBackup(c.command) ? "ok Healthy /" : "updated Healthy 2.1.0");
      EXPECT_NE(healthy, nullptr) << testing::PrintToString(r.lines) << "\n" << r.err;
      EXPECT_EQ(r.lines.size(), 2u) << testing::PrintToString(r.lines);
    }
  }

  // What the controller really runs matches what was reported.
  if (isFirmware(c.command)) {
    const std::string version = c.command == kInstall ? "3.1.0" : "2.1.0";
    const std::string running = runningFirmware(kFaultyIP);
    EXPECT_EQ(running == version, c.done) << running;
    if (reportedOk) {
      EXPECT_EQ(running, version);
    }
    if (isAll(c.command)) {
      EXPECT_EQ(runningFirmware(kHealthyIP), "2.1.0");
    }
  }

  // 3. Every backup folder holds its own controller's configuration; a failed backup leaves
  // no folder that looks finished.
  if (fs::exists(root())) {
    for (const auto& e : fs::recursive_directory_iterator(root())) {
      const fs::path folder = e.path().parent_path();
      const std::string device = folder.parent_path().filename().string();
      if (e.path().filename() == "config.json") {
        const std::string name = device.starts_with("faulty__") ? "Faulty" : "Healthy";
        EXPECT_EQ(json::parse(readAll(e.path()), nullptr, false), configOf(name)) << e.path();
      }
      if (e.path().filename() == "metadata.json" && isBackup(c.command) &&
          device.starts_with("faulty__")) {
        EXPECT_TRUE(reportedOk) << "a failed backup left " << e.path();
      }
    }
  }

  // 4. The settings stay as they were; the support queue holds whole records only.
  EXPECT_EQ(readAll(settingsDir() + "/settings.json"), settings_);
  const std::string queue = settingsDir() + "/support-messages.ndjson";
  if (c.command == kSupport) {
    std::istringstream lines(readAll(queue));
    int records = 0;
    for (std::string line; std::getline(lines, line); ++records) {
      const json record = json::parse(line, nullptr, false);
      ASSERT_TRUE(record.is_object()) << line.substr(0, 200);
      for (const auto& d : record.value("devices", json::array())) {
        if (!d.contains("config")) continue;
        // A config attached under a controller's name is that controller's.
        EXPECT_EQ(d["config"], configOf(d.value("device", ""))) << d.dump().substr(0, 300);
      }
    }
    EXPECT_EQ(records, 1);
  } else {
    EXPECT_FALSE(fs::exists(queue));
  }
}

std::string paramName(const testing::TestParamInfo<Case>& info) {
  return test::caseName(info.param.command.id, info.param.command.option) + "_" + info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Commands, HalvoctlFaultMatrix, testing::ValuesIn(kCases), paramName);

TEST(HalvoctlFaultMatrixCoverage, EveryCommandHasCasesOrAReason) {
  for (const auto& command : commandTable()) {
    const bool hasCases =
        std::ranges::any_of(kCases, [&](const Case& c) { return c.command.id == command.id; });
    EXPECT_NE(hasCases, leftOutBecause(command.id) != nullptr) << command.name;
  }
}

}  // namespace
}  // namespace halvo
