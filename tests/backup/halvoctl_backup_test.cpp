// `halvoctl backup` as cron runs it: no display, the admin code only in the environment,
// controllers found by discovery on a veth pair.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "common/json.h"
#include "sim/sim_process.h"
#include "testkit/editor_files.h"
#include "testkit/halvoctl_runner.h"
#include "testkit/netns.h"
#include "testkit/temp_dir.h"
#include "testkit/test_files.h"
#include "testkit/wait.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

// halvoctl in dir with the admin code in its environment when given.
test::HalvoctlRun halvoctl(const std::string& dir, const std::string& args,
                           const std::string& code = "") {
  // With no code given, the variable is left out altogether instead of being set to an empty
  // value.
  return test::runHalvoctl(dir, args, code.empty() ? "" : "HALVO_ADMIN_CODE=" + code);
}

TEST(HalvoctlBackup, BadArgumentsExitWith2AndNothingOnStdout) {
  const test::TempDir temp("halvoctl-backup");
  ASSERT_FALSE(temp.path().empty());
  const std::string dir = temp.path();
  // These cover a missing target, --all combined with a target, options with a missing or empty
  // value, zero seconds, options the command does not accept and a repeated --report.
  for (auto args : {"backup", "backup --all door", "backup --root", "backup --root= door",
                    "backup --seconds 0 door", "backup --fast door", "backup --admin 1 door",
                    "backup --report= door", "backup --all --report a --report b"}) {
    const auto r = halvoctl(dir, args);
    // Status 2 is kept for wrong usage. The other tests here expect 1 when the arguments were fine
    // but a backup or its report failed.
    EXPECT_EQ(r.exitCode, 2) << args;
    EXPECT_TRUE(r.lines.empty()) << args;
    // Exactly one newline on stderr means the complaint is a single line, which keeps cron mail
    // short.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << args << ": " << r.err;
  }
  const auto help = halvoctl(dir, "--help");
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(std::any_of(help.lines.begin(), help.lines.end(), [](const std::string& l) {
    return l.find("backup [--all | TARGET...] [--root DIR] [--report FILE] [--seconds N]") !=
           std::string::npos;
  }));
}

// The settings file as the operator edited it: what halvoctl cannot use is said once on stderr,
// and the rest is used.
TEST(HalvoctlSettings, WhatTheSettingsFileCannotGiveIsSaidOnStderr) {
  const test::TempDir temp("halvoctl-settings");
  ASSERT_FALSE(temp.path().empty());
  const std::string dir = temp.path();
  const std::string file = dir + "/config/HalvoControllerManager/settings.json";
  fs::create_directories(fs::path(file).parent_path());
  const std::string relative =
      "halvoctl: settings: backup_root: \"halvo-backups\" is a relative "
      "path, which would depend on the folder the program was started "
      "in; left out\n";
  struct Case {
    std::string text, encoding, note;
  };
  // Each row pairs a file's text and encoding with the one note to look for. The first text has
  // two unusable values, but the loop checks only the backup_root note; the address note is
  // checked after the loop.
  const Case cases[] = {
      {"{\"backup_root\": 5, \"extra_addresses\": [\"8.8.8.8\"]}", "utf-8",
       "halvoctl: settings: backup_root: a number, not a text; left out\n"},
      {"{\"backup_root\": \"/srv/b\", \"cloud_manifest_url\": 7}", "utf-8",
       "halvoctl: settings: cloud_manifest_url: a number, not a text; left out\n"},
      {"{\"backup_root\": \"halvo-backups\"}", "utf-8", relative},
      {"{\"backup_root\": \"/srv/b\"}", "utf-16",
       "halvoctl: settings: " + file +
           " cannot be read (the file is UTF-16; save it as UTF-8); its settings are not used\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(test::writeAsPythonDoes(file, c.text, c.encoding, "\\r\\n"));
    // No controller is called nowhere, so the run ends with 1 whatever the settings say. The
    // settings notes must appear all the same.
    const auto r = halvoctl(dir, "backup nowhere --seconds 1");
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const auto at = r.err.find(c.note);
    EXPECT_NE(at, std::string::npos) << r.err;
    // The second search starts one character past the first hit, so it finds only a repeat. If the
    // note was missing, at + 1 wraps round to 0 and this search finds nothing either, leaving just
    // the check above to fail.
    EXPECT_EQ(r.err.find(c.note, at + 1), std::string::npos) << "said twice: " << r.err;
  }
  // The other keys of the first file were still used.
  ASSERT_TRUE(test::writeAsPythonDoes(file, cases[0].text, "utf-8", "\\r\\n"));
  EXPECT_NE(
      halvoctl(dir, "backup nowhere --seconds 1")
          .err.find("halvoctl: settings: extra_addresses: 8.8.8.8: not a private IPv4 address"),
      std::string::npos);
  EXPECT_FALSE(fs::exists(dir + "/halvo-backups"));
}

// Three simulated controllers that give three different outcomes under the admin code 1234: Vault
// Door accepts it, Virtual Door is skipped for its chip, and Safe Dial wants 7777 and refuses.
// Tests rely on this mix for their line counts and exit statuses, so a change to one controller
// affects them all.
class HalvoctlBackupFleet : public testing::Test {
 protected:
  void SetUp() override {
    HALVO_REQUIRE_VETH(pair_);
    // The host end and the controllers share one /24, so they reach each other directly. The
    // addresses have to exist before the simulator starts on them.
    ASSERT_TRUE(pair_.addHostAddress("10.9.1.1/24"));
    for (auto a : {"10.9.1.11/24", "10.9.1.12/24", "10.9.1.13/24"})
      ASSERT_TRUE(pair_.addPeerAddress(a));
    // UDP off: halvoctl binds the discovery port itself and finds the fleet by its sweep.
    const json fleet = {
        {"controllers",
         json::array({test::controllerAt("10.9.1.11", {{"name", "Vault Door"},
                                                       {"room", "Vault"},
                                                       {"admin_code", "1234"},
                                                       {"reads_need_admin", true}}),
                      test::controllerAt(
                          "10.9.1.12",
                          {{"name", "Virtual Door"}, {"room", "Vault"}, {"chip", "VIRTUAL-01"}}),
                      test::controllerAt("10.9.1.13", {{"name", "Safe Dial"},
                                                       {"room", "Vault"},
                                                       {"admin_code", "7777"},
                                                       {"reads_need_admin", true}})})}};
    ASSERT_TRUE(sim_.start(fleet, pair_.peerNamespace())) << sim_.stderrText();
    // Waiting here lets the tests use a discovery time of one second without racing the
    // simulator's start. A fatal failure in SetUp keeps the test body from running.
    ASSERT_TRUE(test::waitUntilDiscovered(dir(), {"10.9.1.11", "10.9.1.12", "10.9.1.13"}));
  }

  // The simulator's folder is also halvoctl's working folder, so reports, settings and relative
  // backup roots end up below it.
  std::string dir() const { return sim_.dir(); }

  // Members are destroyed in reverse order, so the simulator goes before the network pair it runs
  // on. Keep pair_ declared first.
  test::VethPair pair_{"hvct0", "hvct1", test::PeerEnd::OwnNamespace};
  test::SimProcess sim_;
};

TEST_F(HalvoctlBackupFleet, AllBacksUpEveryControllerAndReportsOneLineEach) {
  const auto r = halvoctl(dir(), "backup --all --root backups-rel --seconds 1", "1234");
  // One failed controller is enough for status 1, even though another was backed up in the same
  // run.
  EXPECT_EQ(r.exitCode, 1) << r.err;
  ASSERT_EQ(r.lines.size(), 3u) << r.err;
  std::string okPath;
  for (const auto& line : r.lines) {
    // The prefix \"ok Vault Door \" is 14 characters long, so the rest of the line is the path of
    // the saved config.json.
    if (line.starts_with("ok Vault Door ")) okPath = line.substr(14);
  }
  ASSERT_FALSE(okPath.empty()) << r.lines[0] << "\n" << r.lines[1] << "\n" << r.lines[2];
  // A relative --root is taken from the working folder and printed absolute.
  EXPECT_TRUE(fs::path(okPath).is_absolute()) << okPath;
  EXPECT_EQ(okPath.find(dir() + "/backups-rel/vault_door__10_9_1_11/"), 0u) << okPath;
  // A run with --all marks its folders manual_backup_all, while a run with named targets uses
  // manual_backup.
  EXPECT_TRUE(okPath.ends_with("-manual_backup_all/config.json")) << okPath;
  EXPECT_TRUE(fs::is_regular_file(okPath));
  EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), "skipped Virtual Door: mock controller"),
            r.lines.end());
  EXPECT_NE(std::find_if(r.lines.begin(), r.lines.end(),
                         [](const std::string& l) {
                           // Only the start is compared, up to the status code; the text after
                           // http_401: is left open. The code 1234 was sent to a controller that
                           // expects 7777.
                           return l.starts_with("failed Safe Dial: backup fetch failed: http_401:");
                         }),
            r.lines.end());
  // The code never reaches the command line; no settings file is written.
  EXPECT_FALSE(fs::exists(dir() + "/config/HalvoControllerManager/settings.json"));
}

TEST_F(HalvoctlBackupFleet, ReportListsEveryControllerAndOneThatCannotBeWrittenFails) {
  // The test does not create the reports folder, so writing the report has to.
  const std::string path = dir() + "/reports/nightly.csv";
  const auto r = halvoctl(dir(), "backup --all --seconds 1 --report " + path, "1234");
  EXPECT_EQ(r.exitCode, 1) << r.err;
  ASSERT_EQ(r.lines.size(), 3u) << r.err;
  std::string okPath, error;
  for (const auto& line : r.lines) {
    if (line.starts_with("ok Vault Door ")) okPath = line.substr(14);
    // \"failed Safe Dial: \" is 18 characters long. The remaining reason must turn up unchanged in
    // the report's detail column.
    if (line.starts_with("failed Safe Dial: ")) error = line.substr(18);
  }
  const auto records = test::parseCsv(test::readAll(path));
  // Four records are the header and three controllers, which is why the loop below starts at 1.
  ASSERT_EQ(records.size(), 4u) << test::readAll(path);
  // job, controller, outcome, detail, backup: one record per controller in list order.
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 1; i < records.size(); ++i) {
    ASSERT_EQ(records[i].size(), 14u);
    rows.push_back({records[i][1], records[i][2], records[i][8], records[i][9], records[i][12]});
  }
  // The order is by name here, not by address: Safe Dial is .13 and still comes first. The report
  // says done where stdout says ok, and it names the backup's folder where stdout names the
  // config.json inside it.
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{
                      {"backup", "Safe Dial", "failed", error, ""},
                      {"backup", "Vault Door", "done", "", fs::path(okPath).parent_path().string()},
                      {"backup", "Virtual Door", "skipped", "mock controller", ""}}));

  // A report whose folder is a file: the result line still comes, then the error and exit 1.
  const std::string blocker = test::writeFile(dir(), "blocker", "not a folder");
  // Nothing can be created below a regular file, so the report must fail while the backup itself
  // succeeds. Status 1 therefore comes from the report alone.
  const auto bad =
      halvoctl(dir(), "backup 10.9.1.11 --seconds 1 --report " + blocker + "/nightly.csv", "1234");
  EXPECT_EQ(bad.exitCode, 1) << bad.err;
  ASSERT_EQ(bad.lines.size(), 1u) << bad.err;
  EXPECT_TRUE(bad.lines[0].starts_with("ok Vault Door /")) << bad.lines[0];
  EXPECT_NE(bad.err.find("halvoctl: error: report not written: "), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find(blocker), std::string::npos) << bad.err;
}

TEST_F(HalvoctlBackupFleet, TargetsByAddressAndLabelAndNotFound) {
  const std::string root = dir() + "/nightly";
  const auto r = halvoctl(
      dir(), "backup 'vault DOOR' 10.9.1.13 Nowhere --root " + root + " --seconds 1", "1234");
  EXPECT_EQ(r.exitCode, 1) << r.err;
  ASSERT_EQ(r.lines.size(), 3u) << r.err;
  EXPECT_EQ(r.lines.back(), "failed Nowhere: not found");
  const auto ok = std::find_if(r.lines.begin(), r.lines.end(), [](const std::string& l) {
    return l.starts_with("ok Vault Door ");
  });
  ASSERT_NE(ok, r.lines.end());
  EXPECT_TRUE(ok->ends_with("-manual_backup/config.json")) << *ok;
  EXPECT_EQ(ok->find("ok Vault Door " + root + "/vault_door__10_9_1_11/"), 0u) << *ok;

  // The same controller on its own gives 0, which shows that the status above came from the other
  // two targets.
  const auto one = halvoctl(dir(), "backup 10.9.1.11 --root " + root + " --seconds 1", "1234");
  EXPECT_EQ(one.exitCode, 0) << one.err;
  ASSERT_EQ(one.lines.size(), 1u);
  EXPECT_TRUE(one.lines[0].starts_with("ok Vault Door /")) << one.lines[0];
}

TEST_F(HalvoctlBackupFleet, TheSettingsFilesRootIsUsedWithoutRoot) {
  fs::create_directories(dir() + "/config/HalvoControllerManager");
  const std::string root = dir() + "/from-settings";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before halvoctl reads it.
  std::ofstream(dir() + "/config/HalvoControllerManager/settings.json")
      << json({{"backup_root", root}}).dump();
  const auto r = halvoctl(dir(), "backup 'Vault Door' --seconds 1", "1234");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 1u) << r.err;
  EXPECT_EQ(r.lines[0].find("ok Vault Door " + root + "/vault_door__10_9_1_11/"), 0u) << r.lines[0];

  // A leading ~/ is the home folder; a relative root is refused and the default used.
  const std::string settings = dir() + "/config/HalvoControllerManager/settings.json";
  // Both expected folders lie under home in the run's folder, which is the home folder halvoctl
  // sees. The second is the default that replaces a relative root.
  const std::pair<const char*, std::string> roots[] = {
      {"~/halvo-backups", dir() + "/home/halvo-backups"},
      {"halvo-backups", dir() + "/home/HalvoControllerManagerBackups"}};
  for (const auto& [stored, used] : roots) {
    std::ofstream(settings) << json({{"backup_root", stored}}).dump();
    const auto b = halvoctl(dir(), "backup 'Vault Door' --seconds 1", "1234");
    EXPECT_EQ(b.exitCode, 0) << b.err;
    ASSERT_EQ(b.lines.size(), 1u) << b.err;
    EXPECT_EQ(b.lines[0].find("ok Vault Door " + used + "/vault_door__10_9_1_11/"), 0u)
        << b.lines[0];
  }
  // Neither setting may be taken literally: no folder called ~ and no halvo-backups in the working
  // folder.
  EXPECT_FALSE(fs::exists(dir() + "/~"));
  EXPECT_FALSE(fs::exists(dir() + "/halvo-backups"));
}

// A nightly `backup --all` over a prop with a 300-character name, one whose persistent log
// has grown to 3 MiB and one that fails: the files on disk and the lines that say so.
TEST(HalvoctlBackupFolders, LongNamesACutLogAndAFailureThatLeavesNothing) {
  test::VethPair pair("hvbf0", "hvbf1", test::PeerEnd::OwnNamespace);
  HALVO_REQUIRE_VETH(pair);
  ASSERT_TRUE(pair.addHostAddress("10.9.61.1/24"));
  for (auto a : {"10.9.61.11/24", "10.9.61.12/24", "10.9.61.13/24"})
    ASSERT_TRUE(pair.addPeerAddress(a));
  std::string longName;  // "Tür 7 Gewölbe " and so on: multibyte characters throughout
  // size() counts bytes, and ü and ö take two each in UTF-8, so the name passes 300 bytes before
  // it reaches 300 characters.
  for (int i = 0; longName.size() < 300; ++i)
    longName += "T\u00fcr " + std::to_string(i) + " Gew\u00f6lbe ";
  // Both configuration routes fail for Broken, so the backup cannot get the configuration from the
  // one when the other gives an error.
  const json configRoutes = {"/api/config", "/api/config_snapshot"};
  const json fleet = {
      {"controllers",
       json::array(
           {test::controllerAt("10.9.61.11", {{"name", longName}}),
            test::controllerAt("10.9.61.12",
                               {{"name", "Chatty"}, {"persistent_log_bytes", 3 * 1024 * 1024}}),
            test::controllerAt(
                "10.9.61.13", {{"name", "Broken"},
                               {"faults", {{{"kind", "http_error"}, {"paths", configRoutes}}}}})})},
      {"udp", {{"enabled", false}}}};
  test::SimProcess sim;
  ASSERT_TRUE(sim.start(fleet, pair.peerNamespace())) << sim.stderrText();
  ASSERT_TRUE(test::waitUntilDiscovered(sim.dir(), {"10.9.61.11", "10.9.61.12", "10.9.61.13"}));

  const std::string root = sim.dir() + "/nightly";
  const auto r = halvoctl(sim.dir(), "backup --all --root " + root + " --seconds 1");
  EXPECT_EQ(r.exitCode, 1) << r.err;
  ASSERT_EQ(r.lines.size(), 3u) << r.out << r.err;
  std::map<std::string, std::string> lines;
  for (const auto& line : r.lines) {
    for (const std::string& name : {longName, std::string("Chatty"), std::string("Broken")}) {
      // The separator after the name is part of the match, so a line is filed only under its full
      // name. Skipped lines are not collected, and the count below would then fall short of three.
      if (line.starts_with("ok " + name + " ") || line.starts_with("failed " + name + ": "))
        lines[name] = line;
    }
  }
  ASSERT_EQ(lines.size(), 3u) << r.out;

  // The 4 covers \"ok \" before the name and the space after it.
  const std::string longPath = lines[longName].substr(4 + longName.size());
  ASSERT_TRUE(fs::is_regular_file(longPath)) << lines[longName];
  // The path is root, controller folder, backup folder, config.json, so two steps up from the file
  // give the controller's folder.
  const std::string folderName = fs::path(longPath).parent_path().parent_path().filename();
  EXPECT_LE(folderName.size(), 200u) << folderName;
  // A two-byte letter turns into one underscore: \"Tür 0 Gewölbe \" becomes t_r_0_gew_lbe_. The
  // name is shortened to fit the limit, but the address at the end must survive whole.
  EXPECT_TRUE(folderName.starts_with("t_r_0_gew_lbe_t_r_1_gew_lbe_")) << folderName;
  EXPECT_TRUE(folderName.ends_with("__10_9_61_11")) << folderName;

  const std::string cut = " (persistent event log cut at 2 MiB: the controller's log is longer)";
  ASSERT_TRUE(lines["Chatty"].ends_with(cut)) << lines["Chatty"];
  // \"ok Chatty \" is 10 characters. The path is what lies between it and the note about the cut.
  const std::string chattyPath =
      lines["Chatty"].substr(10, lines["Chatty"].size() - 10 - cut.size());
  const auto chattyFolder = fs::path(chattyPath).parent_path();
  const std::string log = test::readAll(chattyFolder / "persistent-events.ndjson");
  // The log may stop up to 255 bytes short of 2 MiB (2,097,152 bytes), since an event that does
  // not fit whole is dropped, but it may never go over.
  EXPECT_GT(log.size(), 2 * 1024 * 1024 - 256);
  EXPECT_LE(log.size(), 2 * 1024 * 1024);
  // The loop below depends on this final newline. Without it find would return npos, end + 1 would
  // wrap to 0 and the walk could start over from the beginning.
  ASSERT_TRUE(log.ends_with("\n"));
  // Every line is a whole event.
  for (size_t at = 0; at < log.size();) {
    const size_t end = log.find('\n', at);
    ASSERT_TRUE(parseOneObject(log.substr(at, end - at))) << at;
    at = end + 1;
  }
  const auto meta = parseOneObject(test::readAll(chattyFolder / "metadata.json"));
  ASSERT_TRUE(meta);
  // rfind with position 0 matches only at the start, so this is a prefix test. A missing key gives
  // an empty string and fails it.
  EXPECT_EQ((*meta)["event_logs"]
                .value("persistent_events_export_error", "")
                .rfind("cut at 2 MiB: the controller's log is longer; ", 0),
            0u)
      << (*meta)["event_logs"];

  EXPECT_TRUE(lines["Broken"].starts_with("failed Broken: backup fetch failed: http_500:"));
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(root)) top.push_back(e.path().filename());
  // A directory iterator gives no fixed order, so the names are sorted before the comparison. Two
  // entries for three controllers show that the failed one left no folder behind.
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"chatty__10_9_61_12", folderName})) << "no broken__";
}

// SIGINT or SIGTERM during `backup --all` over controllers that answer slowly: the controller
// under way is finished, the rest are skipped without a request, and the exit status is 130.
TEST(HalvoctlBackupStop, ASignalStopsAfterTheControllerUnderWay) {
  test::VethPair pair("hvst0", "hvst1");
  HALVO_REQUIRE_VETH(pair);
  ASSERT_TRUE(pair.addHostAddress("10.9.2.1/24"));
  const std::vector<std::string> ips = {"10.9.2.11", "10.9.2.12", "10.9.2.13"};
  json controllers = json::array();
  for (const auto& ip : ips) {
    ASSERT_TRUE(pair.addPeerAddress(ip + "/24"));
    // The 1.5 second delay on /api/config keeps the first controller busy long enough for the
    // signal to arrive during its backup.
    controllers.push_back(test::controllerAt(
        ip, {{"name", "Door " + ip.substr(ip.size() - 2)},
             {"faults", {{{"kind", "slow"}, {"ms", 1500}, {"paths", {"/api/config"}}}}}}));
  }
  test::SimProcess sim;
  ASSERT_TRUE(sim.start({{"controllers", controllers}, {"udp", {{"enabled", false}}}}))
      << sim.stderrText();
  ASSERT_TRUE(test::waitUntilDiscovered(sim.dir(), ips));

  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    // Both rounds use the same simulator, so a root named after the signal number keeps their
    // backups and reports apart.
    const std::string root = sim.dir() + "/stopped-" + std::to_string(sig);
    test::HalvoctlChild child(sim.dir(), {"backup", "--all", "--root", root, "--seconds", "1",
                                          "--report", root + ".csv"});
    ASSERT_TRUE(child.started());
    // The first controller is under way once its progress line is out.
    std::string first;
    ASSERT_TRUE(test::waitFor(
        [&] {
          // Output may be read in mid-line. If the newline is not there yet, the length passed to
          // substr is huge and it takes what there is, which is why first is later checked by its
          // start only. \"Backing up \" is 11 characters.
          const std::string err = child.err();
          const auto at = err.find("Backing up ");
          if (at == std::string::npos) return false;
          first = err.substr(at + 11, err.find('\n', at) - at - 11);
          return true;
        },
        std::chrono::seconds(60)));
    ASSERT_TRUE(child.signal(sig));
    const auto r = child.wait();

    // Both signals give 130, so a caller cannot tell SIGTERM from SIGINT by the status.
    EXPECT_EQ(r.exitCode, 130) << r.err;
    ASSERT_EQ(r.lines.size(), 3u) << r.out << r.err;
    EXPECT_TRUE(r.lines[0].starts_with("ok Door 11 " + root + "/")) << r.lines[0];
    EXPECT_TRUE(first.starts_with("Door 11")) << first;
    EXPECT_EQ(r.lines[1], "skipped Door 12: stopped");
    EXPECT_EQ(r.lines[2], "skipped Door 13: stopped");
    // The report lists the stopped ones too.
    std::vector<std::string> outcomes;
    // Columns 8 and 9 are outcome and detail. The header row is kept, so the expected list begins
    // with their titles, and a finished backup has an empty detail, hence \"done \" with a
    // trailing space.
    for (const auto& record : test::parseCsv(test::readAll(root + ".csv")))
      outcomes.push_back(record.at(8) + " " + record.at(9));
    EXPECT_EQ(outcomes, (std::vector<std::string>{"outcome detail", "done ", "skipped stopped",
                                                  "skipped stopped"}));
  }
  // The skipped controllers were never asked for their configuration.
  std::set<std::string> asked;
  // The simulator's record spans both rounds and the discovery before them. The set folds the
  // repeated requests to the first controller into one entry, and an address of a skipped
  // controller would show up as a second.
  for (const auto& line : sim.record())
    if (line.value("path", "") == "/api/config") asked.insert(line.value("address", ""));
  EXPECT_EQ(asked, std::set<std::string>{"10.9.2.11:80"});
}

}  // namespace
}  // namespace halvo
