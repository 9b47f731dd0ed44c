// The reboot wait and the version check, against a scripted controller on loopback in the
// test's own network namespace.
#include <gtest/gtest.h>

#include <mutex>

#include "firmware/reboot_wait.h"
#include "testkit/devices.h"
#include "testkit/netns.h"
#include "testkit/test_server.h"

namespace halvo {
namespace {

using std::chrono::milliseconds;

// Plays scripted controller answers to the wait that follows a firmware update and checks its
// outcome, its progress reports and its pauses; it also checks how two versions compare and how
// the running version is read. For the wait, runWait joins the parts: the controller gives one
// step per poll, a fake clock moves only when the wait pauses, and each event is kept as text and
// fraction. The controller listens on port 80 of loopback, so the tests that start one first
// demand an isolated network.
const Device kDoor = test::makeDevice({.name = "Door", .ip = "127.0.0.1", .chip = "A1B2"});

TEST(VersionCheck, EqualApartFromALeadingVAndABuildSuffix) {
  struct Case {
    const char* running;
    const char* version;
    bool want;
  };
  // Outer blanks and letter case are ignored, and everything from "+" on is cut from both sides,
  // so v2.1.0+b7 equals 2.1.0+b9. The v of "vault" stays, as no digit follows it. "+7" and "+8"
  // have nothing left after the cut, and an empty version equals nothing, not even another empty
  // one.
  const Case cases[] = {
      {"2.1.0", "2.1.0", true},
      {" 2.1.0-ETH ", "2.1.0-eth", true},
      {"v2.1.0", "2.1.0", true},
      {"2.1.0", "V2.1.0", true},
      {"2.1.0+build.7", "2.1.0", true},
      {"v2.1.0+b7", "2.1.0+b9", true},
      // A version that merely holds the expected text is another version.
      {"12.1.0-rollback", "2.1.0", false},
      {"2.1.0-eth", "2.1.0", false},
      {"2.1.0-beta", "2.1.0", false},
      {"2.1.0.1", "2.1.0", false},
      {"2.1", "2.1.0", false},
      {"vault", "ault", false},
      {"+7", "+8", false},
      {"", "", false},
      {"2.1.0", " ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameFirmwareVersion(c.running, c.version), c.want) << c.running << " / " << c.version;
    // Running the same pair swapped shows that the comparison is symmetric, so the table needs
    // each pair in one order only.
    EXPECT_EQ(sameFirmwareVersion(c.version, c.running), c.want) << c.version << " / " << c.running;
  }
}

// A controller state endpoint on 127.0.0.1:80 that plays a script, one step per poll:
// a version, "FAIL" (an error status) or "GARBAGE" (not JSON). The last step repeats.
class ScriptedController {
 public:
  // The list must hold at least one step, because the handler computes size() - 1 to find the last
  // one.
  explicit ScriptedController(std::vector<std::string> steps) : steps_(std::move(steps)) {
    server_.server().Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // next_ counts polls and min holds the index at the last step. With {"1.9.0", "FAIL"} the
      // first poll gets step 0, the second step 1, and the third min(2, 1) = 1 again.
      const std::string step = steps_[std::min(next_++, steps_.size() - 1)];
      if (step == "FAIL") {
        res.status = 503;
        res.set_content("restarting", "text/plain");
      } else if (step == "GARBAGE") {
        // Sent with a success status, so only parsing the body can reveal that this is no state
        // answer.
        res.set_content("<html>", "text/html");
      } else {
        res.set_content(json{{"fw", step}, {"device", "Door"}}.dump(), "application/json");
      }
    });
  }
  // The device's address carries no port, so the controller has to listen on the HTTP default.
  bool start() { return server_.start("127.0.0.1", 80); }

 private:
  test::TestServer server_;
  std::mutex mu_;
  std::vector<std::string> steps_;
  size_t next_ = 0;
};

// Two minutes pass in the pauses, none on the wall.
struct FakeTime {
  // Starting far from zero means the time limit has to be counted from the first reading of the
  // clock, not from zero.
  milliseconds t{5'000'000};
  std::vector<long> pauses;
  WaitTiming timing() {
    // Both functions capture this, so the FakeTime object must outlive the wait that uses them.
    // Reading the clock does not advance it; only a pause does, so requests take no time here.
    return {[this] { return t; },
            [this](milliseconds d) {
              t += d;
              pauses.push_back(static_cast<long>(d.count()));
            }};
  }
};

struct Report {
  std::string text;
  double fraction;
  // GoogleTest needs equality to compare the report vectors. The fractions are compared exactly,
  // so 0.99 and 0.995 stay distinct steps.
  bool operator==(const Report&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Report.
void PrintTo(const Report& r, std::ostream* os) {
  *os << r.text << " @" << r.fraction;
}

struct WaitRun {
  RebootWaitOutcome outcome;
  std::vector<Report> reports;
  std::vector<long> pauses;
};

// Runs one complete wait and returns everything it produced, so the checks happen after
// controller, client and clock are gone.
WaitRun runWait(std::vector<std::string> steps, const std::string& previous,
                const std::string& expected) {
  ScriptedController controller(std::move(steps));
  // EXPECT rather than ASSERT, because the ASSERT macros return without a value and do not compile
  // in a function that returns one.
  EXPECT_TRUE(controller.start());
  DeviceClient client;
  FakeTime time;
  WaitRun run;
  run.outcome = waitForRebootAndVersion(
      client, previous, expected,
      [&](const WaitEvent& e) {
        run.reports.push_back({waitText(e), waitProgress(e)});
      },
      kDoor, time.timing());
  run.pauses = time.pauses;
  return run;
}

TEST(RebootWait, ComesBackWithTheExpectedVersion) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  // The error status and the unreadable body both count as offline. The expected version is
  // trimmed, and v2.1.0+eth meets it once the v and the suffix are set aside.
  const auto run =
      runWait({"1.9.0", "1.9.0", "FAIL", "GARBAGE", "FAIL", "v2.1.0+eth"}, "1.9.0", " 2.1.0 ");
  ASSERT_TRUE(run.outcome.ok()) << run.outcome.status.error();
  EXPECT_EQ(run.outcome.lastSeen, "v2.1.0+eth");
  // Six polls give four reports: each answer with the old version is reported, but the three
  // offline polls in a row are reported once.
  EXPECT_EQ(run.reports,
            (std::vector<Report>{{"Waiting for Door to reboot...", 0.99},
                                 {"Waiting for Door to reboot...", 0.99},
                                 {"Device rebooting (offline)...", 0.99},
                                 {"Device back online with firmware v2.1.0+eth", 1.0}}));
  // A pause follows each poll except the last: 1200 ms after an answer from the old firmware, 1500
  // ms while offline.
  EXPECT_EQ(run.pauses, (std::vector<long>{1200, 1200, 1500, 1500, 1500}));
}

TEST(RebootWait, NamesTheVersionItStillWaitsFor) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  const auto run = runWait({"FAIL", "1.9.0", "2.1.0"}, "1.9.0", "2.1.0");
  ASSERT_TRUE(run.outcome.ok()) << run.outcome.status.error();
  // Coming back with the old version does not end the wait; it raises the fraction to 0.995 and
  // names what is still missing.
  EXPECT_EQ(run.reports,
            (std::vector<Report>{{"Device rebooting (offline)...", 0.99},
                                 {"Device online (1.9.0), waiting for firmware 2.1.0...", 0.995},
                                 {"Device back online with firmware 2.1.0", 1.0}}));
}

TEST(RebootWait, WithoutExpectedVersionWaitsForAChange) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  const auto run = runWait({"1.9.0", "FAIL", "1.9.0", "FAIL", "2.0.0"}, "1.9.0", "");
  ASSERT_TRUE(run.outcome.ok()) << run.outcome.status.error();
  EXPECT_EQ(run.outcome.lastSeen, "2.0.0");
  // The second FAIL adds no report, so five polls give four lines.
  EXPECT_EQ(run.reports,
            (std::vector<Report>{{"Waiting for Door to reboot...", 0.99},
                                 {"Device rebooting (offline)...", 0.99},
                                 {"Device online (1.9.0), waiting for version change...", 0.995},
                                 {"Device back online with firmware 2.0.0", 1.0}}));
}

TEST(RebootWait, Outcomes) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  // Shared by the cases that expect no particular version and got an answer that proves no restart
  // or no change.
  const std::string timeout = "timeout waiting for reboot/version confirmation";
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    const char* previous;
    const char* expected;
    std::string want;  // "ok <version>" or the error text
    // The version the outcome must carry. It is empty when the controller went offline and never
    // came back, even if it had answered before.
    const char* lastSeen;
  };
  // A restart counts as seen after an offline poll, or when the answer differs from a known
  // previous version. Without either, even the expected version does not confirm: REL-1.9 against
  // rel-1.9 ends as a mismatch. The failure text depends on what was learned: no answer after
  // going offline, an answer with the wrong version, or, with no expectation, a plain timeout.
  const Case cases[] = {
      {"no previous version: first answer after the restart",
       {"1.9.0", "FAIL", "1.9.0"},
       " ",
       "",
       "ok 1.9.0",
       "1.9.0"},
      {"same version in another case keeps waiting",
       {"FAIL", "rel-1.9"},
       "Rel-1.9",
       "",
       timeout,
       "rel-1.9"},
      {"wrong version after the restart",
       {"1.9.0", "FAIL", "2.0.9"},
       "1.9.0",
       "2.1.0",
       "device came back but firmware mismatch (expected 2.1.0, got 2.0.9)",
       "2.0.9"},
      // Offline for good: what it ran before the restart says nothing about after it.
      {"offline for good",
       {"1.9.0", "FAIL"},
       "1.9.0",
       "2.1.0",
       "the controller did not answer after the restart (expected firmware 2.1.0)",
       ""},
      {"never seen at all",
       {"FAIL"},
       "",
       "2.1.0",
       "the controller did not answer after the restart (expected firmware 2.1.0)",
       ""},
      {"offline for good without expectation",
       {"FAIL"},
       "1.9.0",
       "",
       "the controller did not answer after the restart",
       ""},
      {"back, then offline again, names what it came back with",
       {"FAIL", "2.0.9", "FAIL"},
       "1.9.0",
       "2.1.0",
       "device came back but firmware mismatch (expected 2.1.0, got 2.0.9)",
       "2.0.9"},
      // Holding the expected text is not running it.
      {"a version that contains the expected one",
       {"FAIL", "12.1.0-rollback"},
       "2.0.3",
       "2.1.0",
       "device came back but firmware mismatch (expected 2.1.0, got 12.1.0-rollback)",
       "12.1.0-rollback"},
      {"placeholder expectation is never met",
       {"1.9.0", "FAIL", "2.1.0"},
       "1.9.0",
       "cloud-host-managed",
       "device came back but firmware mismatch (expected cloud-host-managed, got 2.1.0)",
       "2.1.0"},
      // A controller that restarts too fast to miss a poll.
      {"fast restart into the expected version",
       {"1.9.0", "2.1.0+eth"},
       "1.9.0",
       "2.1.0",
       "ok 2.1.0+eth",
       "2.1.0+eth"},
      {"fast restart into another version", {"1.9.0", "2.0.0"}, "1.9.0", "", "ok 2.0.0", "2.0.0"},
      {"still the previous version (any case) waits for the restart",
       {"REL-1.9"},
       "Rel-1.9",
       "rel-1.9",
       "device came back but firmware mismatch (expected rel-1.9, got REL-1.9)",
       "REL-1.9"},
      {"unknown previous version is no evidence of a restart", {"2.0.0"}, "", "", timeout, "2.0.0"},
      {"unknown previous version: an answer before the restart never confirms",
       {"2.1.0-beta"},
       "",
       "2.1.0",
       "device came back but firmware mismatch (expected 2.1.0, got 2.1.0-beta)",
       "2.1.0-beta"},
      {"unknown previous version: the expected one after the restart",
       {"FAIL", "v2.1.0"},
       "",
       "2.1.0",
       "ok v2.1.0",
       "v2.1.0"},
      // The update did not take: the version it ran before merely contains the one chosen.
      {"back on the version it ran before",
       {"2.1.0-beta", "FAIL", " 2.1.0-BETA "},
       "2.1.0-beta",
       "2.1.0",
       "device came back but firmware mismatch (expected 2.1.0, got 2.1.0-BETA)",
       "2.1.0-BETA"},
      {"a re-install of the version it ran",
       {"2.1.0", "FAIL", "2.1.0"},
       " 2.1.0",
       "2.1.0 ",
       "ok 2.1.0",
       "2.1.0"},
      {"a blank answer is no evidence of a restart", {""}, "1.9.0", "", timeout, ""},
  };
  for (const auto& c : cases) {
    // The controller lives only inside this call, so port 80 is free again for the next case.
    const auto run = runWait(c.steps, c.previous, c.expected);
    const std::string got =
        run.outcome.ok() ? "ok " + run.outcome.lastSeen : run.outcome.status.error();
    EXPECT_EQ(got, c.want) << c.name;
    // Checked separately because the timeout text names no version.
    EXPECT_EQ(run.outcome.lastSeen, c.lastSeen) << c.name;
  }
}

TEST(RebootWait, FastRestartIsConfirmedWithoutOfflineReport) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  // The third answer differs from 2.0.3 and equals the expected version, which is enough without
  // any offline poll. Going by offline polls alone would miss so quick a restart.
  const auto run = runWait({"2.0.3", "2.0.3", "2.1.0"}, "2.0.3", "2.1.0");
  ASSERT_TRUE(run.outcome.ok());
  EXPECT_EQ(run.reports, (std::vector<Report>{{"Waiting for Door to reboot...", 0.99},
                                              {"Waiting for Door to reboot...", 0.99},
                                              {"Device back online with firmware 2.1.0", 1.0}}));
}

TEST(CurrentVersion, ReadsTheStateAnswer) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  test::TestServer server;
  std::string answer;
  // The handler reads answer by reference, so the test changes the reply between fetches without
  // registering it again.
  server.server().Get("/api/state", [&](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.get_param_value("minimal"), "1");
    // The version is read without sending the admin token.
    EXPECT_FALSE(req.has_header("X-Admin-Token"));
    res.set_content(answer, "application/json");
  });
  ASSERT_TRUE(server.start("127.0.0.1", 80));
  DeviceClient client;
  answer = R"({"fw":" 2.1.0 "})";
  EXPECT_EQ(*fetchCurrentFirmwareVersion(client, "127.0.0.1"), "2.1.0");
  answer = R"({"fw":2})";
  EXPECT_EQ(*fetchCurrentFirmwareVersion(client, "127.0.0.1"), "2");
  // A state without "fw" gives an empty version, not an error, so a controller that answers
  // without a version stays distinct from one that is offline.
  answer = R"({"device":"Door"})";
  EXPECT_EQ(*fetchCurrentFirmwareVersion(client, "127.0.0.1"), "");
  // Valid JSON, but not an object, so it is refused with the same error name as unreadable text.
  answer = R"(["2.1.0"])";
  EXPECT_EQ(fetchCurrentFirmwareVersion(client, "127.0.0.1").error(), "invalid_json");
}

}  // namespace
}  // namespace halvo
