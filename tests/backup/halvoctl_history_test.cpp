// Backups an operator uses: the history of one controller, the differences between two
// configurations, a restore that reads back what it sent, and prune. Through halvoctl against the
// simulator on a veth pair, as an operator's terminal reaches the props.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/json.h"
#include "sim/sim_process.h"
#include "testkit/halvoctl_runner.h"
#include "testkit/netns.h"
#include "testkit/temp_dir.h"
#include "testkit/test_files.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

// The tests quote these values in their expected lines: pin 4, door_sensor and a reset delay of 5
// appear in the differences below. Changing one here means changing those lines too.
const json kDoorConfig = {
    {"device", {{"name", "Door"}}},
    {"io", {{"inputs", json::array({{{"pin", 4}, {"name", "door_sensor"}}})}}},
    {"game", {{"reset_delay_s", 5}}},
};

// Splits on whitespace, so a path holding a blank would come apart. Callers count on paths without
// blanks when they take a folder from one field of a line.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The requests a controller received after the first `from` lines of the record.
std::vector<json> requestsTo(const test::SimProcess& sim, const std::string& ip, size_t from = 0) {
  // `from` indexes the record of the whole simulator, not the requests of this address. A test
  // notes record().size() before a command and passes it here to see only what came later. An
  // entry without an address reads as "" and so never matches.
  std::vector<json> out;
  const auto record = sim.record();
  for (size_t i = from; i < record.size(); ++i) {
    if (record[i].value("address", "") == ip + ":80") out.push_back(record[i]);
  }
  return out;
}

// Reads are dropped because a dry run or a refusal may still read from the controller; what must
// stay empty is the list of POSTs. The order of the record is kept, so posts[0] is the first one
// sent.
std::vector<json> postsTo(const test::SimProcess& sim, const std::string& ip, size_t from = 0) {
  auto all = requestsTo(sim, ip, from);
  std::erase_if(all, [](const json& l) { return l.value("method", "") != "POST"; });
  return all;
}

// A configuration file as an editor saves it: Python's json module with its keys in reverse
// order and four-space indentation.
bool writeReordered(const std::string& path, const json& config) {
  const std::string source = path + ".source";
  // The unnamed stream closes at the end of this statement, so the file is complete before python3
  // opens it.
  std::ofstream(source) << config.dump();
  // The shell sees the script in double quotes, so the Python inside uses only single quotes. The
  // two paths stand in single quotes and must not contain one.
  const std::string command =
      "python3 -c \"import json, sys\n"
      "def rev(v):\n"
      "    if isinstance(v, dict): return {k: rev(v[k]) for k in reversed(list(v))}\n"
      "    if isinstance(v, list): return [rev(x) for x in v]\n"
      "    return v\n"
      "json.dump(rev(json.load(open(sys.argv[1]))), open(sys.argv[2], 'w'), indent=4)\" '" +
      source + "' '" + path + "'";
  const bool ok = std::system(command.c_str()) == 0;
  fs::remove(source);
  return ok;
}

// The temporary folder belongs to the fixture and not to the simulator, so backups outlive a
// change of fleet within one test. That lets a test back up a controller, move it and still find
// its earlier folders.
class HalvoctlHistory : public testing::Test {
 protected:
  void SetUp() override {
    HALVO_REQUIRE_VETH(pair_);
    ASSERT_FALSE(temp_.path().empty());
    ASSERT_TRUE(pair_.addHostAddress("10.9.71.1/24"));
    for (auto a : {"10.9.71.11/24", "10.9.71.12/24", "10.9.71.14/24"})
      ASSERT_TRUE(pair_.addPeerAddress(a));
  }

  // A fresh simulator with these controllers (UDP off: the sweep finds them).
  void startFleet(const json& controllers, const std::vector<std::string>& ips) {
    // The old simulator is stopped by hand because the assignment below builds the new object
    // before it destroys the old one, and both fleets use the same peer namespace. The ASSERT
    // macros return without a value, so this helper has to stay void.
    if (sim_) sim_->stop();
    sim_ = std::make_unique<test::SimProcess>();
    ASSERT_TRUE(sim_->start({{"controllers", controllers}, {"udp", {{"enabled", false}}}},
                            pair_.peerNamespace()))
        << sim_->stderrText();
    // The commands that follow look for controllers for one second only, so the fleet must already
    // answer before a test goes on.
    ASSERT_TRUE(test::waitUntilDiscovered(dir(), ips));
  }

  // `extra` defaults to an empty object and not to null, since update() accepts only objects.
  static json controller(const std::string& ip, const std::string& name, const std::string& chip,
                         json extra = json::object()) {
    json c = test::controllerAt(
        ip, {{"name", name}, {"chip", chip}, {"config", kDoorConfig}, {"reboot_ms", 300}});
    // update() replaces a top-level value whole and does not merge into it. An extra "config" with
    // only device/name therefore leaves no io or game section from kDoorConfig.
    c.update(extra);
    return c;
  }

  // For commands that look for controllers: discovery is held to one second. offline() leaves the
  // option out and serves comparisons of two stored backups.
  test::HalvoctlRun halvoctl(const std::string& args) {
    return test::runHalvoctl(dir(), args + " --seconds 1");
  }
  test::HalvoctlRun offline(const std::string& args) { return test::runHalvoctl(dir(), args); }

  // The folder of a backup that `halvoctl backup TARGET` took.
  std::string backup(const std::string& target) {
    // The quotes keep a name such as Vault Door one argument.
    const auto r = halvoctl("backup '" + target + "' --root " + root());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Checked before lines[0] is used further. A function that returns a value cannot use ASSERT,
    // so a failure is recorded and an empty string returned.
    if (r.lines.size() != 1 || !r.lines[0].ends_with("/config.json")) {
      ADD_FAILURE() << r.out << r.err;
      return std::string();
    }
    // The last word of the line is the path of config.json; its parent is the folder of this one
    // backup, and the parent of that is the folder of the device.
    return fs::path(words(r.lines[0]).back()).parent_path().string();
  }

  std::string dir() const { return temp_.path(); }
  std::string root() const { return dir() + "/backups"; }

  // Members are destroyed in reverse order: the simulator goes first, then the folder, and the
  // veth pair with the namespace it ran in last.
  test::VethPair pair_{"hvhi0", "hvhi1", test::PeerEnd::OwnNamespace};
  test::TempDir temp_{"halvoctl-history"};
  std::unique_ptr<test::SimProcess> sim_;
};

TEST_F(HalvoctlHistory, OneHistoryAcrossARenameAndAMoveWithUnchangedMarksAndDifferences) {
  startFleet(json::array({controller("10.9.71.11", "Door", "C0FFEE01"),
                          controller("10.9.71.12", "Other", "D00D0002")}),
             {"10.9.71.11", "10.9.71.12"});
  // Two backups of the same configuration, so that the second one earns the "unchanged" mark in
  // the history.
  const std::string first = backup("Door");
  const std::string second = backup("Door");
  const std::string other = backup("Other");

  // The same chip, renamed, at another address, with a changed configuration.
  json changed = kDoorConfig;
  changed["device"]["name"] = "Vault Door";
  changed["game"]["reset_delay_s"] = 9;
  changed["game"]["hint"] = "on";
  changed["network"] = {{"dhcp", true}};
  startFleet(json::array({controller("10.9.71.14", "Vault Door", "C0FFEE01",
                                     {{"config", changed}, {"fw", "2.1.0"}})}),
             {"10.9.71.14"});
  const std::string newest = backup("Vault Door");
  // The two backups lie in different device folders, so a history that lists both must have joined
  // them by something other than the folder. What the two fleets share is the chip C0FFEE01.
  ASSERT_NE(fs::path(first).parent_path(), fs::path(newest).parent_path());

  const auto h = halvoctl("history 'Vault Door' --root " + root());
  EXPECT_EQ(h.exitCode, 0) << h.err;
  ASSERT_EQ(h.lines.size(), 3u) << h.out << h.err;
  // Newest first, each with the firmware it was taken from. The newest has no mark because its
  // configuration changed, and the oldest has none because nothing comes before it.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {newest, "2.1.0"}, {second, "2.0.0"}, {first, "2.0.0"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto w = words(h.lines[i]);
    ASSERT_GE(w.size(), 4u) << h.lines[i];
    // The first 15 characters of a folder name are its time: in 20270101-080000-manual_backup,
    // eight digits, a dash and six digits.
    EXPECT_EQ(w[0], fs::path(expected[i].first).filename().string().substr(0, 15));
    EXPECT_EQ(w[1], "manual-backup");
    EXPECT_EQ(w[2], expected[i].second);
    EXPECT_EQ(w[3], expected[i].first);
    // Only the second backup equals the one before it.
    EXPECT_EQ(w.size() == 5 && w[4] == "unchanged", i == 1) << h.lines[i];
  }
  EXPECT_EQ(h.out.find(other), std::string::npos);
  // The other controller is not listed now: its backup is offered for a replacement.
  EXPECT_NE(h.err.find("not listed: Other (chip D00D0002), newest backup " + other),
            std::string::npos)
      << h.err;

  const auto d = offline("diff " + first + " " + newest);
  // Exit codes of diff as this test holds them: 0 for no difference, 1 for differences, 2 when the
  // comparison could not be made. A script can thus tell a difference from a mistyped path.
  EXPECT_EQ(d.exitCode, 1) << d.err;
  // The whole list is compared, so order counts: changed values come before added ones, although
  // hint sorts before reset_delay_s. A new section is shown by its values, as /network/dhcp.
  EXPECT_EQ(d.lines, (std::vector<std::string>{"~ /device/name: \"Door\" -> \"Vault Door\"",
                                               "~ /game/reset_delay_s: 5 -> 9",
                                               "+ /game/hint: \"on\"", "+ /network/dhcp: true"}));
  // The other way round, and by the config.json.
  const auto back = offline("diff " + newest + "/config.json " + first);
  EXPECT_EQ(back.exitCode, 1);
  EXPECT_NE(std::find(back.lines.begin(), back.lines.end(), "- /network/dhcp: true"),
            back.lines.end());

  // Key order and spacing do not count; the live configuration is one side.
  const std::string edited = dir() + "/edited.json";
  ASSERT_TRUE(writeReordered(edited, changed));
  // Makes sure the rewritten file really has another layout; compact dump() output would make the
  // comparison below prove less.
  ASSERT_NE(test::readAll(edited).find("    "), std::string::npos);
  for (const std::string& args : {"diff " + first + " " + second, "diff " + edited + " " + newest,
                                  "diff live:'Vault Door' " + edited}) {
    const auto same = halvoctl(args);
    EXPECT_EQ(same.exitCode, 0) << args << ": " << same.out << same.err;
    EXPECT_TRUE(same.lines.empty()) << args;
  }
  // One side missing, a file that does not exist, a controller nobody answers for, and one
  // argument too many.
  for (const std::string& args :
       {"diff " + first, "diff " + first + " " + dir() + "/missing.json",
        "diff live:Nowhere " + first, "diff " + first + " " + newest + " extra"}) {
    const auto bad = halvoctl(args);
    EXPECT_EQ(bad.exitCode, 2) << args << ": " << bad.out << bad.err;
    EXPECT_TRUE(bad.lines.empty()) << args;
  }
}

TEST_F(HalvoctlHistory, RestoreOfASnapshotBackupSendsItsConfigRestartsAndReadsBack) {
  // The first configuration read fails, so the backup comes from the snapshot route.
  startFleet(
      json::array({controller(
          "10.9.71.11", "Door", "C0FFEE01",
          {{"faults", {{{"kind", "http_error"}, {"paths", {"/api/config"}}, {"count", 1}}}}})}),
      {"10.9.71.11"});
  // The fault has a count of 1 and is used up by this backup, so the later reads of /api/config
  // succeed.
  const std::string snapshot = backup("Door");
  const auto wrapper = parseOneValue(test::readAll(snapshot + "/config.json"));
  ASSERT_TRUE(wrapper && wrapper->contains("board") && wrapper->contains("config"));
  EXPECT_EQ((*parseOneValue(test::readAll(snapshot + "/metadata.json")))["source_route"],
            "/api/config_snapshot");

  // The controller changes since: another input pin, and the game section is gone.
  json changed = kDoorConfig;
  changed["io"]["inputs"][0]["pin"] = 5;
  changed.erase("game");
  const std::string file = test::writeFile(dir(), "changed.json", changed.dump(2));
  ASSERT_EQ(halvoctl("push Door " + file + " --root " + root()).lines,
            std::vector<std::string>{"pushed Door"});
  // The push restarted it: found again before the next command looks for it.
  ASSERT_TRUE(test::waitUntilDiscovered(dir(), {"10.9.71.11"}));

  // A hand push of the snapshot's config.json is refused: the wrapper never becomes the config.
  size_t seen = sim_->record().size();
  // `seen` was noted before this push, so the check for POSTs after the dry run covers the refused
  // push as well.
  const auto wrapped = halvoctl("push Door " + snapshot + "/config.json --root " + root());
  EXPECT_EQ(wrapped.exitCode, 1);
  ASSERT_EQ(wrapped.lines.size(), 1u) << wrapped.err;
  EXPECT_TRUE(wrapped.lines[0].starts_with("failed Door: the file is a configuration snapshot"))
      << wrapped.lines[0];

  // The dry run prints what the restore would change and sends nothing.
  const auto dry = halvoctl("restore Door " + snapshot + " --dry-run --root " + root());
  EXPECT_EQ(dry.exitCode, 0) << dry.err;
  // The differences run from the live configuration to the backup: pin 5 is running and 4 would
  // return, and the erased game section would be added.
  EXPECT_EQ(dry.lines,
            (std::vector<std::string>{"~ /io/inputs/0/pin: 5 -> 4", "+ /game/reset_delay_s: 5"}));
  EXPECT_TRUE(postsTo(*sim_, "10.9.71.11", seen).empty());

  seen = sim_->record().size();
  const auto r = halvoctl("restore Door " + snapshot + " --root " + root());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.lines, std::vector<std::string>{"restored Door (verified)"}) << r.err;
  const auto posts = postsTo(*sim_, "10.9.71.11", seen);
  // Exactly two POSTs, the configuration and the restart. The ASSERT also guards the indexing
  // below.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0]["path"], "/api/config");
  // The body must be the inner config in compact form, without the board and the rest of the
  // wrapper around it.
  EXPECT_EQ(posts[0]["body"], dumpCompact((*wrapper)["config"]));
  EXPECT_EQ(posts[1]["path"], "/api/device/reboot");
  // Read back after the restart.
  const auto after = requestsTo(*sim_, "10.9.71.11", seen);
  EXPECT_EQ(after.back()["method"], "GET");
  EXPECT_EQ(after.back()["path"], "/api/config");
  // The safety backup came first.
  bool safety = false;
  for (const auto& f : test::backupFolders(root()))
    safety = safety || f.ends_with("-config_restore");
  EXPECT_TRUE(safety);
  // The snapshot side is compared by its inner config too, so a restored controller shows no
  // difference from the wrapped file.
  EXPECT_EQ(halvoctl("diff live:Door " + snapshot).exitCode, 0);
}

TEST_F(HalvoctlHistory, ARestoreWhoseReadBackDiffersIsNotVerified) {
  startFleet(json::array({controller("10.9.71.11", "Door", "C0FFEE01",
                                     {{"faults", {{{"kind", "readback_differs"}}}}})}),
             {"10.9.71.11"});
  const std::string folder = backup("Door");
  const auto r = halvoctl("restore Door " + folder + " --root " + root());
  // The restore counts as failed although the configuration was sent: success depends on the read
  // back, and the message names the path where it differs.
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.lines, std::vector<std::string>{
                         "failed Door: restore of Door not verified: read back differs at /drift"});
}

TEST_F(HalvoctlHistory, ABackupOfAnotherChipGoesOnlyOntoAReplacement) {
  startFleet(json::array({controller("10.9.71.11", "Door", "C0FFEE01"),
                          controller("10.9.71.12", "Spare", "BEEF0003",
                                     {{"config", {{"device", {{"name", "Spare"}}}}}})}),
             {"10.9.71.11", "10.9.71.12"});
  const std::string door = backup("Door");
  // Noted once for both restores. The refusal is shown to send nothing, so the POSTs found after
  // the second restore belong to that one alone.
  const size_t seen = sim_->record().size();
  const auto refused = halvoctl("restore Spare " + door + " --root " + root());
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.lines,
            std::vector<std::string>{
                "failed Spare: the backup is of Door (chip C0FFEE01), not Spare (chip BEEF0003); a "
                "backup of another controller is restored only onto its replacement"});
  EXPECT_TRUE(postsTo(*sim_, "10.9.71.12", seen).empty());
  // The one folder is the backup of Door taken above, so the chips are compared before any safety
  // backup is made.
  EXPECT_EQ(test::backupFolders(root()).size(), 1u) << "no safety backup for a refusal";

  const auto r = halvoctl("restore Spare " + door + " --replacement --root " + root());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.lines, std::vector<std::string>{"restored Spare (verified)"});
  EXPECT_NE(r.err.find("Spare: restoring a backup of Door (chip C0FFEE01) onto its replacement"),
            std::string::npos)
      << r.err;
  // Door still runs in this fleet, which brings the warning, yet the restore goes through with
  // exit code 0.
  EXPECT_NE(r.err.find("Door (chip C0FFEE01) is still listed: two controllers would share a "
                       "name and network settings"),
            std::string::npos)
      << r.err;
  const auto posts = postsTo(*sim_, "10.9.71.12", seen);
  ASSERT_FALSE(posts.empty());
  // Compared as parsed values, so key order and spacing in the body do not matter.
  EXPECT_EQ(*parseOneValue(posts[0]["body"].get<std::string>()), kDoorConfig);
}

TEST_F(HalvoctlHistory, PushDryRunNamesTheSectionsItWouldRemoveAndSendsNothing) {
  startFleet(json::array({controller("10.9.71.11", "Door", "C0FFEE01")}), {"10.9.71.11"});
  const std::string partial = test::writeFile(
      dir(), "partial.json", R"({"device": {"name": "Door"}, "game": {"reset_delay_s": 7}})");
  const std::string same = test::writeFile(dir(), "same.json", kDoorConfig.dump());
  const size_t seen = sim_->record().size();
  const auto r = halvoctl("push Door " + partial + " --dry-run");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // A push replaces the whole configuration, so a file without io removes it. Each lost value gets
  // its own line, then the section is named once. The device name is equal on both sides and gets
  // no line.
  EXPECT_EQ(r.lines, (std::vector<std::string>{"~ /game/reset_delay_s: 5 -> 7",
                                               "- /io/inputs/0/name: \"door_sensor\"",
                                               "- /io/inputs/0/pin: 4", "removes section io"}));
  const auto nothing = halvoctl("push Door " + same + " --dry-run");
  EXPECT_EQ(nothing.lines, std::vector<std::string>{"the file changes nothing; nothing is sent"});
  // Without --dry-run a file that changes nothing is not sent either.
  const auto pushed = halvoctl("push Door " + same + " --root " + root());
  EXPECT_EQ(pushed.lines, std::vector<std::string>{"skipped Door: the file changes nothing"});
  // Covers all three commands, since `seen` was noted before the first.
  EXPECT_TRUE(postsTo(*sim_, "10.9.71.11", seen).empty());
}

// Backup folders as the program writes them, and what else an operator keeps beside them.
void writeBackup(const std::string& folder, const std::string& chip, const std::string& at) {
  fs::create_directories(folder);
  test::writeFile(folder, "config.json", kDoorConfig.dump());
  test::writeFile(folder, "metadata.json",
                  json({{"action", "manual-backup"},
                        {"captured_at", at},
                        {"chip", chip},
                        {"source_route", "/api/config"}})
                      .dump(2));
}

// Prune works on folders alone, so this test needs neither the fixture nor a simulator.
TEST(HalvoctlPrune, KeepsTheNewestOfEachControllerAndOnlyTouchesItsOwnFolders) {
  const test::TempDir temp("halvoctl-prune");
  ASSERT_FALSE(temp.path().empty());
  const std::string root = temp.path() + "/backups";
  // Both folders hold backups of chip C0FFEE01, so --keep counts across them. Counted by folder,
  // --keep 1 would also spare the 09:00 backup.
  const std::string door = root + "/door__10_9_71_11", moved = root + "/door__10_9_71_14";
  writeBackup(door + "/20270101-080000-manual_backup", "C0FFEE01", "2027-01-01T08:00:00Z");
  writeBackup(door + "/20270101-090000-manual_backup", "C0FFEE01", "2027-01-01T09:00:00Z");
  writeBackup(moved + "/20270101-100000-manual_backup", "C0FFEE01", "2027-01-01T10:00:00Z");
  // The oldest of the four real backups, but the only one of its chip, so it stays even with
  // --keep 1.
  writeBackup(root + "/other__10_9_71_12/20270101-070000-manual_backup", "D00D0002",
              "2027-01-01T07:00:00Z");
  // Not this program's: no metadata.json.
  const std::string mine = door + "/20260101-000000-by_hand";
  fs::create_directories(mine);
  test::writeFile(mine, "config.json", "{}");
  const std::string cmd = "prune --root " + root;

  const auto dry = test::runHalvoctl(temp.path(), cmd + " --keep 1 --dry-run");
  EXPECT_EQ(dry.exitCode, 0) << dry.err;
  // Of 10:00, 09:00 and 08:00 only 10:00 stays, and the others are named newest first. "kept 2" is
  // 10:00 and the one of D00D0002; the folder made by hand is not counted.
  EXPECT_EQ(dry.lines, (std::vector<std::string>{
                           "would remove " + door + "/20270101-090000-manual_backup",
                           "would remove " + door + "/20270101-080000-manual_backup", "kept 2"}));
  // Three folders of one chip, one of the other and the one made by hand: the dry run removed
  // none.
  EXPECT_EQ(test::backupFolders(root).size(), 5u);

  const auto two = test::runHalvoctl(temp.path(), cmd + " --keep 2");
  // Two of C0FFEE01 and one of D00D0002 make "kept 3"; only 08:00 falls out.
  EXPECT_EQ(two.lines, (std::vector<std::string>{
                           "removed " + door + "/20270101-080000-manual_backup", "kept 3"}));
  const auto one = test::runHalvoctl(temp.path(), cmd + " --keep 1");
  EXPECT_EQ(one.exitCode, 0) << one.err;
  EXPECT_EQ(one.lines, (std::vector<std::string>{
                           "removed " + door + "/20270101-090000-manual_backup", "kept 2"}));
  EXPECT_TRUE(fs::exists(mine + "/config.json"));
  EXPECT_TRUE(fs::exists(moved + "/20270101-100000-manual_backup/metadata.json"));
  // The empty entry leaves --keep out altogether: prune has no default count and refuses to run,
  // as it does for 0, for a word and for a stray argument.
  for (auto bad : {"", " --keep 0", " --keep x", " --keep 2 door"}) {
    const auto r = test::runHalvoctl(temp.path(), cmd + bad);
    EXPECT_EQ(r.exitCode, 2) << bad;
    EXPECT_TRUE(r.lines.empty()) << bad;
  }
}

}  // namespace
}  // namespace halvo
