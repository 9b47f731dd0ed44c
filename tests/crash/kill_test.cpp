// SIGKILL at random moments of a Backup All, a configuration push and a support send, by
// halvoctl and by the window: the files left behind always read whole, and the next run works.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>

#include "common/json.h"
#include "kill_rounds.h"
#include "sim/sim_process.h"
#include "testkit/netns.h"

namespace halvo::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kManifest = "http://127.0.0.2:8080/api/firmware/manifest";
// Nothing listens there: every send falls back to the queue at once.
constexpr const char* kClosedInbox = "HALVO_SUPPORT_ENDPOINT=http://127.0.0.1:9/support";
const std::string kEarlierRecord = R"({"message":"queued before","name":"Earlier"})";

// A controller whose configuration and event logs take a while to fetch and write: about a
// MiB each, the persistent events held back so that a kill often falls between the files.
json bigController(const std::string& ip, const std::string& name, char fill) {
  return {{"ip", ip},
          {"name", name},
          {"room", "Vault"},
          {"chip", "chip-" + ip},
          {"fw", "2.0.3"},
          {"config",
           {{"device", {{"label", name}}}, {"game", {{"notes", std::string(900'000, fill)}}}}},
          {"faults",
           {{{"kind", "oversized"},
             {"bytes", 1'200'000},
             {"paths", {"/api/events/export", "/api/events/persistent/export"}}},
            {{"kind", "slow"}, {"ms", 150}, {"paths", {"/api/events/persistent/export"}}}}}};
}

struct Flow {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // beside the round home's
  std::vector<std::string> ips;  // the controllers it saves
  bool window = false;           // settings without a backup root, which the window adopts
  bool queues = false;           // ends by appending to the support queue
  std::function<bool(const ChildRun&)> succeeded;
  // Before every run: puts back what an earlier run changed that the next one needs.
  std::function<void()> before = {};
};

class KillRounds : public testing::Test {
 protected:
  void SetUp() override {
    HALVO_REQUIRE_ISOLATED_NETWORK();
    std::cout << "kill moments seed " << moments_.seed() << " (HALVO_CRASH_SEED replays it)\n";
  }

  // The controllers' configurations as the simulator serves them now join the allowed ones.
  void noteServedConfigs(const Flow& flow) {
    for (const auto& ip : flow.ips) {
      auto cli = simClient(ip);
      auto got = cli.Get("/api/config");
      ASSERT_TRUE(got && got->status == 200) << ip;
      allowed_[ip].insert(got->body);
    }
  }

  // A fresh home with settings and one earlier queued record.
  RoundHome seededHome(const Flow& flow, const std::string& name) {
    RoundHome home = makeRoundHome(sim.dir(), name);
    json settings = {{"cloud_manifest_url", kManifest}};
    if (!flow.window) settings["backup_root"] = home.dir + "/backups";
    writeText(home.settings, settings.dump(2));
    writeText(home.queue, kEarlierRecord + "\n");
    return home;
  }

  Expected expectedFor(const Flow& flow, const RoundHome& home) const {
    Expected e;
    e.settingsPath = home.settings;
    if (flow.window) {
      e.settings = {{"", kManifest}, {home.backupRoot, kManifest}};
      e.backupRoots = {home.backupRoot};
    } else {
      e.settings = {{home.dir + "/backups", kManifest}};
      e.backupRoots = {home.dir + "/backups"};
    }
    e.configs = allowed_;
    e.queue = home.queue;
    e.queueSeed = {kEarlierRecord};
    return e;
  }

  ChildRun run(const Flow& flow, const RoundHome& home, const KillPlan& plan = {}) {
    auto env = baseEnv(home);
    env.insert(env.end(), flow.env.begin(), flow.env.end());
    if (flow.before) flow.before();
    return runChild(flow.argv, env, home.dir, plan);
  }

  // A run to the end succeeds and leaves every controller's files and the queue whole.
  void expectCompleteRun(const Flow& flow, const RoundHome& home, const Findings& before,
                         const std::string& context) {
    const ChildRun done = run(flow, home);
    ASSERT_TRUE(flow.succeeded(done))
        << context << ": the next run failed (exit " << done.exitCode << ")\n"
        << done.out << done.err;
    noteServedConfigs(flow);
    Expected expected = expectedFor(flow, home);
    if (before.queueHasTail && !before.queueTailIsWholeRecord)
      expected.queueTorn = {before.queueTail};
    const Findings after = inspect(expected);
    for (const auto& p : after.problems) ADD_FAILURE() << context << ", after the next run: " << p;
    for (const auto& ip : flow.ips)
      EXPECT_GE(after.completeFolders.count(ip) ? after.completeFolders.at(ip) : 0, 1)
          << context << ": no complete folder for " << ip;
    EXPECT_FALSE(after.queueHasTail) << context << ": the queue still ends in a fragment";
    // Every byte from before stays; a tail left by the kill becomes a line of its own.
    std::vector<std::string> kept = before.queueLines;
    if (before.queueHasTail) kept.push_back(before.queueTail);
    ASSERT_EQ(after.queueLines.size(), kept.size() + (flow.queues ? 1 : 0)) << context;
    for (size_t i = 0; i < kept.size(); ++i)
      EXPECT_EQ(after.queueLines[i], kept[i]) << context << ": queue line " << i + 1;
    if (flow.queues) {
      const json sent = parseOneObject(after.queueLines.back()).value_or(json::object());
      ASSERT_EQ(member(sent, "devices").size(), flow.ips.size()) << context;
      for (const auto& d : sent["devices"]) EXPECT_TRUE(d["config"].is_object()) << context;
    }
  }

  // A measured run, then rounds killed at a moment picked over its length (or, for a flow
  // that queues, every third round the moment the queue starts to grow), each followed by
  // the checks and a run to the end in the same home.
  void killRounds(const Flow& flow, int rounds) {
    noteServedConfigs(flow);
    const RoundHome first = seededHome(flow, "measure");
    const ChildRun measured = run(flow, first);
    ASSERT_TRUE(flow.succeeded(measured)) << measured.out << measured.err;
    noteServedConfigs(flow);
    int finishedFirst = 0, tornTails = 0, halfFolders = 0;
    for (int r = 0; r < rounds; ++r) {
      const RoundHome home = seededHome(flow, "round-" + std::to_string(r));
      KillPlan plan;
      std::ostringstream context;
      context << "seed " << moments_.seed() << ", round " << r << ", ";
      if (flow.queues && r % 3 == 2) {
        plan.whenGrows = home.queue;
        context << "killed when the queue grew";
      } else {
        plan.after = moments_.uniform(measured.took);
        context << "killed after " << plan.after->count() << " ms of " << measured.took.count();
      }
      const ChildRun killed = run(flow, home, plan);
      finishedFirst += killed.killed ? 0 : 1;
      const Findings left = inspect(expectedFor(flow, home));
      for (const auto& p : left.problems) ADD_FAILURE() << context.str() << ": " << p;
      tornTails += left.queueHasTail && !left.queueTailIsWholeRecord ? 1 : 0;
      halfFolders += left.foldersWithoutMetadata;
      expectCompleteRun(flow, home, left, context.str());
      if (HasFatalFailure()) return;
    }
    std::cout << rounds << " rounds of " << measured.took.count() << " ms runs: " << finishedFirst
              << " ended before the kill, " << tornTails << " left a torn queue record, "
              << halfFolders << " folders were left without metadata.json\n";
  }

  SimProcess sim;
  KillMoments moments_;
  std::map<std::string, std::set<std::string>> allowed_;
};

// halvoctl finds the controllers by its sweep over a veth pair.
class HalvoctlKillRounds : public KillRounds {
 protected:
  void SetUp() override {
    KillRounds::SetUp();
    if (IsSkipped()) return;
    HALVO_REQUIRE_VETH(pair_);
    ASSERT_TRUE(pair_.addHostAddress("10.9.7.1/24"));
    json controllers = json::array();
    for (int i = 0; i < 3; ++i) {
      const std::string ip = "10.9.7." + std::to_string(11 + i);
      ASSERT_TRUE(pair_.addPeerAddress(ip + "/24"));
      controllers.push_back(bigController(ip, "Door " + std::to_string(i + 1), char('a' + i)));
      ips_.push_back(ip);
    }
    ASSERT_TRUE(sim.start({{"controllers", controllers}, {"udp", {{"enabled", false}}}}))
        << sim.stderrText();
  }

  VethPair pair_{"hvkl0", "hvkl1"};
  std::vector<std::string> ips_;
};

TEST_F(HalvoctlKillRounds, BackupAll) {
  const Flow flow{{HALVOCTL_PATH, "backup", "--all", "--seconds", "1"},
                  {},
                  ips_,
                  false,
                  false,
                  [](const ChildRun& r) { return r.exitCode == 0 && r.out.starts_with("ok "); }};
  killRounds(flow, 7);
}

TEST_F(HalvoctlKillRounds, SupportSend) {
  std::vector<std::string> argv = {
      HALVOCTL_PATH,     "support",   "--name",     "Ana",       "--email",
      "ana@example.com", "--message", "Door stuck", "--seconds", "1"};
  for (const auto& ip : ips_) argv.insert(argv.end(), {"--attach", ip});
  const Flow flow{
      argv, {kClosedInbox},
      ips_, false,
      true, [](const ChildRun& r) {
                    return r.exitCode == 0 && r.out == "sent (local queue)\n"; }};
  killRounds(flow, 6);
}

#ifdef HALVO_CRASH_DRIVER_PATH
// The window, driven by the crash driver, reaches controllers on loopback that it is told of.
class WindowKillRounds : public KillRounds {
 protected:
  void SetUp() override {
    KillRounds::SetUp();
    if (IsSkipped()) return;
    json controllers = json::array();
    for (int i = 0; i < 2; ++i) {
      const std::string ip = "127.0.0." + std::to_string(11 + i);
      const std::string name = "Door " + std::to_string(i + 1);
      controllers.push_back(bigController(ip, name, char('a' + i)));
      ips_.push_back(ip);
      devices_ += (devices_.empty() ? "" : ";") + ip + "|" + name;
    }
    ASSERT_TRUE(sim.start({{"controllers", controllers}, {"udp", {{"enabled", false}}}}))
        << sim.stderrText();
  }

  Flow flow(const std::string& test, std::vector<std::string> ips, bool queues) {
    Flow f{{HALVO_CRASH_DRIVER_PATH, "--gtest_filter=CrashDriver." + test},
           {"QT_QPA_PLATFORM=offscreen", "HALVO_CRASH_DEVICES=" + devices_, kClosedInbox},
           std::move(ips),
           true,
           queues,
           [](const ChildRun& r) {
             return r.exitCode == 0 && r.out.find("[  PASSED  ] 1 test.") != std::string::npos;
           }};
    return f;
  }

  std::vector<std::string> ips_;
  std::string devices_;
};

TEST_F(WindowKillRounds, BackupAll) {
  killRounds(flow("BackupAll", ips_, false), 10);
}

TEST_F(WindowKillRounds, ConfigPush) {
  const std::string file = sim.dir() + "/pushed.json";
  writeText(file, json{{"device", {{"label", "Pushed"}}},
                       {"game", {{"notes", std::string(900'000, 'p')}}}}
                      .dump(2));
  Flow f = flow("ConfigPush", {ips_.front()}, false);
  f.env.push_back("HALVO_CRASH_PUSH_FILE=" + file);
  // A push of a file the controller already holds sends nothing and takes no backup: each run
  // starts from the configuration the controller had before the first push.
  auto cli = simClient(ips_.front());
  const auto original = cli.Get("/api/config");
  ASSERT_TRUE(original && original->status == 200);
  f.before = [ip = ips_.front(), config = original->body] {
    auto c = simClient(ip);
    const auto put =
        c.Post("/api/config", {{"X-Allow-Destructive", "1"}}, config, "application/json");
    ASSERT_TRUE(put && put->status == 200);
  };
  killRounds(f, 10);
}

TEST_F(WindowKillRounds, SupportSend) {
  killRounds(flow("SupportSend", ips_, true), 10);
}
#endif

}  // namespace
}  // namespace halvo::test
