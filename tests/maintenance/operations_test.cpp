// The changes that follow a safety backup go to the controller the backup reached, against the
// real simulator on loopback addresses.
#include "maintenance/operations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "sim/sim_process.h"
#include "testkit/devices.h"
#include "testkit/netns.h"

namespace halvo {
namespace {

using std::chrono::milliseconds;

// The caller picks the chip, so two addresses can share a name or claim the same chip. There are
// no faults here; HostilePeer adds its own.
json controller(const std::string& ip, const std::string& name, const std::string& chip) {
  return {{"ip", ip}, {"name", name}, {"chip", chip}, {"fw", "2.0.3"}, {"reboot_ms", 300}};
}

// The agent's list holds the current addresses, while the tests build their cards by hand with old
// ones. The gap between the two is what is being tested.
class ChangedController : public testing::Test {
 protected:
  void SetUp() override {
    HALVO_REQUIRE_ISOLATED_NETWORK();
    // The vault's Door now lives at .22; its card still says .21, where the lab's Door answers.
    // A third controller moved from .23, where nothing answers now, to .24.
    const json fleet = {
        {"controllers",
         {controller("127.0.0.21", "Door", "BB02"), controller("127.0.0.22", "Door", "AA01"),
          controller("127.0.0.24", "Candle", "CC03")}},
        {"udp", {{"enabled", false}}}};
    ASSERT_TRUE(sim_.start(fleet)) << sim_.stderrText();
    for (auto ip : {"127.0.0.21", "127.0.0.22", "127.0.0.24"}) agent_.probeDeviceByHTTP(ip);
    // Two of the three are named Door, so the list must not merge controllers by name.
    ASSERT_EQ(agent_.listDevices().size(), 3u);
  }

  BackupContext context() {
    const std::string root = sim_.dir() + "/backups";
    return BackupContext{agent_, root, systemClock(), [](milliseconds) {}};
  }

  // "POST path" of every change that reached the address.
  std::vector<std::string> changesAt(const std::string& ip) const {
    std::vector<std::string> out;
    // Matches port 80 exactly and keeps the record's order, which the first test relies on when it
    // compares a whole list of paths.
    for (const auto& line : sim_.record())
      if (line.value("address", "") == ip + ":80" && line.value("method", "") == "POST")
        out.push_back(line.value("path", ""));
    return out;
  }

  test::SimProcess sim_;
  Agent agent_;
};

TEST_F(ChangedController, TheChangeGoesWhereTheBackupReachedTheController) {
  MaintenanceObserver observer;
  const ConfigPush push{"door.json", R"({"game":{"mode":"x"}})", false};
  // Wrapping the push and the reset in one signature lets both go through the same checks. Their
  // order matters, as the expected paths below list /api/config first.
  const std::function<ControllerResult(const Device&)> commands[] = {
      [&](const Device& d) { return pushConfig(context(), "", d, push, observer); },
      [&](const Device& d) {
        return resetController(context(), ResetKind::KeepNetwork, "", d, observer);
      },
  };
  for (const auto& command : commands) {
    const auto result =
        command(test::makeDevice({.name = "Candle", .ip = "127.0.0.23", .chip = "CC03"}));
    EXPECT_EQ(result.outcome, Outcome::Done) << result.error.text;
    // The card said .23, where no controller runs. The result must carry the address where chip
    // CC03 was found, since that is where the change went.
    EXPECT_EQ(result.device.ip, "127.0.0.24");
    EXPECT_FALSE(result.backupPath.empty());
  }
  EXPECT_EQ(changesAt("127.0.0.24"),
            (std::vector<std::string>{"/api/config", "/api/factory_reset_keep_network"}));
  EXPECT_TRUE(changesAt("127.0.0.23").empty());
}

// Unlike the silent address in the test above, this one answers, but with chip BB02 where the card
// says AA01. That must stop the push, even though AA01 is in the agent's list at .22.
TEST_F(ChangedController, AnotherControllerAtTheCardsAddressGetsNothing) {
  MaintenanceObserver observer;
  const ConfigPush push{"door.json", R"({"game":{"mode":"x"}})", false};
  const auto result = pushConfig(
      context(), "", test::makeDevice({.name = "Door", .ip = "127.0.0.21", .chip = "AA01"}), push,
      observer);
  EXPECT_EQ(result.outcome, Outcome::Failed);
  EXPECT_EQ(result.step, Step::Backup);
  EXPECT_EQ(result.error.text,
            "127.0.0.21 now answers as Door (chip BB02), not Door (chip AA01); refresh the list "
            "and try again");
  EXPECT_TRUE(result.backupPath.empty());
  for (auto ip : {"127.0.0.21", "127.0.0.22"}) EXPECT_TRUE(changesAt(ip).empty()) << ip;
  // Not even read: no backup of the lab's Door filed under the vault's.
  for (const auto& line : sim_.record())
    EXPECT_NE(line.value("path", ""), "/api/config") << line.dump();
}

// Controllers that lie: one answers its configuration routes with an error in a 200, one
// resets the connection on /api/config while another address claims its chip.
class HostilePeer : public testing::Test {
 protected:
  void SetUp() override {
    HALVO_REQUIRE_ISOLATED_NETWORK();
    // Takes the controller by value, so it returns a changed copy with the faults added.
    const auto with = [](json c, json faults) {
      c["faults"] = std::move(faults);
      return c;
    };
    const json fleet = {{"controllers",
                         {with(controller("127.0.0.41", "Busy Lid", "DD04"),
                               {{{"kind", "reject"},
                                 {"body", R"({"error":"device busy"})"},
                                 {"paths", {"/api/config", "/api/config_snapshot"}}}}),
                          with(controller("127.0.0.42", "Vault Door", "EE05"),
                               {{{"kind", "reset"}, {"paths", {"/api/config"}}}}),
                          controller("127.0.0.43", "Impostor", "EE05")}},
                        {"udp", {{"enabled", false}}}};
    ASSERT_TRUE(sim_.start(fleet)) << sim_.stderrText();
    for (auto ip : {"127.0.0.41", "127.0.0.42", "127.0.0.43"}) agent_.probeDeviceByHTTP(ip);
    // .42 and .43 both claim chip EE05 and must still be two entries, or the impostor would not be
    // there to be chosen by mistake.
    ASSERT_EQ(agent_.listDevices().size(), 3u);
    // Kept as a member so that configsSaved searches the same folder that context() hands out for
    // backups.
    root_ = sim_.dir() + "/backups";
  }

  BackupContext context() {
    return BackupContext{agent_, root_, systemClock(), [](milliseconds) {}};
  }

  std::vector<std::string> posts() const {
    std::vector<std::string> out;
    for (const auto& line : sim_.record())
      if (line.value("method", "") == "POST")
        out.push_back(line.value("address", "") + " " + line.value("path", ""));
    return out;
  }

  size_t configsSaved() const {
    size_t n = 0;
    // Iterating over a folder that does not exist throws, and the folder may be absent when no
    // backup was written.
    if (!std::filesystem::exists(root_)) return n;
    // The comparison adds 1 for a file named config.json and 0 for anything else, at any depth.
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_))
      n += e.path().filename() == "config.json";
    return n;
  }

  test::SimProcess sim_;
  Agent agent_;
  std::string root_;
};

TEST_F(HostilePeer, NeitherAWorthlessBackupNorAnotherAddressLetsAChangeThrough) {
  MaintenanceObserver observer;
  const ConfigPush push{"door.json", R"({"game":{"mode":"x"}})", false};
  const std::function<ControllerResult(const Device&)> commands[] = {
      [&](const Device& d) { return pushConfig(context(), "1234", d, push, observer); },
      [&](const Device& d) {
        return resetController(context(), ResetKind::KeepNetwork, "1234", d, observer);
      },
      [&](const Device& d) {
        return resetController(context(), ResetKind::Factory, "1234", d, observer);
      },
  };
  // Each command is tried on both controllers, six calls in all, and the checks after the loop
  // cover them together.
  for (const auto& command : commands) {
    const auto busy =
        command(test::makeDevice({.name = "Busy Lid", .ip = "127.0.0.41", .chip = "DD04"}));
    EXPECT_EQ(busy.outcome, Outcome::Failed);
    EXPECT_EQ(busy.step, Step::Backup);
    // The last words come from the "error" field of the body, so an answer that is valid JSON must
    // still not pass for a configuration.
    EXPECT_EQ(busy.error.text,
              "backup fetch failed: the controller answered an error instead of its "
              "configuration: device busy");

    const auto door =
        command(test::makeDevice({.name = "Vault Door", .ip = "127.0.0.42", .chip = "EE05"}));
    EXPECT_EQ(door.outcome, Outcome::Failed);
    EXPECT_EQ(door.step, Step::Backup);
    // Only the start is compared, which leaves the wording of the connection error itself open. It
    // names /api/config although the snapshot route has no fault here.
    EXPECT_TRUE(
        door.error.text.starts_with("backup fetch failed: Get \"http://127.0.0.42/api/config\": "))
        << door.error.text;
    // The device must stay at its own address: a dropped connection is no reason to switch to .43,
    // which merely claims the same chip.
    EXPECT_EQ(door.device.ip, "127.0.0.42");
  }
  EXPECT_EQ(posts(), std::vector<std::string>{});
  // The error body from Busy Lid must not be stored as if it were a saved configuration.
  EXPECT_EQ(configsSaved(), 0u);
  // The impostor may have been asked for its state, as when SetUp probes it, but a request for any
  // other path would mean that a backup or change had turned to it.
  for (const auto& line : sim_.record()) {
    if (line.value("address", "") != "127.0.0.43:80") continue;
    EXPECT_EQ(line["path"], "/api/state") << line;
  }
}

}  // namespace
}  // namespace halvo
