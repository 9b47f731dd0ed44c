// The changes that follow a safety backup go to the controller the backup reached, against the
// real simulator on loopback addresses.
#include "maintenance/operations.h"

#include <gtest/gtest.h>

#include <functional>

#include "sim/sim_process.h"
#include "support/netns.h"

namespace halvo {
namespace {

using std::chrono::milliseconds;

Device card(const std::string& ip, const std::string& name, const std::string& chip) {
  Device d;
  d.id = chip + "|" + ip;
  d.device = name;
  d.ip = ip;
  d.chip = chip;
  d.board = "halvo-main-eth";
  d.fw = "2.0.3";
  return d;
}

json controller(const std::string& ip, const std::string& name, const std::string& chip) {
  return {{"ip", ip}, {"name", name}, {"chip", chip}, {"fw", "2.0.3"}, {"reboot_ms", 300}};
}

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
    ASSERT_EQ(agent_.listDevices().size(), 3u);
  }

  BackupContext context() {
    const std::string root = sim_.dir() + "/backups";
    return BackupContext{agent_, [root] { return root; }, systemClock(), [](milliseconds) {}};
  }

  // "POST path" of every change that reached the address.
  std::vector<std::string> changesAt(const std::string& ip) const {
    std::vector<std::string> out;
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
  const std::function<ControllerResult(const Device&)> commands[] = {
      [&](const Device& d) { return pushConfig(context(), "", d, push, observer); },
      [&](const Device& d) {
        return resetController(context(), ResetKind::KeepNetwork, "", d, observer);
      },
  };
  for (const auto& command : commands) {
    const auto result = command(card("127.0.0.23", "Candle", "CC03"));
    EXPECT_EQ(result.outcome, Outcome::Done) << result.error.text;
    EXPECT_EQ(result.device.ip, "127.0.0.24");
    EXPECT_FALSE(result.backupPath.empty());
  }
  EXPECT_EQ(changesAt("127.0.0.24"),
            (std::vector<std::string>{"/api/config", "/api/factory_reset_keep_network"}));
  EXPECT_TRUE(changesAt("127.0.0.23").empty());
}

TEST_F(ChangedController, AnotherControllerAtTheCardsAddressGetsNothing) {
  MaintenanceObserver observer;
  const ConfigPush push{"door.json", R"({"game":{"mode":"x"}})", false};
  const auto result = pushConfig(context(), "", card("127.0.0.21", "Door", "AA01"), push, observer);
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

}  // namespace
}  // namespace halvo
