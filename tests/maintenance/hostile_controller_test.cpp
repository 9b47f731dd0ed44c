// Controllers that redirect their requests elsewhere, or answer 200 while saying they failed,
// against the real simulator on loopback addresses. Another host waits at every redirect's
// target, so the record shows whether anything was sent on.
#include <gtest/gtest.h>

#include "discovery/address_probe.h"
#include "maintenance/operations.h"
#include "sim/sim_process.h"
#include "testkit/netns.h"

namespace halvo {
namespace {

using std::chrono::milliseconds;

// Target of the redirects that the tests follow up. The fleet runs it both as an ordinary
// controller and as the cloud on port 8080, so a request sent on to either port would be answered
// there and show up in the record.
constexpr const char* kElsewhere = "127.0.0.39";
// Where the sweep's probe is sent: a host that no reset sent elsewhere has restarted.
constexpr const char* kImpostor = "127.0.0.38";

// The fault covers a single path, so the controller's other routes keep working. Both 307 and 308
// tell a client to repeat the same method and body, so following one would replay a POST at the
// target.
json redirect(const std::string& path, const std::string& to, int status = 307) {
  return {{"kind", "redirect"}, {"status", status}, {"location", to}, {"paths", {path}}};
}

json reject(const std::string& path, const std::string& body) {
  return {{"kind", "reject"}, {"body", body}, {"paths", {path}}};
}

json controller(const std::string& ip, const std::string& name, json faults) {
  return {{"ip", ip},      {"name", name},     {"chip", "C" + ip.substr(ip.rfind('.') + 1)},
          {"fw", "2.0.3"}, {"reboot_ms", 300}, {"faults", std::move(faults)}};
}

class HostileController : public testing::Test {
 protected:
  void SetUp() override {
    HALVO_REQUIRE_ISOLATED_NETWORK();
    const std::string there = std::string("http://") + kElsewhere;
    const json fleet = {
        {"controllers",
         {controller("127.0.0.31", "Moved Door",
                     {redirect("/api/config", there + "/api/config"),
                      redirect("/api/config_snapshot", there + "/api/config_snapshot")}),
          controller("127.0.0.32", "Bounced Door",
                     {redirect("/api/device/neuralyze", there + "/api/device/neuralyze"),
                      redirect("/api/config", there + ":8080/api/config", 308)}),
          controller("127.0.0.33", "Swept Door",
                     {redirect("/api/state",
                               std::string("http://") + kImpostor + "/api/state?minimal=1")}),
          controller("127.0.0.34", "Liar Door",
                     {reject("/api/device/neuralyze", "ERROR: reset refused\nsee log"),
                      reject("/api/factory_reset_keep_network",
                             R"({"result":"error","message":"flash locked"})"),
                      reject("/api/config", "FAIL: flash full")}),
          controller("127.0.0.35", "Terse Door",
                     {reject("/api/factory_reset_keep_network", R"({"status":"error"})"),
                      reject("/api/device/neuralyze", R"({"result":"ok","ok":true})")}),
          controller(kImpostor, "Public impostor", json::array()),
          controller(kElsewhere, "Other Host", json::array())}},
        {"cloud", {{"ip", kElsewhere}, {"port", 8080}}},
        {"udp", {{"enabled", false}}}};
    ASSERT_TRUE(sim_.start(fleet)) << sim_.stderrText();
    for (auto ip : {"127.0.0.31", "127.0.0.32", "127.0.0.34", "127.0.0.35"})
      agent_.probeDeviceByHTTP(ip);
    ASSERT_EQ(agent_.listDevices().size(), 4u);
  }

  // The callback that takes milliseconds does nothing, so a wait handed to it ends at once.
  // Backups go under the simulator's own directory.
  BackupContext context() {
    const std::string root = sim_.dir() + "/backups";
    return BackupContext{agent_, root, systemClock(), [](milliseconds) {}};
  }

  // An ASSERT cannot be used in a function that returns a value, so a missing address is recorded
  // with ADD_FAILURE and an empty Device is returned; the test carries on but is already failed.
  Device listed(const std::string& ip) {
    for (const auto& d : agent_.listDevices())
      if (d.ip == ip) return d;
    ADD_FAILURE() << ip << " is not listed";
    return {};
  }

  // "METHOD path" of every request that reached the address (any port).
  std::vector<std::string> requestsAt(const std::string& ip) const {
    std::vector<std::string> out;
    for (const auto& line : sim_.record())
      if (line.value("address", "").starts_with(ip + ":"))
        out.push_back(line.value("method", "") + " " + line.value("path", ""));
    return out;
  }

  std::vector<std::string> postsAt(const std::string& ip) const {
    std::vector<std::string> out;
    for (const auto& r : requestsAt(ip))
      if (r.starts_with("POST ")) out.push_back(r);
    return out;
  }

  // The device comes from the agent's list, so the address must be one that SetUp probed.
  ControllerResult reset(ResetKind kind, const std::string& ip) {
    MaintenanceObserver observer;
    return resetController(context(), kind, "", listed(ip), observer);
  }

  ControllerResult push(const std::string& ip) {
    MaintenanceObserver observer;
    const ConfigPush file{"door.json", R"({"game":{"mode":"x"}})", false};
    return pushConfig(context(), "", listed(ip), file, observer);
  }

  test::SimProcess sim_;
  Agent agent_;
};

TEST_F(HostileController, ARedirectIsAFailureThatNamesItsTargetAndNothingIsSentThere) {
  // The safety backup is redirected on both routes: no backup, and no reset.
  const auto unsaved = reset(ResetKind::Factory, "127.0.0.31");
  EXPECT_EQ(unsaved.outcome, Outcome::Failed);
  EXPECT_EQ(unsaved.step, Step::Backup);
  // Both routes are redirected, yet the text carries the snapshot route's target, not that of
  // /api/config.
  EXPECT_EQ(unsaved.error.text,
            "backup fetch failed: the controller answered 307, redirecting to "
            "http://127.0.0.39/api/config_snapshot; controllers are not redirected");
  EXPECT_TRUE(unsaved.backupPath.empty());
  // Looks at the controller itself, not the redirect's target: without a backup the reset must not
  // even be attempted.
  EXPECT_TRUE(postsAt("127.0.0.31").empty());

  // The backup is taken; the reset and the push are redirected, and fail.
  const auto bounced = reset(ResetKind::Factory, "127.0.0.32");
  EXPECT_EQ(bounced.outcome, Outcome::Failed);
  // /api/config is redirected here too, but /api/config_snapshot is not, so a backup can still be
  // had and the failure belongs to the sending step.
  EXPECT_EQ(bounced.step, Step::Send);
  EXPECT_EQ(bounced.error.text,
            "the controller answered 307, redirecting to http://127.0.0.39/api/device/neuralyze; "
            "controllers are not redirected");
  const auto pushed = push("127.0.0.32");
  EXPECT_EQ(pushed.outcome, Outcome::Failed);
  EXPECT_EQ(pushed.step, Step::Send);
  EXPECT_EQ(pushed.error.text,
            "the controller answered 308, redirecting to http://127.0.0.39:8080/api/config; "
            "controllers are not redirected");

  // The sweep's probe does not take the host it was sent to for the controller.
  agent_.probeDeviceByHTTP("127.0.0.33");
  // Still the four from SetUp. The redirect leads to a working controller, so a probe that
  // followed it could have added a fifth entry.
  EXPECT_EQ(agent_.listDevices().size(), 4u);
  const auto probed = probeAddresses(agent_, {"127.0.0.33"});
  ASSERT_EQ(probed.size(), 1u);
  EXPECT_EQ(probed[0].verdict(), ProbeVerdict::NotController);
  EXPECT_EQ(probed[0].reason,
            "the controller answered 307, redirecting to http://127.0.0.38/api/state?minimal=1; "
            "controllers are not redirected");

  // Comparing with an empty list, instead of asking whether it is empty, makes a failure print the
  // requests that got through. This comes last so that it covers the backup, reset, push and
  // probes above.
  EXPECT_EQ(requestsAt(kElsewhere), std::vector<std::string>{});
  EXPECT_EQ(requestsAt(kImpostor), std::vector<std::string>{});
}

TEST_F(HostileController, AnAnswerThatSaysItFailedIsAFailureInTheControllersWords) {
  struct Case {
    const char* ip;
    ResetKind kind;
    const char* error;  // empty: taken
  };
  // The rows cover four forms of answer. Plain text is quoted up to its first line break, so "see
  // log" is dropped; a JSON message is given bare; JSON without a message is quoted whole; and a
  // body that reports ok counts as success.
  const Case cases[] = {
      {"127.0.0.34", ResetKind::Factory, R"(the controller answered "ERROR: reset refused")"},
      {"127.0.0.34", ResetKind::KeepNetwork, "flash locked"},
      {"127.0.0.35", ResetKind::KeepNetwork, R"(the controller answered "{"status":"error"}")"},
      {"127.0.0.35", ResetKind::Factory, ""},
  };
  for (const auto& c : cases) {
    const auto result = reset(c.kind, c.ip);
    SCOPED_TRACE(std::string(c.ip) + " " + c.error);
    EXPECT_EQ(result.outcome, *c.error ? Outcome::Failed : Outcome::Done);
    EXPECT_EQ(result.error.text, c.error);
    // Holds for refused resets as well: the backup is made before the reset is sent, and its path
    // is still reported when the controller says no.
    EXPECT_FALSE(result.backupPath.empty());
  }
  const auto pushed = push("127.0.0.34");
  EXPECT_EQ(pushed.outcome, Outcome::Failed);
  EXPECT_EQ(pushed.step, Step::Send);
  EXPECT_EQ(pushed.error.text, R"(the controller answered "FAIL: flash full")");
}

}  // namespace
}  // namespace halvo
