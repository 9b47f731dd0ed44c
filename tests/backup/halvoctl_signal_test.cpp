// SIGINT and SIGTERM outside the fleet loop: in discovery, during a single controller's safety
// backup and its change, and while a support message is on its way. halvoctl runs as a child
// and gets the signal at a point the simulator's record or its own stderr shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "common/json.h"
#include "sim/sim_process.h"
#include "testkit/halvoctl_runner.h"
#include "testkit/netns.h"
#include "testkit/test_files.h"
#include "testkit/wait.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr const char* kInbox = "http://10.9.3.2:8080/wp-json/zvk/v1/support/messages";

class HalvoctlSignal : public testing::Test {
 protected:
  void SetUp() override {
    HALVO_REQUIRE_VETH(pair_);
    ASSERT_TRUE(pair_.addHostAddress("10.9.3.1/24"));
    for (auto a : {"10.9.3.2/24", "10.9.3.11/24", "10.9.3.12/24", "10.9.3.250/24"})
      ASSERT_TRUE(pair_.addPeerAddress(a));
    const json slow = {{"kind", "slow"}, {"ms", 1500}};
    json backupSlow = slow, pushSlow = slow;
    // The backup's last request, then the push (the backup's own read of /api/config passes).
    backupSlow["paths"] = {"/api/events/persistent/export"};
    pushSlow["paths"] = {"/api/config"};
    pushSlow["skip"] = 1;
    const json fleet = {
        {"controllers",
         json::array({test::controllerAt("10.9.3.11", {{"name", "Slow Backup"},
                                                       {"faults", json::array({backupSlow})}}),
                      test::controllerAt("10.9.3.12", {{"name", "Slow Push"},
                                                       {"faults", json::array({pushSlow})}}),
                      // Asked last when a probe takes the whole block.
                      test::controllerAt("10.9.3.250", {{"name", "Far End"}})})},
        {"cloud",
         {{"ip", "10.9.3.2"},
          {"faults",
           json::array(
               {{{"kind", "slow"}, {"ms", 600000}, {"paths", {"/wp-json/zvk/v1/support/messages"}}},
                {{"kind", "slow"}, {"ms", 3000}, {"paths", {"/api/firmware/manifest"}}}})}}},
        {"udp", {{"enabled", false}}}};
    ASSERT_TRUE(sim_.start(fleet, pair_.peerNamespace())) << sim_.stderrText();
    ASSERT_TRUE(test::waitUntilDiscovered(dir(), {"10.9.3.11", "10.9.3.12"}));
  }

  std::string dir() const { return sim_.dir(); }

  // The requests the simulator recorded from `from` on, as "METHOD PATH ADDRESS STATUS".
  std::vector<std::string> requestsSince(std::size_t from) const {
    std::vector<std::string> out;
    const auto record = sim_.record();
    for (std::size_t i = from; i < record.size(); ++i) {
      const auto& r = record[i];
      if (!r.contains("method")) continue;
      out.push_back(r.value("method", "") + " " + r.value("path", "") + " " +
                    r.value("address", "") + " " +
                    (r["status"].is_number() ? std::to_string(r["status"].get<int>()) : "-"));
    }
    return out;
  }

  // Waits until the simulator has recorded, from `from` on, a request that starts with `head`
  // and, when given, names `address`.
  bool waitForRequest(std::size_t from, const std::string& head,
                      const std::string& address = "") const {
    return test::waitFor(
        [&] {
          for (const auto& r : requestsSince(from)) {
            if (r.starts_with(head) && (address.empty() || r.find(address) != std::string::npos))
              return true;
          }
          return false;
        },
        seconds(30));
  }

  // Waits for a line holding text on the child's stderr.
  static bool waitForErr(test::HalvoctlChild& child, const std::string& text) {
    return test::waitFor([&] { return child.err().find(text) != std::string::npos; }, seconds(60));
  }

  std::vector<std::string> queued() const {
    std::vector<std::string> out;
    std::ifstream in(dir() + "/config/HalvoControllerManager/support-messages.ndjson");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  test::VethPair pair_{"hvsg0", "hvsg1", test::PeerEnd::OwnNamespace};
  test::SimProcess sim_;
};

// A stop in discovery ends the command at once: nothing on stdout, nothing asked of a
// controller, and no report (an old one at the path is removed: it would read as this run's).
TEST_F(HalvoctlSignal, InDiscoveryEveryCommandStopsAtOnceAndWritesNothing) {
  const std::string report = dir() + "/old-report.csv";
  const std::vector<std::vector<std::string>> commands = {
      {"backup", "--all", "--report", report},
      {"update", "--all", "--report", report},
      {"reset", "Slow Backup", "--factory", "--confirm", "NEURALYZE", "--report", report},
      {"push", "Slow Backup", "push.json", "--report", report},
      {"discover"},
      {"doctor"},
      {"versions", "Slow Backup"},
  };
  test::writeFile(dir(), "push.json", R"({"device":{"name":"x"}})");
  for (const auto& words : commands) {
    for (const int sig : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(words[0] + (sig == SIGINT ? " SIGINT" : " SIGTERM"));
      const bool reports = std::find(words.begin(), words.end(), "--report") != words.end();
      fs::remove(report);
      if (reports) std::ofstream(report) << "time,job\r\nearlier,backup\r\n";
      std::vector<std::string> args = words;
      for (auto a : {"--seconds", "60"}) args.emplace_back(a);
      const std::size_t before = sim_.record().size();
      test::HalvoctlChild child(dir(), args);
      ASSERT_TRUE(child.started());
      // The sweep has asked the controllers' state: discovery is under way.
      ASSERT_TRUE(waitForRequest(before, "GET /api/state"));
      ASSERT_TRUE(child.signal(sig));
      // Long before the 60 s of discovery are up.
      const auto r = child.wait(seconds(30));
      EXPECT_EQ(r.exitCode, 130) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(fs::exists(report));
      for (const auto& req : requestsSince(before))
        EXPECT_TRUE(req.starts_with("GET /api/state")) << req;
    }
  }
}

// A probe of a whole block stops at once too: the addresses it had not asked yet stay unasked.
TEST_F(HalvoctlSignal, AProbeStopsAtOnceAndWritesNothing) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    const std::size_t before = sim_.record().size();
    test::HalvoctlChild child(dir(), {"probe", "10.9.3.0/24"});
    ASSERT_TRUE(child.started());
    // The first addresses are asked; the far end's turn comes after five rounds of silent ones.
    ASSERT_TRUE(waitForRequest(before, "GET /api/state", " 10.9.3.11:"));
    ASSERT_TRUE(child.signal(sig));
    const auto r = child.wait(seconds(30));
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_EQ(r.out, "");
    for (const auto& req : requestsSince(before))
      EXPECT_EQ(req.find(" 10.9.3.250:"), std::string::npos) << req;
  }
}

// versions is a read: a stop while the cloud is asked ends it with nothing written, as in
// discovery.
TEST_F(HalvoctlSignal, VersionsStoppedWhileTheCloudIsAskedWritesNothing) {
  test::HalvoctlChild child(
      dir(), {"versions", "Slow Backup", "--seconds", "1"},
      {"HALVO_CLOUD_MANIFEST_URL=http://10.9.3.2:8080/api/firmware/manifest"});
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(waitForErr(child, "asking the cloud for the versions of Slow Backup"));
  ASSERT_TRUE(child.signal(SIGINT));
  const auto r = child.wait(seconds(60));
  EXPECT_EQ(r.exitCode, 130) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("halvoctl: stopped; nothing was done"), std::string::npos) << r.err;
}

// A stop during the safety backup of a single-target change lets the backup finish (its folder
// is whole, metadata and all) and sends no change; one during the change lets it finish.
TEST_F(HalvoctlSignal, ASingleTargetChangeFinishesTheRequestUnderWay) {
  test::writeFile(dir(), "push.json", R"({"device":{"name":"Pushed"}})");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* signalAt;  // on stderr
    std::string line;      // on stdout
    const char* change;    // the change's request, "" when none may be sent
    const char* notSent;   // the change's path, when none may be sent
  };
  const std::string root = dir() + "/backups";
  const std::vector<Case> cases = {
      {"reset in the backup",
       {"reset", "Slow Backup", "--factory", "--confirm", "NEURALYZE"},
       "Slow Backup: backing up",
       "skipped Slow Backup: stopped",
       "",
       "/api/device/neuralyze"},
      {"push in the backup",
       {"push", "Slow Backup", "push.json"},
       "Slow Backup: backing up",
       "skipped Slow Backup: stopped",
       "",
       "/api/config"},
      {"push under way",
       {"push", "Slow Push", "push.json"},
       "Slow Push: pushing push.json",
       "pushed Slow Push",
       "POST /api/config 10.9.3.12:80 200",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string report = dir() + "/" + c.args[0] + ".csv";
    fs::remove_all(root);
    std::vector<std::string> args = c.args;
    for (auto a : {"--seconds", "1", "--root", root.c_str(), "--report", report.c_str()})
      args.emplace_back(a);
    const std::size_t before = sim_.record().size();
    test::HalvoctlChild child(dir(), args);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(waitForErr(child, c.signalAt));
    ASSERT_TRUE(child.signal(SIGTERM));
    const auto r = child.wait(seconds(60));
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_EQ(r.lines, std::vector<std::string>{c.line}) << r.err;

    const auto requests = requestsSince(before);
    if (*c.change) {
      EXPECT_NE(std::find(requests.begin(), requests.end(), c.change), requests.end());
    } else {
      for (const auto& req : requests)
        EXPECT_FALSE(req.starts_with(std::string("POST ") + c.notSent)) << req;
    }
    // Every backup folder is whole.
    int folders = 0;
    for (const auto& device : fs::directory_iterator(root)) {
      for (const auto& folder : fs::directory_iterator(device.path())) {
        ++folders;
        EXPECT_TRUE(fs::exists(folder.path() / "config.json")) << folder.path();
        EXPECT_TRUE(fs::exists(folder.path() / "metadata.json")) << folder.path();
      }
    }
    EXPECT_EQ(folders, 1);
    // The report tells what was done.
    const auto records = test::parseCsv(test::readAll(report));
    ASSERT_EQ(records.size(), 2u) << test::readAll(report);
    EXPECT_EQ(records[1].at(8), *c.change ? "done" : "skipped");
    EXPECT_NE(records[1].at(12), "");  // the backup's folder
  }
}

// A stop while support is at work queues the message before the command ends: in discovery
// (nothing is sent then), and while the post to an inbox that never answers is under way.
TEST_F(HalvoctlSignal, SupportQueuesTheMessageBeforeItEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool inDiscovery;
  };
  const std::vector<Case> cases = {
      {"in discovery", {"--attach", "Slow Backup", "--seconds", "60"}, true},
      {"while posting", {}, false},
  };
  std::size_t expectedQueue = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"support",
                                     "--name",
                                     "Ada",
                                     "--email",
                                     "ada@example.com",
                                     "--message",
                                     std::string("stopped ") + c.name};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const std::size_t before = sim_.record().size();
    test::HalvoctlChild child(dir(), args, {std::string("HALVO_SUPPORT_ENDPOINT=") + kInbox});
    ASSERT_TRUE(child.started());
    if (c.inDiscovery) {
      ASSERT_TRUE(waitForRequest(before, "GET /api/state"));
    } else {
      ASSERT_TRUE(waitForErr(child, "sending the message"));
    }
    ASSERT_TRUE(child.signal(SIGINT));
    const auto r = child.wait(seconds(60));
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_EQ(r.lines, std::vector<std::string>{"sent (local queue)"}) << r.err;
    const auto lines = queued();
    ASSERT_EQ(lines.size(), ++expectedQueue);
    const auto record = parseOneObject(lines.back());
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["message"], std::string("stopped ") + c.name);
    // In discovery nothing was collected and nothing posted.
    if (c.inDiscovery) {
      for (const auto& req : requestsSince(before))
        EXPECT_TRUE(req.starts_with("GET /api/state")) << req;
    }
  }
}

}  // namespace
}  // namespace halvo
