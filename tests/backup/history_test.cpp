/*
 * Checks how two configs are compared leaf by leaf, and how backup folders on disk are sorted out
 * by controller. The fixture writes a config.json and a metadata.json into real folders under a
 * temporary directory, and its tests then query that tree. Since the write helper returns the
 * folder it made, the answers of the history, the other controllers, the unlisted ones and the
 * cached newest backups can be held against known paths. The chip in the metadata ties a backup to
 * its controller across a new name or address; the folder name serves where no chip was stored.
 */
#include "backup/history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backup/backup.h"
#include "backup/config_diff.h"
#include "backup/newest_backups.h"
#include "backup/prune.h"
#include "testkit/devices.h"
#include "testkit/temp_dir.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is flushed and closed when the statement ends and can be
// read back at once. An existing file is replaced. The folder has to exist already, because an
// ofstream creates none.
void put(const std::string& folder, const std::string& name, const std::string& text) {
  std::ofstream(folder + "/" + name, std::ios::binary) << text;
}

// Keeps the order in which configDifferences reports the changes, so the cases below fix that
// order along with the wording.
std::vector<std::string> lines(const json& from, const json& to) {
  std::vector<std::string> out;
  for (const auto& c : configDifferences(from, to)) out.push_back(changeLine(c));
  return out;
}

// Each line is a sign, a path and a value: + for a leaf that came, - for one that went, ~ for one
// that changed, with old -> new. The path is a JSON Pointer, in which / inside a key turns into ~1
// and ~ into ~0, so the key a/b reads /a~1b. An empty container has no leaves of its own and
// therefore counts as one, as in "+ /io/none: {}".
TEST(ConfigDifferences, OneLineForEachChangedLeaf) {
  const struct {
    const char* what;
    const char* from;
    const char* to;
    std::vector<std::string> expected;
  } cases[] = {
      {"key order and number spelling do not count",
       R"({"a": 1, "b": {"x": 2.0}})",
       R"({"b": {"x": 2}, "a": 1})",
       {}},
      {"a new section is spread into its leaves",
       R"({"a": 1})",
       R"({"a": 1, "io": {"pins": [4, 5], "mode": "pullup", "none": {}}})",
       {"+ /io/mode: \"pullup\"", "+ /io/none: {}", "+ /io/pins/0: 4", "+ /io/pins/1: 5"}},
      {"a removed section too",
       R"({"a": 1, "game": {"delay": 5}})",
       R"({"a": 1})",
       {"- /game/delay: 5"}},
      {"an element appended is named by its index",
       R"({"p": [1]})",
       R"({"p": [1, 2, 3]})",
       {"+ /p/1: 2", "+ /p/2: 3"}},
      {"an element dropped", R"({"p": [1, 2]})", R"({"p": [1]})", {"- /p/1: 2"}},
      {"a changed value inside an array",
       R"({"p": [{"pin": 4}]})",
       R"({"p": [{"pin": 5}]})",
       {"~ /p/0/pin: 4 -> 5"}},
      {"a value that becomes a container is one change",
       R"({"a": 1})",
       R"({"a": {"b": 2}})",
       {"~ /a: 1 -> {\"b\":2}"}},
      {"an object that becomes an array is its leaves out and in",
       R"({"a": {"b": 1}})",
       R"({"a": [7]})",
       {"- /a/b: 1", "+ /a/0: 7"}},
      {"keys with / and ~ are escaped",
       R"({"a/b": 1})",
       R"({"a/b": 2, "c~d": true})",
       {"~ /a~1b: 1 -> 2", "+ /c~0d: true"}},
      {"strings are quoted", R"({"s": "x"})", R"({"s": "y\"z"})", {"~ /s: \"x\" -> \"y\\\"z\""}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lines(json::parse(c.from), json::parse(c.to)), c.expected) << c.what;
  // This function gives the bare path without sign or value, and an empty string when the configs
  // are equal.
  EXPECT_EQ(firstDifference(json::parse(R"({"a": 1})"), json::parse(R"({"a": 1})")), "");
  EXPECT_EQ(firstDifference(json::parse(R"({"a": 1})"), json::parse(R"({"a": 1, "drift": true})")),
            "/drift");
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own empty
// folder and sees no backups of another.
class BackupHistory : public testing::Test {
 protected:
  // A backup folder with its metadata as the program writes it; chip empty for an old one.
  std::string write(const std::string& controller, const std::string& stamp,
                    const std::string& config, const std::string& chip,
                    const std::string& route = kConfigRoute) {
    // Controller door__10_0_0_11 with stamp 20270101-080000 gives
    // door__10_0_0_11/20270101-080000-manual_backup under the root. Calling write again with the
    // same pair reuses that folder and overwrites its files.
    const std::string folder = root() + "/" + controller + "/" + stamp + "-manual_backup";
    fs::create_directories(folder);
    put(folder, "config.json", config);
    // The stamp is cut at fixed positions, skipping the hyphen at index 8: 20270101-080000 becomes
    // 2027-01-01T08:00:00Z. It must therefore have the full fifteen characters.
    json meta = {{"action", "manual-backup"},
                 {"captured_at", stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" +
                                     stamp.substr(6, 2) + "T" + stamp.substr(9, 2) + ":" +
                                     stamp.substr(11, 2) + ":" + stamp.substr(13, 2) + "Z"},
                 {"source_route", route}};
    // Without a chip the key is absent altogether, not present with an empty value.
    if (!chip.empty()) meta["chip"] = chip;
    put(folder, "metadata.json", meta.dump(2));
    return folder;
  }
  std::string root() const { return temp_.path() + "/backups"; }

  test::TempDir temp_{"backup-history"};
};

// The controller changed both its name and its address between b and c, so only the chip AA01
// joins the two folders into one history. An entry is unchanged when its config equals that of the
// next older entry: d equals c, c differs from b, b equals a, and a has nothing before it.
TEST_F(BackupHistory, ByChipNewestFirstWithUnchangedComparedAsValues) {
  const Device door = test::makeDevice({.name = "Vault Door", .ip = "10.0.0.14", .chip = "AA01"});
  const std::string a = write("door__10_0_0_11", "20270101-080000", R"({"a":1,"b":[1,2]})", "AA01");
  // Layout, key order and 1.0 for 1 all differ from the text of a, so a comparison of bytes would
  // call this one changed.
  const std::string b =
      write("door__10_0_0_11", "20270101-090000", "{\n  \"b\": [1, 2],\n  \"a\": 1.0\n}", "AA01");
  const std::string c = write("vault_door__10_0_0_14", "20270101-100000", R"({"a":2})", "AA01");
  // A snapshot whose config equals c's: compared by its config member.
  const std::string d =
      write("vault_door__10_0_0_14", "20270101-110000",
            R"({"board":"x","chip":"AA01","fw":"2","config":{"a":2}})", "", kSnapshotRoute);
  // It has the same config as c and is newer than d, yet its chip keeps it out of the door's
  // history. It is the one expected among the unlisted controllers.
  write("other__10_0_0_12", "20270101-120000", R"({"a":2})", "BB02");
  // Support diagnostics carry metadata too, but are no backups.
  write("support-attachments", "20270101-130000", R"({"a":2})", "AA01");

  const auto history = backupHistory(root(), door);
  ASSERT_TRUE(history.ok()) << history.error();
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& e : *history) got.emplace_back(e.folder, e.unchanged);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {d, true}, {c, false}, {b, true}, {a, false}}));
  EXPECT_EQ((*history)[0].chip, "AA01") << "the snapshot names the chip of an old backup";

  const auto unlisted = unlistedControllers(root(), {door});
  ASSERT_TRUE(unlisted.ok());
  ASSERT_EQ(unlisted->size(), 1u);
  EXPECT_EQ(unlisted->front().chip, "BB02");
}

TEST_F(BackupHistory, OtherControllersAreTheOtherChipsWithTheUnlistedFirst) {
  // The chips as controllers announce them, with stray spaces; the backups store them trimmed.
  const Device door = test::makeDevice({.name = "Door", .ip = "10.0.0.11", .chip = " AA01 "});
  // If the announced chips were not trimmed before comparing, the door's own backup would turn up
  // as another controller's and the spare would count as unlisted.
  const Device spare = test::makeDevice({.name = "Spare", .ip = "10.0.0.12", .chip = "BB02 "});
  write("door__10_0_0_11", "20270101-080000", "{}", "AA01");
  write("spare__10_0_0_12", "20270101-090000", "{}", "BB02");
  write("gone__10_0_0_13", "20270101-070000", "{}", "CC03");
  const std::string newer = write("gone__10_0_0_13", "20270101-100000", "{}", "CC03");
  // The newest backup of all, but with no chip to go by it is expected in neither result.
  write("old__10_0_0_14", "20270101-110000", "{}", "");

  const auto others = otherControllers(root(), door, {door, spare});
  ASSERT_TRUE(others.ok()) << others.error();
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& o : *others) got.emplace_back(o.newest.chip, o.listed);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"CC03", false}, {"BB02", true}}));
  // CC03 has two backups but gets a single entry, which must carry the later of them.
  EXPECT_EQ(others->front().newest.folder, newer);
  const auto unlisted = unlistedControllers(root(), {door, spare});
  ASSERT_TRUE(unlisted.ok());
  ASSERT_EQ(unlisted->size(), 1u);
  EXPECT_EQ(unlisted->front().folder, newer);
}

// Both folders have the right name part, and only the first has the door's address too. With no
// chip stored, name and address must both fit before a backup is counted as the controller's.
TEST_F(BackupHistory, ABackupWithoutAChipBelongsToTheFolderOfItsController) {
  const Device door = test::makeDevice({.name = "Door", .ip = "10.0.0.11", .chip = "AA01"});
  const std::string own = write("door__10_0_0_11", "20270101-080000", R"({"a":1})", "");
  write("door__10_0_0_12", "20270101-090000", R"({"a":1})", "");
  const auto history = backupHistory(root(), door);
  ASSERT_TRUE(history.ok());
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ(history->front().folder, own);
}

TEST_F(BackupHistory, TheNewestBackupsAgreeWithTheHistoryAndFollowWhatIsWritten) {
  const Device door = test::makeDevice({.name = "Vault Door", .ip = "10.0.0.14", .chip = "AA01"});
  const Device other = test::makeDevice({.name = "Other", .ip = "10.0.0.12", .chip = "BB02"});
  const Device old = test::makeDevice({.name = "Door", .ip = "10.0.0.11", .chip = ""});
  const Device none = test::makeDevice({.name = "New", .ip = "10.0.0.13", .chip = "CC03"});
  write("door__10_0_0_11", "20270101-080000", R"({"a":1})", "AA01");
  write("door__10_0_0_11", "20270101-083000", R"({"a":1})", "");
  write("vault_door__10_0_0_14", "20270101-100000", R"({"a":2})", "AA01");
  write("other__10_0_0_12", "20270101-120000", R"({"a":2})", "BB02");
  write("support-attachments", "20270101-130000", R"({"a":2})", "AA01");

  // One object lives through the whole test, because what it remembers between two refreshes is
  // the thing under test.
  NewestBackups newest;
  // The full history serves as the yardstick: its first entry must be the folder the cache names.
  // newestFor gives null for a controller without a backup, and both sides are then turned into an
  // empty string so that they compare equal.
  const auto agree = [&](const char* when) {
    for (const Device& d : {door, other, old, none}) {
      const auto history = backupHistory(root(), d);
      ASSERT_TRUE(history.ok());
      const BackupEntry* got = newest.newestFor(d);
      EXPECT_EQ(got ? got->folder : "", history->empty() ? "" : history->front().folder)
          << when << " " << d.device;
    }
  };
  EXPECT_TRUE(newest.refresh(root()));
  agree("first look");
  EXPECT_FALSE(newest.refresh(root())) << "nothing changed, nothing read";

  // A backup under way has no metadata yet; it counts once its metadata is there.
  const std::string folder = root() + "/vault_door__10_0_0_14/20270101-140000-manual_backup";
  fs::create_directories(folder);
  put(folder, "config.json", R"({"a":3})");
  // Whether this look reports a change is left open; what counts is that the backup of 10:00 stays
  // the newest.
  newest.refresh(root());
  agree("under way");
  EXPECT_EQ(newest.newestFor(door)->stamp, "20270101-100000");
  // These arguments lead to the very folder made by hand above, so this call completes that backup
  // by adding its metadata.
  write("vault_door__10_0_0_14", "20270101-140000", R"({"a":3})", "AA01");
  EXPECT_TRUE(newest.refresh(root()));
  agree("whole");
  EXPECT_EQ(newest.newestFor(door)->folder, folder);

  // A removal has to be noticed like an addition, or the remembered entry would outlive its
  // folder.
  fs::remove_all(root() + "/other__10_0_0_12");
  EXPECT_TRUE(newest.refresh(root()));
  agree("removed");
}

TEST_F(BackupHistory, ReadingNamesWhatIsNoBackup) {
  fs::create_directories(root() + "/door__x/20270101-080000-by_hand");
  const auto none = readBackupEntry(root() + "/door__x/20270101-080000-by_hand");
  EXPECT_EQ(none.error(), "not a backup folder: " + root() +
                              "/door__x/20270101-080000-by_hand (no metadata.json)");
  EXPECT_EQ(none.failure().kind, ErrorKind::BadInput);
  const std::string broken = write("door__x", "20270101-090000", "{}", "AA01");
  // Replaces the good metadata with JSON that breaks off, so the folder has the file but no usable
  // object in it.
  put(broken, "metadata.json", "[1,");
  // The path given here is that of the config, and the error names the metadata beside it: an
  // entry can be looked up by a file in its folder as well as by the folder.
  EXPECT_EQ(readBackupEntry(broken + "/config.json").error(),
            broken + "/metadata.json does not hold a JSON object");
  // Neither is listed, so neither is ever pruned.
  const auto plan = planPrune(root(), 1);
  // Nothing is kept either, which shows that the two folders are not counted at all and do not
  // take the place of a real backup.
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->remove.empty());
  EXPECT_EQ(plan->kept, 0u);
}

}  // namespace
}  // namespace halvo
