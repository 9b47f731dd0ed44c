// What a collapsed card says beside the name: firmware, room, the last backup's age and an
// update the cloud offers, against the real simulator and its cloud side.

#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <map>

#include "shell/flow_dialogs.h"
#include "shell_fixture.h"
#include "sim/sim_process.h"
#include "testkit/netns.h"

namespace halvo::test {
namespace {

using std::chrono::minutes;

constexpr int kWaitMs = 20'000;
constexpr const char* kBoard = "halvo-main-eth";
constexpr const char* kManifestPath = "/api/firmware/manifest";

json release(const std::string& version, bool isDefault) {
  return {{"version", version},  {"channel", "stable-eth"}, {"boards", {kBoard}},
          {"app_bytes", 40'000}, {"fs_bytes", 20'000},      {"default", isDefault}};
}

class CardFacts : public SimCloudShellTest {
 protected:
  void SetUp() override {
    checkForUpdates = true;
    SimCloudShellTest::SetUp();
  }

  // Controllers at 127.0.0.11, .12, ... with these firmware versions; the cloud offers 2.1.0.
  void startFleet(const std::vector<std::string>& versions, json cloudFaults = json::array()) {
    json controllers = json::array();
    for (size_t i = 0; i < versions.size(); ++i) {
      const std::string ip = "127.0.0." + std::to_string(11 + i);
      controllers.push_back({{"ip", ip},
                             {"name", "Prop " + std::to_string(i + 1)},
                             {"chip", "chip-" + ip},
                             {"board", kBoard},
                             {"fw", versions[i]},
                             {"admin_code", "1234"}});
    }
    json fleet = {{"controllers", controllers},
                  {"cloud",
                   {{"ip", "127.0.0.2"},
                    {"port", 8080},
                    {"releases", {release("2.1.0", true), release("2.0.3", false)}},
                    {"faults", std::move(cloudFaults)}}},
                  {"udp", {{"enabled", false}}}};
    ASSERT_TRUE(sim.start(fleet)) << sim.stderrText();
    fleetVersions = versions;
  }

  // Every controller heard now, as the list's timer would find them.
  void hearAll() {
    for (size_t i = 0; i < fleetVersions.size(); ++i) {
      announce("Prop " + std::to_string(i + 1), "127.0.0." + std::to_string(11 + i),
               "Room " + std::to_string(i + 1), fleetVersions[i], kBoard);
    }
  }

  // A refresh, and the cloud's answers once the check it started has ended.
  void refreshAndWait() {
    ui->deviceList().refresh();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ui->deviceList().checkingUpdates(); }, kWaitMs));
    settle();
  }

  int manifestRequests() const {
    int n = 0;
    for (const auto& line : sim.record()) n += line.value("path", "") == kManifestPath;
    return n;
  }

  // Each shown card's facts, with "| update available" when that is shown.
  std::vector<std::string> facts() const {
    std::vector<std::string> out;
    for (auto* card : cards()) {
      auto* mark = card->findChild<QLabel*>("updateMark");
      out.push_back(card->findChild<QLabel*>("deviceFacts")->text().toStdString() +
                    (!mark || mark->isHidden() ? "" : " | " + mark->text().toStdString()));
    }
    return out;
  }

  // Whether the card's label of this name is shown on the title's line, after it.
  static bool afterTheTitle(QWidget* card, const char* name) {
    auto* mark = card->findChild<QLabel*>(name);
    auto* title = card->findChild<QLabel*>("deviceTitle");
    if (!mark || mark->isHidden()) return false;
    const QRect m(mark->mapTo(card, QPoint(0, 0)), mark->size());
    const QRect t(title->mapTo(card, QPoint(0, 0)), title->size());
    return m.left() >= t.right() && m.center().y() > t.top() && m.center().y() < t.bottom();
  }

  std::vector<std::string> fleetVersions;
};

TEST_F(CardFacts, AnUpdateIsShownOnlyWhenTheCloudOffersANewerVersionAtMostEveryHalfHour) {
  // The first answer is slow: the list is there while the cloud is still being asked.
  startFleet({"2.0.3", "2.1.0", "v2.1.0+b7", "2.2.0", "2.1.0-eth"},
             {{{"kind", "slow"}, {"ms", 1500}, {"paths", {kManifestPath}}, {"count", 1}}});
  hearAll();
  ui->deviceList().refresh();
  EXPECT_TRUE(ui->deviceList().checkingUpdates());
  EXPECT_EQ(cards().size(), 5u);
  refreshAndWait();
  const std::vector<std::string> offered = {
      "Firmware 2.0.3  ·  Room Room 1  ·  no backup yet | update available",
      "Firmware 2.1.0  ·  Room Room 2  ·  no backup yet",
      "Firmware v2.1.0+b7  ·  Room Room 3  ·  no backup yet",
      "Firmware 2.2.0  ·  Room Room 4  ·  no backup yet",
      "Firmware 2.1.0-eth  ·  Room Room 5  ·  no backup yet",
  };
  EXPECT_EQ(facts(), offered);
  EXPECT_EQ(manifestRequests(), 5);
  EXPECT_EQ(shownToolTip(cards().at(0)->findChild<QLabel*>("updateMark")),
            "The cloud offers 2.1.0 for this controller");

  // The search shows why a card matches it.
  searchEntry()->setText("2.0.3");
  EXPECT_EQ(facts(), std::vector<std::string>{offered[0]});
  searchEntry()->setText("");

  // Asked again only once half an hour has passed; the marks stay in between.
  struct Step {
    minutes after;
    int requests;
  };
  for (const Step& step : {Step{minutes(29), 5}, Step{minutes(1), 10}, Step{minutes(29), 10}}) {
    advanceWall(step.after);
    hearAll();
    refreshAndWait();
    EXPECT_EQ(manifestRequests(), step.requests) << step.after.count();
    EXPECT_EQ(facts(), offered) << step.after.count();
  }

  // The marks stand on the title's line.
  showAt(QSize(1240, 800));
  advanceWall(std::chrono::seconds(10));
  for (size_t i = 1; i < fleetVersions.size(); ++i) {
    announce("Prop " + std::to_string(i + 1), "127.0.0." + std::to_string(11 + i),
             "Room " + std::to_string(i + 1), fleetVersions[i], kBoard);
  }
  refreshAndWait();
  for (const char* mark : {"updateMark", "offlineMark", "notHeard"})
    EXPECT_TRUE(afterTheTitle(cards().at(0), mark)) << mark;
}

TEST_F(CardFacts, AFailedCheckShowsNothingAndIsTriedAgainAtTheNextInterval) {
  startFleet({"2.0.3"},
             {{{"kind", "http_error"}, {"status", 503}, {"paths", {kManifestPath}}, {"count", 1}}});
  hearAll();
  refreshAndWait();
  EXPECT_EQ(manifestRequests(), 1);
  EXPECT_EQ(facts(), std::vector<std::string>{"Firmware 2.0.3  ·  Room Room 1  ·  no backup yet"});

  // Not asked again before the interval is over, then asked and answered.
  const std::string plain = "Firmware 2.0.3  ·  Room Room 1  ·  no backup yet";
  struct Step {
    minutes after;
    int requests;
    std::string shown;
  };
  for (const Step& step :
       {Step{minutes(1), 1, plain}, Step{minutes(29), 2, plain + " | update available"}}) {
    advanceWall(step.after);
    hearAll();
    refreshAndWait();
    EXPECT_EQ(manifestRequests(), step.requests) << step.after.count();
    EXPECT_EQ(facts(), std::vector<std::string>{step.shown}) << step.after.count();
  }
}

TEST_F(CardFacts, TheBackupsAgeFollowsABackupWithoutRebuildingTheCard) {
  startFleet({"2.1.0"});
  hearAll();
  refreshAndWait();
  QPointer<QWidget> card = cards().at(0);
  EXPECT_EQ(facts(), std::vector<std::string>{"Firmware 2.1.0  ·  Room Room 1  ·  no backup yet"});

  adminEntry()->setText("1234");
  const auto backUp = [&] {
    ui->maintenance().backupOne(agent->listDevices().at(0));
    QMessageBox* info = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          const auto shown = visibleDialogs(kInfoDialogName);
          info = shown.size() == 1 ? qobject_cast<QMessageBox*>(shown.front()) : nullptr;
          return info != nullptr;
        },
        kWaitMs));
    ui->runner().waitForWorkers();
    EXPECT_EQ(info->text(), "Backup saved for Prop 1.");
    info->close();
    settle();
  };

  // The second backup goes into the folder of the first.
  struct Step {
    bool backUp;
    minutes after;
    std::string age;
  };
  for (const Step& step :
       {Step{true, minutes(0), "backup just now"}, Step{false, minutes(5), "backup 5 min ago"},
        Step{false, minutes(60 * 3), "backup 3 h ago"},
        Step{true, minutes(0), "backup just now"}}) {
    if (step.backUp) backUp();
    advanceWall(step.after);
    hearAll();
    refreshAndWait();
    EXPECT_EQ(facts(), std::vector<std::string>{"Firmware 2.1.0  ·  Room Room 1  ·  " + step.age});
    EXPECT_EQ(cards().at(0), card.data()) << step.age;
  }
}

}  // namespace
}  // namespace halvo::test
