// `halvoctl versions`, `update` and `install` as a script runs them: no display, the admin code
// only in the environment, controllers found by discovery on a veth pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "backup/job_report.h"
#include "common/json.h"
#include "sim/sim_process.h"
#include "testkit/halvoctl_runner.h"
#include "testkit/netns.h"
#include "testkit/temp_dir.h"
#include "testkit/test_files.h"
#include "testkit/test_server.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using test::writeZip;

constexpr const char* kManifestURL = "http://10.9.3.2:8080/api/firmware/manifest";

// halvoctl in dir with the manifest address of the simulated cloud, and the admin code when
// given.
test::HalvoctlRun halvoctl(const std::string& dir, const std::string& args,
                           const std::string& code = "") {
  // Without a code the variable is left out altogether, not set to an empty value.
  return test::runHalvoctl(dir, args,
                           std::string("HALVO_CLOUD_MANIFEST_URL=") + kManifestURL +
                               (code.empty() ? "" : " HALVO_ADMIN_CODE=" + code));
}

// Compares whole lines, so a line with an added remark does not match. It ignores order and
// repeats; tests that care about those compare the entire vector.
bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(HalvoctlFirmware, BadArgumentsExitWith2AndNothingOnStdout) {
  const test::TempDir temp("halvoctl-fw");
  ASSERT_FALSE(temp.path().empty());
  const std::string dir = temp.path();
  // Both 0 and 9 are refused for --parallel, and 2x shows that a number with trailing text is not
  // read as 2. The install cases mix a bundle with a binary, give one binary alone, or give three.
  for (auto args :
       {"versions", "versions a b", "update", "update --all door", "update --special door",
        "update --version door", "update --version= door", "update --latest door", "install door",
        "install door app.bin", "install door b.zip fs.bin", "install door a.bin b.bin c.bin",
        "update --all --parallel 0", "update --all --parallel 9", "update --all --parallel 2x",
        "update --all --parallel", "update --all --report", "install door b.zip --report= "}) {
    const auto r = halvoctl(dir, args);
    EXPECT_EQ(r.exitCode, 2) << args;
    EXPECT_TRUE(r.lines.empty()) << args;
    // One newline means one line of error text, so a usage listing after the message would fail
    // here.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << args << ": " << r.err;
  }
  // Help that was asked for goes to stdout with exit code 0. The synopses are matched as whole
  // lines, indentation included, so a changed option has to be changed here too.
  const auto help = halvoctl(dir, "--help");
  EXPECT_EQ(help.exitCode, 0);
  for (auto synopsis :
       {"  halvoctl versions TARGET [--seconds N] [--address A]...",
        "  halvoctl update [--all | TARGET...] [--version V [--special]] [--include-special] "
        "[--outdated-only] [--parallel N] [--root DIR] [--report FILE] [--seconds N] "
        "[--address A]..."})
    EXPECT_TRUE(has(help.lines, synopsis)) << synopsis;
  // A bundle that cannot be read fails before any controller is looked for: a report without
  // records.
  const auto bad =
      halvoctl(dir, "install door " + dir + "/missing.zip --report " + dir + "/none.csv", "1234");
  // The arguments are well formed here, so this counts as a failed job with exit code 1, not as a
  // usage error with 2.
  EXPECT_EQ(bad.exitCode, 1);
  ASSERT_EQ(bad.lines.size(), 1u);
  // rfind from position 0 can match only at the start of the line; the reason that follows the
  // prefix is left open.
  EXPECT_EQ(bad.lines[0].rfind("failed door: open firmware bundle: ", 0), 0u) << bad.lines[0];
  EXPECT_EQ(test::readAll(dir + "/none.csv"), std::string(kJobReportHeader) + "\r\n");
}

// A controller on 2.0.3 with the Ethernet board, whose admin code is the 1234 that the tests pass.
// Keys in extra replace these defaults: Bookshelf's fw of 1.5.0-beta2 takes the place of 2.0.3.
json controllerAt(const std::string& ip, json extra) {
  json c = test::controllerAt(
      ip,
      {{"fw", "2.0.3"}, {"board", "halvo-main-eth"}, {"admin_code", "1234"}, {"reboot_ms", 300}});
  c.update(extra);
  return c;
}

// Runs the simulated controllers and cloud in the peer's network namespace, with a fresh fixture
// for each test. Commands within one test share the fleet, so a later command finds the versions
// and backups that an earlier one left.
class HalvoctlFirmwareFleet : public testing::Test {
 protected:
  void SetUp() override {
    HALVO_REQUIRE_VETH(pair_);
    ASSERT_TRUE(pair_.addHostAddress("10.9.3.1/24"));
    // The cloud has .2 and the controllers .11 to .14. They are added before sim_.start, whose
    // fleet refers to them.
    for (auto a : {"10.9.3.2/24", "10.9.3.11/24", "10.9.3.12/24", "10.9.3.13/24", "10.9.3.14/24"})
      ASSERT_TRUE(pair_.addPeerAddress(a));
    const json small = {{"app_bytes", 30'000}, {"fs_bytes", 10'000}};
    // extra is merged last and so wins over the small sizes: the Wi-Fi release keeps fs_bytes at
    // 10,000 but gets app_bytes of 8 << 20, or 8,388,608.
    auto release = [&](const char* version, const char* channel, json extra) {
      json r = {{"version", version}, {"channel", channel}};
      r.update(small);
      r.update(extra);
      return r;
    };
    // Each controller stands for one case: Vault Door is a plain Ethernet board, Bookshelf runs a
    // special build, Virtual Door is a mock, and Safe Dial has the Wi-Fi board, for which only one
    // release exists.
    const json fleet = {
        {"controllers",
         json::array(
             {controllerAt("10.9.3.11", {{"name", "Vault Door"}}),
              controllerAt("10.9.3.12", {{"name", "Bookshelf"}, {"fw", "1.5.0-beta2"}}),
              controllerAt("10.9.3.13", {{"name", "Virtual Door"}, {"chip", "VIRTUAL-01"}}),
              controllerAt("10.9.3.14", {{"name", "Safe Dial"}, {"board", "halvo-mini-wifi"}})})},
        {"cloud",
         {{"ip", "10.9.3.2"},
          {"port", 8080},
          {"releases",
           {release("2.1.0", "stable-eth", {{"default", true}, {"boards", {"halvo-main-eth"}}}),
            // Large enough for the download to report in steps finer than a tenth.
            release("2.1.0", "stable-wifi",
                    {{"default", true}, {"boards", {"halvo-mini-wifi"}}, {"app_bytes", 8 << 20}}),
            // Published without a checksum for its application image.
            release("2.0.3", "stable-eth",
                    {{"boards", {"halvo-main-eth"}}, {"manifest_patch", {{"sha256", nullptr}}}}),
            release("2.2.0-beta1", "beta-eth",
                    {{"special", true}, {"boards", {"halvo-main-eth"}}})}}}}};
    ASSERT_TRUE(sim_.start(fleet, pair_.peerNamespace())) << sim_.stderrText();
    // The tests search for just one second, so all four controllers must be answering before a
    // test body starts.
    ASSERT_TRUE(
        test::waitUntilDiscovered(dir(), {"10.9.3.11", "10.9.3.12", "10.9.3.13", "10.9.3.14"}));
  }

  std::string dir() const { return sim_.dir(); }

  // The end of a folder's name tells which job made the backup: -ota_update_all, -ota_update or
  // -local_firmware_upload.
  std::vector<std::string> backupFolders() const {
    return test::backupFolders(dir() + "/home/HalvoControllerManagerBackups");
  }

  // Declared before sim_ and therefore destroyed after it, so the namespace outlives the simulator
  // running inside it.
  test::VethPair pair_{"hvfw0", "hvfw1", test::PeerEnd::OwnNamespace};
  test::SimProcess sim_;
};

TEST_F(HalvoctlFirmwareFleet, VersionsListsTheDialogsChoices) {
  // The target is matched without regard to case: 'vault door' finds Vault Door.
  const auto r = halvoctl(dir(), "versions 'vault door' --seconds 1");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The order is not by version number: the default release comes first, then the special one,
  // although 2.2.0-beta1 is the higher, then the older stable release.
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{"2.1.0 [latest]", "2.2.0-beta1 [special]", "2.0.3"}));
  const auto wifi = halvoctl(dir(), "versions 10.9.3.14 --seconds 1");
  EXPECT_EQ(wifi.lines, (std::vector<std::string>{"2.1.0 [latest]"}));
}

TEST_F(HalvoctlFirmwareFleet, UpdateAllUpdatesAndSkipsByTheFleetRules) {
  const auto r = halvoctl(dir(), "update --all --seconds 1", "1234");
  // Skipped controllers do not count as failures, so two updates and two skips still exit with 0.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 4u) << r.err;
  EXPECT_TRUE(has(r.lines, "updated Vault Door 2.1.0")) << r.err;
  EXPECT_TRUE(has(r.lines, "updated Safe Dial 2.1.0")) << r.err;
  EXPECT_TRUE(has(r.lines, "skipped Bookshelf: special build 1.5.0-beta2"));
  EXPECT_TRUE(has(r.lines, "skipped Virtual Door: mock controller"));
  const auto saved = backupFolders();
  // One backup for each updated controller; the two skipped ones get none.
  EXPECT_EQ(saved.size(), 2u);
  for (const auto& s : saved) EXPECT_TRUE(s.ends_with("-ota_update_all")) << s;
  // Progress went to stderr, one line per stage.
  EXPECT_NE(r.err.find("halvoctl: Vault Door: uploading firmware to device"), std::string::npos)
      << r.err;

  // --include-special lets the default channel replace the special build too.
  const auto special = halvoctl(dir(), "update bookshelf --include-special --seconds 1", "1234");
  EXPECT_EQ(special.exitCode, 0) << special.err;
  EXPECT_EQ(special.lines, std::vector<std::string>{"updated Bookshelf 2.1.0"}) << special.err;
}

TEST_F(HalvoctlFirmwareFleet, UpdateOfAChosenVersionReachesASpecialBuildAndFailsWhereMissing) {
  // Release 2.0.3 exists for the Ethernet board only, so Safe Dial cannot have it. Bookshelf runs
  // a special build, yet needs no --include-special once a version is chosen.
  const auto r =
      halvoctl(dir(), "update Bookshelf 'safe dial' Nowhere --version 2.0.3 --seconds 1", "1234");
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         "updated Bookshelf 2.0.3 (installed without a checksum: the manifest "
                         "gives none)",
                         "failed Safe Dial: selected version 2.0.3 is not available for Safe Dial",
                         "failed Nowhere: not found"}))
      << r.err;
  // Only the image with a checksum is said to be verified.
  EXPECT_NE(r.err.find("halvoctl: Bookshelf: verifying filesystem"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("verifying firmware"), std::string::npos) << r.err;
  const auto saved = backupFolders();
  // Only Bookshelf got as far as a backup. The suffix also tells the jobs apart, as a name ending
  // in -ota_update_all would not pass.
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(saved[0].ends_with("-ota_update")) << saved[0];
}

// The download reports every 512 KiB, 6.25% of this image; stderr keeps the first report of
// each tenth.
TEST_F(HalvoctlFirmwareFleet, TransferProgressIsThinnedToEveryTenthPercent) {
  const auto r = halvoctl(dir(), "update 'safe dial' --seconds 1", "1234");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> download;
  std::istringstream err(r.err);
  const std::string prefix = "halvoctl: Safe Dial: downloading firmware";
  for (std::string line; std::getline(err, line);) {
    if (line.starts_with(prefix)) download.push_back(line.substr(prefix.size()));
  }
  // The 8 MiB image gives 16 reports, shown with the fraction cut off. The empty entry is the
  // stage line without a percentage. 6.25% is still in the first tenth and is dropped; 12.5%
  // prints as 12%, 18.75% falls in the same tenth and is dropped, and 25% opens the next.
  EXPECT_EQ(download,
            (std::vector<std::string>{"", " (12%)", " (25%)", " (31%)", " (43%)", " (50%)",
                                      " (62%)", " (75%)", " (81%)", " (93%)", " (100%)"}))
      << r.err;
}

TEST_F(HalvoctlFirmwareFleet, InstallUploadsTheBundleAndWaitsForItsVersion) {
  const std::string bundle = dir() + "/door.zip";
  writeZip(bundle, {{"app.bin", std::string(4000, 'a')},
                    {"littlefs.bin", std::string(2000, 'f')},
                    {"manifest.json", R"({"version": "3.1.0"})"}});
  const std::string report = dir() + "/install.csv";
  const auto r =
      halvoctl(dir(), "install 'Vault Door' " + bundle + " --seconds 1 --report " + report, "1234");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.lines, std::vector<std::string>{"installed Vault Door 3.1.0"}) << r.err;
  const auto records = test::parseCsv(test::readAll(report));
  // The header and one controller. The indexes below are column positions (0 time, 1 job, 2
  // controller, 8 outcome, 11 version afterwards, 13 seconds taken), so a column inserted among
  // them shifts these checks.
  ASSERT_EQ(records.size(), 2u);
  ASSERT_EQ(records[1].size(), 14u);
  EXPECT_EQ(records[1][1], "install");
  EXPECT_EQ(records[1][2], "Vault Door");
  EXPECT_EQ(records[1][8], "done");
  EXPECT_EQ(records[1][11], "3.1.0");
  // Stamped with its end and length: the pauses around the restart alone take seconds.
  EXPECT_FALSE(records[1][0].starts_with("1970")) << records[1][0];
  EXPECT_GE(std::stod(records[1][13]), 1.0) << records[1][13];
  std::vector<std::string> uploads;
  // The record holds other requests too; the default given to value() lets entries without a path
  // be passed over instead of throwing.
  for (const auto& line : sim_.record()) {
    if (line.value("path", "") != "/api/ota/upload") continue;
    const json u = line["upload"];
    uploads.push_back(u.value("target", "") + " " + u.value("file_name", "") + " " +
                      u["manifest"].value("version", ""));
  }
  // The order is part of the check: the filesystem goes first, then the application, and both
  // carry the version from the bundle's manifest.
  EXPECT_EQ(uploads, (std::vector<std::string>{"fs littlefs.bin 3.1.0", "app app.bin 3.1.0"}));
  const auto saved = backupFolders();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(saved[0].ends_with("-local_firmware_upload")) << saved[0];

  // Two binaries declare no version: any answer after the restart will do.
  const std::string app = test::writeFile(dir(), "app.bin", std::string(4000, 'b'));
  const std::string filesystem = test::writeFile(dir(), "fs.bin", std::string(2000, 'g'));
  const auto two =
      halvoctl(dir(), "install 10.9.3.11 " + app + " " + filesystem + " --seconds 1", "1234");
  EXPECT_EQ(two.exitCode, 0) << two.err;
  ASSERT_EQ(two.lines.size(), 1u) << two.err;
  EXPECT_TRUE(two.lines[0].starts_with("installed Vault Door ")) << two.lines[0];

  // An empty image beside a good one: no backup and no upload, not even the good one's.
  const auto uploadsBefore = [&] {
    size_t n = 0;
    for (const auto& line : sim_.record()) n += line.value("path", "") == "/api/ota/upload";
    return n;
  };
  const size_t sent = uploadsBefore();
  const size_t folders = backupFolders().size();
  const std::string empty = test::writeFile(dir(), "empty.bin", "");
  // The position of the argument decides the image's role: the same empty.bin is reported as the
  // app image when first and as the filesystem image when second.
  for (const auto& [files, error] :
       {std::pair{empty + " " + filesystem, "firmware app image empty.bin is empty"},
        std::pair{app + " " + empty, "firmware filesystem image empty.bin is empty"}}) {
    const auto half = halvoctl(dir(), "install 10.9.3.11 " + files + " --seconds 1", "1234");
    EXPECT_EQ(half.exitCode, 1) << half.err;
    // The failure names the target as it was typed, while the successful install by address above
    // prints Vault Door.
    EXPECT_EQ(half.lines, std::vector<std::string>{"failed 10.9.3.11: " + std::string(error)});
  }
  EXPECT_EQ(uploadsBefore(), sent);
  EXPECT_EQ(backupFolders().size(), folders);
}

// The manifest address is read from the settings once, when the command starts: an edit of
// settings.json while it runs, made here by the manifest server on its first request, reaches
// the next command only.
TEST_F(HalvoctlFirmwareFleet, AnEditOfTheSettingsDuringAnUpdateKeepsItsManifestAddress) {
  // Atomic because the servers' handlers count on their own threads while the test reads.
  std::atomic<int> asked{0}, askedAfterEdit{0};
  const std::string settings = dir() + "/config/HalvoControllerManager/settings.json";
  // Replaces the whole file. The temporary stream is closed at the end of its statement, so the
  // settings are complete on disk when the function returns.
  auto manifestAt = [&settings](const std::string& url) {
    fs::create_directories(fs::path(settings).parent_path());
    std::ofstream(settings, std::ios::binary) << json{{"cloud_manifest_url", url}}.dump();
  };
  // Declared after the counters and manifestAt, which their handlers use, so the servers are
  // destroyed before them. first is destroyed before second, whose address its handler asks for.
  test::TestServer first, second;
  second.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++askedAfterEdit;
    res.status = 404;
  });
  ASSERT_TRUE(second.start());
  first.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++asked;
    // Written before the answer goes out, so the settings already name the second server when the
    // first controller's request ends.
    manifestAt(second.url("/m"));
    res.status = 404;
  });
  ASSERT_TRUE(first.start());
  // The commands below call runHalvoctl directly, because halvoctl() would put a manifest address
  // in the environment and the test is about the one in the settings.
  manifestAt(first.url("/m"));

  // One at a time, so that the second controller's manifest is asked after the edit.
  const auto r =
      test::runHalvoctl(dir(), "update --all --parallel 1 --seconds 1", "HALVO_ADMIN_CODE=1234");
  EXPECT_EQ(r.exitCode, 1) << r.err;
  // Vault Door and Safe Dial each ask once and get a 404. Bookshelf, a special build, and Virtual
  // Door, a mock, are skipped without asking.
  EXPECT_EQ(asked.load(), 2) << r.err;
  EXPECT_EQ(askedAfterEdit.load(), 0) << r.err;

  const auto next = test::runHalvoctl(dir(), "versions 'vault door' --seconds 1");
  EXPECT_EQ(next.exitCode, 1) << next.err;
  EXPECT_EQ(askedAfterEdit.load(), 1) << next.err;
}

}  // namespace
}  // namespace halvo
