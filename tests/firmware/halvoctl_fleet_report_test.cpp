// `halvoctl update` over a mixed fleet: its job report, --outdated-only and --parallel, and
// `discover --csv`, with names that CSV must quote or guard.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "backup/job_report.h"
#include "common/json.h"
#include "sim/sim_process.h"
#include "testkit/halvoctl_runner.h"
#include "testkit/netns.h"
#include "testkit/test_files.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kManifestURL = "http://10.9.7.2:8080/api/firmware/manifest";

test::HalvoctlRun halvoctl(const std::string& dir, const std::string& args) {
  return test::runHalvoctl(
      dir, args,
      std::string("HALVO_CLOUD_MANIFEST_URL=") + kManifestURL + " HALVO_ADMIN_CODE=1234");
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A report's records, each by its header's column names.
using Record = std::map<std::string, std::string>;
std::vector<Record> readReport(const std::string& path) {
  const auto records = test::parseCsv(test::readAll(path));
  std::vector<Record> out;
  if (records.empty()) {
    ADD_FAILURE() << "no report at " << path;
    return out;
  }
  const auto& header = records[0];
  EXPECT_EQ(test::parseCsv(std::string(kJobReportHeader)).at(0), header);
  for (std::size_t i = 1; i < records.size(); ++i) {
    EXPECT_EQ(records[i].size(), header.size()) << "record " << i;
    Record r;
    for (std::size_t c = 0; c < header.size() && c < records[i].size(); ++c)
      r[header[c]] = records[i][c];
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> column(const std::vector<Record>& records, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.at(name));
  return out;
}

// The detail of "failed LABEL: DETAIL" on stdout.
std::string failure(const test::HalvoctlRun& r, const std::string& label) {
  const std::string start = "failed " + label + ": ";
  for (const auto& line : r.lines)
    if (line.starts_with(start)) return line.substr(start.size());
  return {};
}

json controllerAt(const std::string& ip, json extra) {
  json c = test::controllerAt(
      ip,
      {{"fw", "2.0.3"}, {"board", "halvo-main-eth"}, {"admin_code", "1234"}, {"reboot_ms", 300}});
  c.update(extra);
  return c;
}

constexpr const char* kVault = "Vault, Door";
constexpr const char* kSafe = "Safe \"Dial\"";
constexpr const char* kShelf = "Book\nshelf";
constexpr const char* kMock = "=Virtual Door";
// A spreadsheet whose separator is the semicolon would split it into a formula cell.
constexpr const char* kGear = "Gear;=cmd()";

// Six controllers, one per way an update can end, in the manager's list order (by name):
//   .14 =Virtual Door   mock controller, never contacted
//   .13 Book<LF>shelf   special build
//   .15 Candle Puzzle   already on the Ethernet boards' latest, 2.1.0
//   .16 Gear;=cmd()     Wi-Fi board on 2.1.0, whose latest is 2.1.1
//   .12 Safe "Dial"     every upload fails with HTTP 500
//   .11 Vault, Door     on 2.0.3
class HalvoctlFleetReport : public testing::Test {
 protected:
  void SetUp() override {
    HALVO_REQUIRE_VETH(pair_);
    ASSERT_TRUE(pair_.addHostAddress("10.9.7.1/24"));
    for (auto a : {"10.9.7.2/24", "10.9.7.11/24", "10.9.7.12/24", "10.9.7.13/24", "10.9.7.14/24",
                   "10.9.7.15/24", "10.9.7.16/24"})
      ASSERT_TRUE(pair_.addPeerAddress(a));
    auto release = [](const char* version, const char* channel, const char* board, json extra) {
      json r = {{"version", version},
                {"channel", channel},
                {"boards", {board}},
                {"app_bytes", 30'000},
                {"fs_bytes", 10'000}};
      r.update(extra);
      return r;
    };
    const json fleet = {
        {"controllers",
         json::array(
             {controllerAt("10.9.7.11", {{"name", kVault}}),
              controllerAt(
                  "10.9.7.12",
                  {{"name", kSafe},
                   {"faults", {{{"kind", "http_error"}, {"paths", {"/api/ota/upload"}}}}}}),
              controllerAt("10.9.7.13", {{"name", kShelf}, {"fw", "1.5.0-beta2"}}),
              controllerAt("10.9.7.14", {{"name", kMock}, {"chip", "VIRTUAL-01"}}),
              controllerAt("10.9.7.15", {{"name", "Candle Puzzle"}, {"fw", "2.1.0"}}),
              controllerAt("10.9.7.16",
                           {{"name", kGear}, {"fw", "2.1.0"}, {"board", "halvo-mini-wifi"}})})},
        {"cloud",
         {{"ip", "10.9.7.2"},
          {"port", 8080},
          {"releases",
           {release("2.1.0", "stable-eth", "halvo-main-eth", {{"default", true}}),
            release("2.1.1", "stable-wifi", "halvo-mini-wifi", {{"default", true}}),
            release("2.0.3", "stable-eth", "halvo-main-eth", json::object()),
            release("2.2.0-beta1", "beta-eth", "halvo-main-eth", {{"special", true}})}}}}};
    ASSERT_TRUE(sim_.start(fleet, pair_.peerNamespace())) << sim_.stderrText();
    ASSERT_TRUE(test::waitUntilDiscovered(
        dir(), {"10.9.7.11", "10.9.7.12", "10.9.7.13", "10.9.7.14", "10.9.7.15", "10.9.7.16"}));
  }

  std::string dir() const { return sim_.dir(); }

  // How many safety backups the controller at ip has.
  std::size_t backupsOf(const std::string& ip) const {
    std::string slug = ip;
    std::replace(slug.begin(), slug.end(), '.', '_');
    std::size_t n = 0;
    for (const auto& folder : test::backupFolders(dir() + "/home/HalvoControllerManagerBackups"))
      n += fs::path(folder).parent_path().filename().string().ends_with("__" + slug);
    return n;
  }

  test::VethPair pair_{"hvfr0", "hvfr1", test::PeerEnd::OwnNamespace};
  test::SimProcess sim_;
};

TEST_F(HalvoctlFleetReport, UpdateAllReportsEveryControllerInListOrder) {
  const auto listed = halvoctl(dir(), "discover --csv --seconds 1");
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  const auto devices = test::parseCsv(listed.out);
  ASSERT_EQ(devices.size(), 7u) << listed.out;
  // The same line end as the job report and the window's export: CRLF after every record (the
  // shelf's name holds a line feed of its own, inside its quotes).
  std::size_t crlf = 0;
  for (auto at = listed.out.find("\r\n"); at != std::string::npos;
       at = listed.out.find("\r\n", at + 2))
    ++crlf;
  EXPECT_EQ(crlf, devices.size());
  EXPECT_TRUE(listed.out.ends_with("\r\n"));
  EXPECT_TRUE(listed.out.find("\r\n\"Gear;=cmd()\",") != std::string::npos) << listed.out;
  EXPECT_EQ(devices[0], (std::vector<std::string>{"name", "room", "ip", "id", "chip", "hostname",
                                                  "board", "firmware", "last_seen"}));
  std::vector<std::string> names, ips;
  for (std::size_t i = 1; i < devices.size(); ++i) {
    names.push_back(devices[i].at(0));
    ips.push_back(devices[i].at(2));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"'" + std::string(kMock), kShelf, "Candle Puzzle",
                                             kGear, kSafe, kVault}));
  EXPECT_EQ(ips, (std::vector<std::string>{"10.9.7.14", "10.9.7.13", "10.9.7.15", "10.9.7.16",
                                           "10.9.7.12", "10.9.7.11"}));

  const std::string path = dir() + "/reports/update.csv";
  const auto r = halvoctl(dir(), "update --all --seconds 1 --report " + path);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_TRUE(has(r.lines, "updated Vault, Door 2.1.0")) << r.out << r.err;
  EXPECT_TRUE(has(r.lines, std::string("updated ") + kGear + " 2.1.1")) << r.out;
  EXPECT_TRUE(has(r.lines, "updated Candle Puzzle 2.1.0")) << r.out;
  EXPECT_TRUE(has(r.lines, "skipped =Virtual Door: mock controller")) << r.out;
  const std::string uploadError = failure(r, kSafe);
  EXPECT_EQ(uploadError, R"(http_500:{"error":"simulated failure","ok":false})") << r.out;

  const auto report = readReport(path);
  ASSERT_EQ(report.size(), 6u);
  EXPECT_EQ(column(report, "controller"), names);
  EXPECT_EQ(column(report, "ip"), ips);
  struct Expected {
    std::string outcome, detail, before, after;
  };
  const std::vector<Expected> expected = {
      {"skipped", "mock controller", "2.0.3", ""},
      {"skipped", "special build 1.5.0-beta2", "1.5.0-beta2", ""},
      {"done", "", "2.1.0", "2.1.0"},
      {"done", "", "2.1.0", "2.1.1"},
      {"failed", uploadError, "2.0.3", ""},
      {"done", "", "2.0.3", "2.1.0"}};
  for (std::size_t i = 0; i < report.size(); ++i) {
    const auto& row = report[i];
    SCOPED_TRACE(row.at("controller"));
    EXPECT_EQ(row.at("job"), "update");
    EXPECT_EQ(row.at("outcome"), expected[i].outcome);
    EXPECT_EQ(row.at("detail"), expected[i].detail);
    EXPECT_EQ(row.at("version_before"), expected[i].before);
    EXPECT_EQ(row.at("version_after"), expected[i].after);
    // Those that got as far as their safety backup name its folder.
    if (row.at("outcome") == "skipped") {
      EXPECT_EQ(row.at("backup"), "");
    } else {
      EXPECT_TRUE(fs::is_regular_file(row.at("backup") + "/config.json")) << row.at("backup");
    }
    EXPECT_FALSE(row.at("time").starts_with("1970")) << row.at("time");
  }
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(HalvoctlFleetReport, OutdatedOnlyLeavesAloneControllersOnTheIncomingVersion) {
  // The latest: each controller's own manifest says which version that is.
  const std::string latest = dir() + "/latest.csv";
  const auto r = halvoctl(dir(), "update --all --outdated-only --seconds 1 --report " + latest);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_TRUE(has(r.lines, "skipped Candle Puzzle: already on 2.1.0")) << r.out << r.err;
  EXPECT_TRUE(has(r.lines, std::string("updated ") + kGear + " 2.1.1")) << r.out;
  EXPECT_TRUE(has(r.lines, "updated Vault, Door 2.1.0")) << r.out;
  EXPECT_FALSE(failure(r, kSafe).empty()) << r.out;
  const auto report = readReport(latest);
  ASSERT_EQ(report.size(), 6u);
  EXPECT_EQ(report[2].at("controller"), "Candle Puzzle");
  EXPECT_EQ(report[2].at("outcome"), "skipped");
  EXPECT_EQ(report[2].at("detail"), "already on 2.1.0");
  EXPECT_EQ(backupsOf("10.9.7.15"), 0u);
  EXPECT_EQ(backupsOf("10.9.7.16"), 1u);
  EXPECT_EQ(backupsOf("10.9.7.11"), 1u);
  EXPECT_EQ(backupsOf("10.9.7.12"), 1u);

  // A chosen version: Safe "Dial" runs it and is never backed up or sent anything; Vault, Door
  // (now on 2.1.0) goes back to it.
  const auto chosen =
      halvoctl(dir(), "update 10.9.7.11 10.9.7.12 --outdated-only --version 2.0.3 --seconds 1");
  EXPECT_EQ(chosen.exitCode, 0) << chosen.err;
  EXPECT_EQ(chosen.lines, (std::vector<std::string>{"skipped Safe \"Dial\": already on 2.0.3",
                                                    "updated Vault, Door 2.0.3"}))
      << chosen.err;
  EXPECT_EQ(backupsOf("10.9.7.12"), 1u);
  EXPECT_EQ(backupsOf("10.9.7.11"), 2u);
}

TEST_F(HalvoctlFleetReport, ParallelEndsAsOneAtATimeDoes) {
  const auto serial = halvoctl(dir(), "update --all --seconds 1 --report " + dir() + "/serial.csv");
  const auto parallel =
      halvoctl(dir(), "update --all --parallel 3 --seconds 1 --report " + dir() + "/parallel.csv");
  EXPECT_EQ(serial.exitCode, 1) << serial.err;
  EXPECT_EQ(parallel.exitCode, 1) << parallel.err;
  auto sorted = [](std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(sorted(parallel.lines), sorted(serial.lines)) << serial.out << "\n" << parallel.out;

  // The report keeps the list order whatever order the controllers ended in.
  const auto one = readReport(dir() + "/serial.csv");
  const auto three = readReport(dir() + "/parallel.csv");
  for (auto name : {"controller", "ip", "job", "outcome", "detail", "version_after"})
    EXPECT_EQ(column(three, name), column(one, name)) << name;

  // Lines come as controllers end. Safe "Dial" fails at its first upload while Candle Puzzle,
  // listed before it, still has its restart to wait for (pauses of seconds), so at three at once
  // its line comes first; one at a time it comes after.
  auto at = [](const test::HalvoctlRun& r, const std::string& line) {
    return std::find(r.lines.begin(), r.lines.end(), line) - r.lines.begin();
  };
  const std::string failed = "failed " + std::string(kSafe) + ": " + failure(serial, kSafe);
  EXPECT_LT(at(serial, "updated Candle Puzzle 2.1.0"), at(serial, failed));
  EXPECT_LT(at(parallel, failed), at(parallel, "updated Candle Puzzle 2.1.0")) << parallel.out;
}

}  // namespace
}  // namespace halvo
