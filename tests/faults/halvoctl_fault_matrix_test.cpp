// Every halvoctl command that talks to controllers, against one faulty controller beside a
// healthy one: what the operator reads, the exit status, what really happened on the
// controller, the backup folders, the settings file and the support queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "sim/sim_process.h"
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

enum class Command { Backup, BackupAll, Update, UpdateAll, Install, Diagnostics };

std::string commandName(Command c) {
  switch (c) {
    case Command::Backup:
      return "Backup";
    case Command::BackupAll:
      return "BackupAll";
    case Command::Update:
      return "Update";
    case Command::UpdateAll:
      return "UpdateAll";
    case Command::Install:
      return "Install";
    case Command::Diagnostics:
      return "Diagnostics";
  }
  return "?";
}

bool isAll(Command c) {
  return c == Command::BackupAll || c == Command::UpdateAll;
}
bool isBackup(Command c) {
  return c == Command::Backup || c == Command::BackupAll;
}
bool isFirmware(Command c) {
  return c == Command::Update || c == Command::UpdateAll || c == Command::Install;
}

// A fault on the paths the command's own work goes through (never the state that discovery
// and the restart wait read). kind "admin" is the 401: a controller with an admin code while
// the command runs without one.
struct Case {
  const char* name;
  Command command;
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
    {"HttpError", Command::Backup, "http_error", kNone,
     "failed Faulty: backup fetch failed: http_500:", false},
    {"Reject", Command::Backup, "reject", kNone,
     "failed Faulty: backup fetch failed: the controller answered an error instead of its "
     "configuration: request was rejected by device",
     false},
    {"Garbage", Command::Backup, "garbage", kNone,
     "failed Faulty: backup fetch failed: invalid_json", false},
    {"Oversized",
     Command::Backup,
     "oversized",
     {{"bytes", 3 << 20}},
     "failed Faulty: backup fetch failed: invalid_json",
     false},
    {"Reset", Command::Backup, "reset", kNone, "failed Faulty: backup fetch failed: ", false},
    {"NoAdminCode", Command::Backup, "admin", kNone,
     "failed Faulty: backup fetch failed: http_401:", false},

    {"HttpError", Command::BackupAll, "http_error", kNone,
     "failed Faulty: backup fetch failed: http_500:", false},
    {"Reject", Command::BackupAll, "reject", kNone,
     "failed Faulty: backup fetch failed: the controller answered an error instead of its "
     "configuration: request was rejected by device",
     false},
    {"Garbage", Command::BackupAll, "garbage", kNone,
     "failed Faulty: backup fetch failed: invalid_json", false},
    {"Oversized",
     Command::BackupAll,
     "oversized",
     {{"bytes", 3 << 20}},
     "failed Faulty: backup fetch failed: invalid_json",
     false},
    {"Reset", Command::BackupAll, "reset", kNone, "failed Faulty: backup fetch failed: ", false},
    {"NoAdminCode", Command::BackupAll, "admin", kNone,
     "failed Faulty: backup fetch failed: http_401:", false},

    {"HttpError", Command::Update, "http_error", kNone, "failed Faulty: ", false},
    {"Reject", Command::Update, "reject", kNone, "failed Faulty: request was rejected by device",
     false},
    {"Garbage", Command::Update, "garbage", kNone, "updated Faulty 2.1.0", true},
    {"Oversized", Command::Update, "oversized", {{"bytes", 3 << 20}}, "updated Faulty 2.1.0", true},
    {"Reset", Command::Update, "reset", kNone, "failed Faulty: ", false},
    {"ResetUpload", Command::Update, "reset_upload", kNone, "failed Faulty: ", false},
    {"RebootReset", Command::Update, "reboot_reset", kNone, "updated Faulty 2.1.0", true},
    {"FastReboot", Command::Update, "fast_reboot", kNone, "updated Faulty 2.1.0", true},
    {"NoAdminCode", Command::Update, "admin", kNone, "failed Faulty: ", false},

    {"HttpError", Command::UpdateAll, "http_error", kNone, "failed Faulty: ", false},
    {"Reject", Command::UpdateAll, "reject", kNone, "failed Faulty: request was rejected by device",
     false},
    {"Garbage", Command::UpdateAll, "garbage", kNone, "updated Faulty 2.1.0", true},
    {"Reset", Command::UpdateAll, "reset", kNone, "failed Faulty: ", false},
    {"ResetUpload", Command::UpdateAll, "reset_upload", kNone, "failed Faulty: ", false},
    // Update All counts every error as a failure, also the reset of a restart that went on.
    {"RebootReset", Command::UpdateAll, "reboot_reset", kNone, "failed Faulty: ", true},
    {"FastReboot", Command::UpdateAll, "fast_reboot", kNone, "updated Faulty 2.1.0", true},
    {"NoAdminCode", Command::UpdateAll, "admin", kNone, "failed Faulty: ", false},

    {"HttpError", Command::Install, "http_error", kNone, "failed Faulty: ", false},
    {"Reject", Command::Install, "reject", kNone, "failed Faulty: request was rejected by device",
     false},
    {"Garbage", Command::Install, "garbage", kNone, "installed Faulty 3.1.0", true},
    {"Reset", Command::Install, "reset", kNone, "failed Faulty: ", false},
    {"ResetUpload", Command::Install, "reset_upload", kNone, "failed Faulty: ", false},
    // Unlike a cloud update of one controller, a local install counts the restart's reset as
    // a failure: the operator is told less than happened, never more.
    {"RebootReset", Command::Install, "reboot_reset", kNone,
     "failed Faulty: Post \"http://10.9.7.11/api/ota/upload\": read tcp 10.9.7.11:80: connection "
     "reset by peer",
     true},
    {"FastReboot", Command::Install, "fast_reboot", kNone, "installed Faulty 3.1.0", true},
    {"NoAdminCode", Command::Install, "admin", kNone, "failed Faulty: ", false},

    // The message always goes out; the failed diagnostics are named beside it.
    {"HttpError", Command::Diagnostics, "http_error", kNone,
     "attachment Faulty: config:http_500:", false},
    {"Reject", Command::Diagnostics, "reject", kNone,
     "attachment Faulty: config:request was rejected by device", false},
    {"Garbage", Command::Diagnostics, "garbage", kNone, "attachment Faulty: config:invalid_json",
     false},
    {"Oversized",
     Command::Diagnostics,
     "oversized",
     {{"bytes", 3 << 20}},
     "attachment Faulty: config:invalid_json",
     false},
    {"Reset", Command::Diagnostics, "reset", kNone, "attachment Faulty: config:", false},
    {"NoAdminCode", Command::Diagnostics, "admin", kNone,
     "attachment Faulty: config:http_401:", false},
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
  *out << commandName(c.command) << " x " << c.name;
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

  std::string args(Command c) {
    switch (c) {
      case Command::Backup:
        return "backup Faulty --seconds 1";
      case Command::BackupAll:
        return "backup --all --seconds 1";
      case Command::Update:
        return "update Faulty --seconds 1";
      case Command::UpdateAll:
        return "update --all --seconds 1";
      case Command::Install: {
        const std::string bundle = dir() + "/bundle.zip";
        writeZip(bundle, {{"app.bin", std::string(150'000, 'a')},
                          {"littlefs.bin", std::string(100'000, 'f')},
                          {"manifest.json", R"({"version": "3.1.0"})"}});
        return "install Faulty " + bundle + " --seconds 1";
      }
      case Command::Diagnostics:
        return "support --name Ann --email ann@example.com --message 'door stuck' --attach Faulty "
               "--attach Healthy --seconds 1";
    }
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
      lineFor(r.lines, c.command == Command::Diagnostics ? "attachment Faulty" : std::string());
  if (c.command != Command::Diagnostics) {
    for (const auto& l : r.lines)
      if (l.find(" Faulty") != std::string::npos) faulty = &l;
  }
  ASSERT_NE(faulty, nullptr) << testing::PrintToString(r.lines) << "\n" << r.err;
  EXPECT_TRUE(faulty->starts_with(c.expected)) << *faulty << "\n" << r.err;

  // 2. Exit status and the healthy neighbour's line.
  const bool reportedOk = !faulty->starts_with("failed") && !faulty->starts_with("attachment");
  if (c.command == Command::Diagnostics) {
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
    const std::string version = c.command == Command::Install ? "3.1.0" : "2.1.0";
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
  if (c.command == Command::Diagnostics) {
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

std::string caseName(const testing::TestParamInfo<Case>& info) {
  return commandName(info.param.command) + "_" + info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Commands, HalvoctlFaultMatrix, testing::ValuesIn(kCases), caseName);

}  // namespace
}  // namespace halvo
