// Configuration backups against the real simulator, in the test's own network namespace.
#include "backup/backup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "backup/backup_files.h"
#include "backup/job_report.h"
#include "backup/operations.h"
#include "backup/path_parts.h"
#include "client/device_api.h"
#include "common/fd.h"
#include "common/text.h"
#include "sim/sim_process.h"
#include "testkit/devices.h"
#include "testkit/netns.h"
#include "testkit/silent_listener.h"
#include "testkit/test_files.h"
#include "testkit/wait.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test::readAll;

// 2026-03-14 09:15:02 UTC; the tests run with TZ=UTC, so the folder stamp reads the same.
constexpr int64_t kStartMs = 1773479702000;

// Gives 0 when stat fails, so an absent file shows up as a wrong mode in the comparison. The mask
// drops the file type but keeps the setuid, setgid and sticky bits, so an unexpected one of those
// fails the comparison too.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// One controller entry of the simulator's fleet. The members of extra are merged last, so they add
// to the four basic ones or replace them; the tests use this for admin codes, rooms, log sizes and
// faults.
json controller(const std::string& ip, const std::string& name, const std::string& chip,
                json extra = json::object()) {
  json c = {{"ip", ip}, {"name", name}, {"chip", chip}, {"fw", "2.0.3"}};
  c.update(extra);
  return c;
}

// Gives each test its own simulator, agent, backup root and list of pauses. A test starts the
// fleet first, then runs backups through context(), and afterwards compares the files under root_
// with what the simulator recorded. The clock in context() stands still at kStartMs, which is why
// folder names can be written out in full in the expectations.
class Backup : public testing::Test {
 protected:
  void SetUp() override {
    HALVO_REQUIRE_ISOLATED_NETWORK();
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ::umask(022);
    // Only the path is set and nothing is created, so a test can tell whether a backup made the
    // root or left it alone.
    root_ = sim_.dir() + "/backups";
  }

  // Starts the simulator; udp: whether it answers discovery queries (and records them).
  void startFleet(json controllers, bool udp = false) {
    json fleet = {{"controllers", std::move(controllers)}};
    // Leaving the "udp" member out keeps discovery on, so only the tests that count queries pay
    // for it.
    if (!udp) fleet["udp"] = {{"enabled", false}};
    ASSERT_TRUE(sim_.start(fleet)) << sim_.stderrText();
  }

  // Pauses are recorded, not slept, unless a test asks for the real one.
  BackupContext context(PauseFn pause = {}) {
    // The root is padded with spaces on purpose: the expected paths have none, so a backup that
    // did not trim it would fail the path comparisons.
    BackupContext c{agent_, "  " + root_ + "  ", [] { return kStartMs; }};
    c.pause = pause ? std::move(pause) : [this](milliseconds d) { pauses_.push_back(d); };
    return c;
  }

  std::vector<json> requests(const std::string& address) const {
    std::vector<json> out;
    for (const auto& line : sim_.record())
      if (line.value("address", "") == address) out.push_back(line);
    return out;
  }

  // Counts the discovery queries that reached the simulator; each matching record adds true as 1.
  // The && order matters: [] on a const JSON object needs the key to be present, so "query" is
  // looked up on udp records only.
  size_t queriesSeen() const {
    size_t n = 0;
    for (const auto& line : sim_.record())
      n += line.value("server", "") == "udp" && line["query"] == true;
    return n;
  }

  // Members are destroyed in reverse order, so the agent goes before the simulator it talks to.
  test::SimProcess sim_;
  Agent agent_;
  std::string root_;
  std::vector<milliseconds> pauses_;
};

// Follows one complete backup from request to disk: the path returned, the requests made, the
// bytes of the files and their modes. Changing the metadata layout or the folder naming means
// changing the literals here.
TEST_F(Backup, WritesTheFolderFilesModesAndMetadataBytes) {
  startFleet({controller("127.0.0.11", "Vault Door", "A1",
                         {{"admin_code", "1234"}, {"reads_need_admin", true}})});
  Device door = test::makeDevice({.name = "Vault Door", .ip = "127.0.0.11", .chip = "A1"});
  // The room holds the three characters the metadata must escape, so the byte comparison below
  // covers them as well.
  door.room = "Vault <&> Lab";
  const std::string folder = root_ + "/vault_door__127_0_0_11/20260314-091502-manual_backup";

  // The code is padded, yet this controller demands 1234 even for reads. The four 200 answers
  // checked below therefore also show that the code is trimmed before use.
  auto saved = backupDeviceConfig(context(), backup_action::kManual, " 1234 ", door);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, folder + "/config.json");

  // The four requests in order, each answered at once with the main code.
  ASSERT_TRUE(
      sim_.waitForRecord([](const json& l) { return l["path"] == "/api/events"; }).is_object());
  // Taken after the wait for the last route, since a record may appear later than the answer it
  // describes, and before the test's own fetches below, which would add requests to the list.
  const auto seen = requests("127.0.0.11:80");
  // Must stop the test on a mismatch, because the loop below indexes four entries.
  ASSERT_EQ(seen.size(), 4u);
  const char* paths[] = {"/api/config", "/api/events/export", "/api/events/persistent/export",
                         "/api/events"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(seen[i]["path"], paths[i]);
    EXPECT_EQ(seen[i]["status"], 200);
  }
  EXPECT_EQ(seen[3]["query"], "since=0&max=96");

  DeviceClient client;
  // Fetches the configuration again with the same code and compares the text, so the file must
  // hold what the client returns for that route and not a reformatted copy.
  EXPECT_EQ(readAll(*saved), *client.fetchDeviceJSONText("127.0.0.11", "/api/config", "1234"));
  const auto exported = parseOneObject(readAll(folder + "/event-log.json"));
  ASSERT_TRUE(exported);
  EXPECT_EQ((*exported)["count"], 24);
  EXPECT_EQ(readAll(folder + "/persistent-events.ndjson"),
            *client.fetchDevice("127.0.0.11", "/api/events/persistent/export", "1234",
                                kDeviceTextReadLimit));
  EXPECT_TRUE(isOneValue(readAll(folder + "/runtime-events.json")));
  // Compared as bytes, not as parsed JSON: this pins the two-space indent, the sorted keys, the
  // escapes and the absence of a final newline. The capture time is kStartMs in UTC.
  EXPECT_EQ(readAll(folder + "/metadata.json"), R"({
  "action": "manual-backup",
  "board": "halvo-main-eth",
  "captured_at": "2026-03-14T09:15:02Z",
  "chip": "A1",
  "device": "Vault Door",
  "event_logs": {
    "event_log_export": "event-log.json",
    "persistent_events_export": "persistent-events.ndjson",
    "runtime_events": "runtime-events.json"
  },
  "firmware": "2.0.3",
  "ip": "127.0.0.11",
  "room": "Vault \u003c\u0026\u003e Lab",
  "source_route": "/api/config"
})");

  for (auto name : {"config.json", "event-log.json", "persistent-events.ndjson",
                    "runtime-events.json", "metadata.json"})
    EXPECT_EQ(modeOf(folder + "/" + name), 0600u) << name;
  // 0755 is what 0777 leaves under the umask of 022 set in SetUp; the files are narrower, at 0600,
  // whatever that umask would allow.
  EXPECT_EQ(modeOf(folder), 0755u);
  EXPECT_EQ(modeOf(root_ + "/vault_door__127_0_0_11"), 0755u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  EXPECT_EQ(names.size(), 5u) << "no temporary file stays behind";
}

// A name of white space only still needs a folder, so "device" takes its place in the path, while
// the metadata records an empty name and does not invent one.
TEST_F(Backup, BlankNameGivesTheDeviceFolderAndAnEmptyNameInTheMetadata) {
  startFleet({controller("127.0.0.12", "", "B2")});
  const Device blank = test::makeDevice({.name = " \t", .ip = "127.0.0.12", .chip = "B2"});
  auto saved = backupDeviceConfig(context(), backup_action::kFactoryReset, "", blank);
  ASSERT_TRUE(saved.ok()) << saved.error();
  // The action is neuralyze-full-reset in the metadata; in the folder name its hyphens become
  // underscores.
  const std::string folder = root_ + "/device__127_0_0_12/20260314-091502-neuralyze_full_reset";
  EXPECT_EQ(*saved, folder + "/config.json");
  const auto meta = parseOneObject(readAll(folder + "/metadata.json"));
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["device"], "");
  EXPECT_EQ((*meta)["action"], "neuralyze-full-reset");
}

// The two routes differ in weight: without a configuration there is no backup, so a second route
// is tried, whereas a failed event export costs only its own file and leaves an error text in the
// metadata.
TEST_F(Backup, SnapshotRouteWhenConfigFailsAndAMissingEventExportIsOnlyRecorded) {
  startFleet(
      {controller("127.0.0.13", "Lock", "C3",
                  {{"faults", json::array({{{"kind", "http_error"}, {"paths", {"/api/config"}}},
                                           {{"kind", "http_error"},
                                            {"status", 404},
                                            {"body", "not found"},
                                            {"paths", {"/api/events/export"}}}})}})});
  auto saved =
      backupDeviceConfig(context(), backup_action::kConfigPush, "",
                         test::makeDevice({.name = "Lock", .ip = "127.0.0.13", .chip = "C3"}));
  ASSERT_TRUE(saved.ok()) << saved.error();
  const auto snapshot = parseOneObject(readAll(*saved));
  ASSERT_TRUE(snapshot);
  // The id is the chip C3 in lower case behind hv-, and with security_required it shows that the
  // saved file holds the snapshot answer.
  EXPECT_EQ((*snapshot)["device_id"], "hv-c3");
  EXPECT_TRUE(snapshot->contains("security_required"));
  const std::string folder = fs::path(*saved).parent_path();
  const auto meta = parseOneObject(readAll(folder + "/metadata.json"));
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["source_route"], "/api/config_snapshot");
  // Compared as a whole object, so the error entry has to stand in place of event_log_export;
  // having both would fail.
  EXPECT_EQ((*meta)["event_logs"], json({{"event_log_export_error", "http_404:not found"},
                                         {"persistent_events_export", "persistent-events.ndjson"},
                                         {"runtime_events", "runtime-events.json"}}));
  EXPECT_FALSE(fs::exists(folder + "/event-log.json"));
}

// 200 answers that hold no configuration: the route has failed, so the snapshot is saved in
// its place, and with both routes answering so the backup fails and leaves no folder.
TEST_F(Backup, AnAnswerThatHoldsNoConfigurationFailsItsRoute) {
  // Each body is served with status 200, and error is the end of the message expected for it. The
  // last case sends status before code but expects code first: the message shows the parsed value
  // written out again, with sorted keys, and not the bytes received.
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"error":"device busy"})", "an error instead of its configuration: device busy"},
      {"null", "null instead of its configuration"},
      {R"("OK")", R"("OK" instead of its configuration)"},
      {"{}", "an empty object instead of its configuration"},
      {"[]", "[] instead of its configuration"},
      {R"({"ok":false,"message":"flash locked"})",
       "an error instead of its configuration: flash locked"},
      {R"({"message":"rebooting"})", "an error instead of its configuration: rebooting"},
      {R"({"status":"busy","code":503})",
       R"({"code":503,"status":"busy"} instead of its configuration)"},
  };
  // Builds the fault that answers the given paths with this body; the routes not listed go on
  // answering normally.
  const auto rejecting = [](const char* body, json paths) {
    return json{{"faults", json::array({{{"kind", "reject"}, {"body", body}, {"paths", paths}}})}};
  };
  json fleet = json::array();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string n = std::to_string(i);
    fleet.push_back(controller("127.0.1." + std::to_string(10 + i), "Config Only", "K" + n,
                               rejecting(cases[i].body, {"/api/config"})));
    fleet.push_back(controller("127.0.1." + std::to_string(40 + i), "Both Routes", "L" + n,
                               rejecting(cases[i].body, {"/api/config", "/api/config_snapshot"})));
  }
  startFleet(fleet);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.body);
    const std::string n = std::to_string(i);
    const auto configOnly = test::makeDevice(
        {.name = "Config Only", .ip = "127.0.1." + std::to_string(10 + i), .chip = "K" + n});
    auto saved = backupDeviceConfig(context(), backup_action::kFactoryReset, "", configOnly);
    ASSERT_TRUE(saved.ok()) << saved.error();
    const auto snapshot = parseOneObject(readAll(*saved));
    ASSERT_TRUE(snapshot);
    // The id comes from the snapshot of this very controller: chip K0 gives hv-k0.
    EXPECT_EQ((*snapshot)["device_id"], "hv-k" + n);
    const auto meta = parseOneObject(readAll(fs::path(*saved).parent_path() / "metadata.json"));
    ASSERT_TRUE(meta);
    EXPECT_EQ((*meta)["source_route"], "/api/config_snapshot");

    const auto both = test::makeDevice(
        {.name = "Both Routes", .ip = "127.0.1." + std::to_string(40 + i), .chip = "L" + n});
    auto failed = backupDeviceConfig(context(), backup_action::kFactoryReset, "1234", both);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(),
              std::string("backup fetch failed: the controller answered ") + c.error);
    // The controller was reached and did answer, so the failure is its own and not one of
    // reachability.
    EXPECT_EQ(failed.failure().kind, ErrorKind::PeerError);
    // No pause means no second attempt. The list is never cleared in this loop, so it covers the
    // backups of both controllers in each case so far.
    EXPECT_TRUE(pauses_.empty());
    const auto folder = root_ + "/both_routes__127_0_1_" + std::to_string(40 + i) +
                        "/20260314-091502-neuralyze_full_reset";
    EXPECT_FALSE(fs::exists(folder));
  }
}

// A 200 answer that says unauthorized is a refusal of the code, which the admin-code retry
// answers.
TEST_F(Backup, AnErrorAnswerThatSaysUnauthorizedIsARefusal) {
  // Both routes give the same body, so falling back to the snapshot cannot hide the refusal.
  startFleet({controller(
      "127.0.0.26", "Safe", "J2",
      {{"faults", json::array({{{"kind", "reject"},
                                {"body", R"({"error":"unauthorized"})"},
                                {"paths", {"/api/config", "/api/config_snapshot"}}}})}})});
  auto saved =
      backupDeviceConfig(context(), backup_action::kManual, "1234",
                         test::makeDevice({.name = "Safe", .ip = "127.0.0.26", .chip = "J2"}));
  EXPECT_EQ(saved.error(),
            "backup fetch failed: the controller answered an error instead of its configuration: "
            "unauthorized");
  // The message has the same form as for other error bodies; only the kind tells a refusal from
  // the PeerError of the previous test, so callers have to go by the kind.
  EXPECT_EQ(saved.failure().kind, ErrorKind::ControllerRefused);
}

// A controller whose persistent log has grown to 3 MiB of event lines: the backup keeps the
// whole lines within the read limit and says so in metadata.json and in the result.
TEST_F(Backup, APersistentLogBeyondTheReadLimitIsKeptInWholeLinesAndTheCutIsRecorded) {
  // One MiB above the 2 MiB that the expected message names, so the cut has to happen.
  constexpr size_t kLogBytes = 3 * 1024 * 1024;
  startFleet(
      {controller("127.0.0.20", "Chatty", "H2", {{"persistent_log_bytes", kLogBytes}}),
       controller("127.0.0.26", "Exact", "H3", {{"persistent_log_bytes", kDeviceFetchLimit}})});
  DeviceClient client;
  // Reads the log directly with a limit of 12 MiB, so that the whole of it is at hand to compare
  // the cut file with.
  auto served =
      client.fetchDevice("127.0.0.20", "/api/events/persistent/export", "", 4 * kLogBytes);
  ASSERT_TRUE(served.ok()) << served.error();
  ASSERT_EQ(served->size(), kLogBytes);

  auto result =
      backupController(context(), backup_action::kManual, "",
                       test::makeDevice({.name = "Chatty", .ip = "127.0.0.20", .chip = "H2"}));
  ASSERT_EQ(result.outcome, Outcome::Done) << result.error.text;
  // The backup still counts as done: a shortened log is a remark in the detail, not an error, and
  // the report passes that remark on unchanged.
  EXPECT_EQ(result.detail, "persistent event log cut at 2 MiB: the controller's log is longer");
  EXPECT_EQ(reportDetail(result), result.detail);
  const auto folder = fs::path(result.backupPath).parent_path();
  const std::string stored = readAll(folder / "persistent-events.ndjson");
  // The start of the served log, up to the end of its last line within the limit.
  const size_t wholeLines = served->rfind('\n', kDeviceFetchLimit - 1) + 1;
  EXPECT_EQ(stored.size(), wholeLines);
  // Bounds the loss: no more than the piece of one event line may be dropped, so a cut at some
  // much earlier newline would fail.
  EXPECT_LT(kDeviceFetchLimit - stored.size(), 256u);
  // Uses EXPECT_TRUE on the comparison so that a mismatch does not print two texts of about 2 MiB
  // each.
  EXPECT_TRUE(stored == served->substr(0, wholeLines)) << "not the start of the log";
  const auto meta = parseOneObject(readAll(folder / "metadata.json"));
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["event_logs"]["persistent_events_export"], "persistent-events.ndjson");
  // Here the file entry and its error entry stand side by side, since the file exists but is
  // incomplete. The number of bytes kept is part of the text.
  EXPECT_EQ((*meta)["event_logs"]["persistent_events_export_error"],
            "cut at 2 MiB: the controller's log is longer; persistent-events.ndjson holds its "
            "first " +
                std::to_string(wholeLines) + " bytes, whole lines only");
  EXPECT_EQ((*meta)["event_logs"]["event_log_export"], "event-log.json");

  // A log of exactly the limit is whole, and nothing is said.
  auto exact =
      backupController(context(), backup_action::kManual, "",
                       test::makeDevice({.name = "Exact", .ip = "127.0.0.26", .chip = "H3"}));
  ASSERT_EQ(exact.outcome, Outcome::Done) << exact.error.text;
  EXPECT_EQ(exact.detail, "");
  const auto exactFolder = fs::path(exact.backupPath).parent_path();
  // The boundary case: a log as long as the limit must be neither shortened nor reported as cut,
  // so a comparison off by one would show here.
  EXPECT_EQ(fs::file_size(exactFolder / "persistent-events.ndjson"), kDeviceFetchLimit);
  const auto exactMeta = parseOneObject(readAll(exactFolder / "metadata.json"));
  ASSERT_TRUE(exactMeta);
  // Three entries are the three files; a fourth would be an error text.
  EXPECT_EQ((*exactMeta)["event_logs"].size(), 3u) << (*exactMeta)["event_logs"];
}

// Shows the order of the fallback: the same route is asked again without the code before anything
// else is tried. The controller refuses a wrong code even for reads it would grant to a caller
// that sends none.
TEST_F(Backup, ARefusedCodeIsTriedOnceMoreWithoutOne) {
  // The controller has a code of its own but leaves reads open: the main code is refused.
  startFleet({controller("127.0.0.14", "Safe", "D4", {{"admin_code", "7777"}})});
  auto saved =
      backupDeviceConfig(context(), backup_action::kManual, "1234",
                         test::makeDevice({.name = "Safe", .ip = "127.0.0.14", .chip = "D4"}));
  ASSERT_TRUE(saved.ok()) << saved.error();
  const auto seen = requests("127.0.0.14:80");
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0]["path"], "/api/config");
  // The header tells the two requests apart, as both go to the same path: 403 with it, 200 without
  // it.
  EXPECT_TRUE(seen[0]["headers"].contains("X-Admin-Token"));
  EXPECT_EQ(seen[0]["status"], 403);
  EXPECT_EQ(seen[1]["path"], "/api/config");
  EXPECT_FALSE(seen[1]["headers"].contains("X-Admin-Token"));
  EXPECT_EQ(seen[1]["status"], 200);
}

// Repeating a refused request would bring the same refusal, so the loop of attempts ends at once.
// Discovery is switched on here because the absence of a probe would otherwise prove nothing.
TEST_F(Backup, ARefusalIsOneAttemptWithoutProbeAndKeepsTheStatusInItsText) {
  startFleet({controller("127.0.0.15", "Safe", "E5",
                         {{"admin_code", "7777"}, {"reads_need_admin", true}})},
             /*udp=*/true);
  auto saved =
      backupDeviceConfig(context(), backup_action::kManual, "1234",
                         test::makeDevice({.name = "Safe", .ip = "127.0.0.15", .chip = "E5"}));
  ASSERT_FALSE(saved.ok());
  // rfind with position 0 can match at the start only, so this is a prefix test; the rest of the
  // text is the controller's own and is left open.
  EXPECT_EQ(saved.error().rfind("backup fetch failed: http_401:", 0), 0u) << saved.error();
  EXPECT_EQ(saved.failure().kind, ErrorKind::ControllerRefused);
  // Two routes, each asked with and without the code, make four requests. A second attempt would
  // have doubled that.
  EXPECT_TRUE(pauses_.empty());
  // config and snapshot, each with the code and without: one attempt.
  EXPECT_EQ(requests("127.0.0.15:80").size(), 4u);
  EXPECT_EQ(queriesSeen(), 0u);
  // Nothing was saved, so nothing is left: not the dated folder, nor the folders above it.
  EXPECT_FALSE(fs::exists(root_));
}

// The opposite of a refusal: with no route to the address, the backup keeps trying, and the probe
// between attempts gives a controller that has moved the chance to report itself.
TEST_F(Backup, ARouteErrorGivesThreeAttemptsEachFollowedByAProbeAndAPause) {
  startFleet({controller("127.0.0.16", "Elsewhere", "F6")}, /*udp=*/true);
  // No route leads to 10.200.0.0/8 in this namespace.
  auto saved =
      backupDeviceConfig(context(), backup_action::kManual, "1234",
                         test::makeDevice({.name = "Lost", .ip = "10.200.0.7", .chip = "F7"}));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().rfind("backup fetch failed: ", 0), 0u) << saved.error();
  EXPECT_EQ(saved.failure().kind, ErrorKind::Unreachable) << saved.error();
  // The pause comes after the third attempt too, hence three entries and not two.
  EXPECT_EQ(pauses_, std::vector<milliseconds>(3, milliseconds(600)));
  // Queries are recorded on the simulator's side, possibly after the backup has returned, so the
  // test first waits for three and then checks that there are not more.
  EXPECT_TRUE(test::waitFor([&] { return queriesSeen() >= 3; })) << queriesSeen();
  EXPECT_EQ(queriesSeen(), 3u);
}

// A controller that accepts connections but never answers, and an address that refuses them:
// each attempt asks once (not for both codes on both routes), then probes and pauses.
TEST_F(Backup, AControllerThatGivesNoAnswerIsAskedOncePerAttempt) {
  startFleet({controller("127.0.0.16", "Elsewhere", "F6")}, /*udp=*/true);
  // Takes connections and stays silent, so the request runs into its time limit; the second
  // address in the table has no listener and refuses at once.
  test::SilentListener hung("127.0.0.31");
  ASSERT_TRUE(hung.listening());
  AgentOptions quick;
  // Keeps the silent case to about three seconds for its three attempts. The 1s in the expected
  // message comes from this value.
  quick.requestTimeout = std::chrono::seconds(1);
  Agent agent(quick);
  // Built by hand because context() is tied to the fixture's agent, which does not have the short
  // limit.
  const BackupContext over{agent, root_, [] { return kStartMs; },
                           [this](milliseconds d) { pauses_.push_back(d); }};

  const struct {
    const char* ip;
    std::string error;
  } cases[] = {
      {"127.0.0.31",
       "backup fetch failed: Get \"http://127.0.0.31/api/config\": context deadline exceeded "
       "(request limit of 1s ran out while awaiting the response)"},
      {"127.0.0.32",
       "backup fetch failed: Get \"http://127.0.0.32/api/config\": dial tcp 127.0.0.32:80: "
       "connect: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    // Both cases share the list and the simulator's record, so the pauses are cleared and the
    // probes are counted from a baseline.
    pauses_.clear();
    const size_t probesBefore = queriesSeen();
    auto saved = backupDeviceConfig(over, backup_action::kManual, "1234",
                                    test::makeDevice({.name = "Stuck", .ip = c.ip, .chip = "S1"}));
    EXPECT_EQ(saved.error(), c.error);
    EXPECT_EQ(saved.failure().kind, ErrorKind::Unreachable);
    EXPECT_EQ(pauses_, std::vector<milliseconds>(3, kBackupRetryPause));
    EXPECT_TRUE(test::waitFor([&] { return queriesSeen() >= probesBefore + 3; }));
  }
  // Three attempts, one connection each. Asking both routes with and without the code each time
  // would have made twelve.
  EXPECT_EQ(hung.accepted(), 3);
}

// The one test of the fixture that lets the pause really pass, so it takes at least 1.8 seconds:
// three attempts of 600 ms.
TEST_F(Backup, TheRealPauseLastsAtLeast600MillisecondsPerAttempt) {
  startFleet({controller("127.0.0.17", "Elsewhere", "F8")});
  // No pause function is given, so the default of BackupContext is what gets measured.
  BackupContext real{agent_, root_, [] { return kStartMs; }};
  // The steady clock does not jump when the system time is set, so the measured span can be relied
  // on.
  const auto start = std::chrono::steady_clock::now();
  auto saved =
      backupDeviceConfig(real, backup_action::kManual, "", test::makeDevice({.ip = "10.200.0.8"}));
  EXPECT_FALSE(saved.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3 * kBackupRetryPause);
}

// Failures of every kind leave the backup root as they found it: what this backup made is
// taken back, what was there before (an earlier backup of the same controller) stays.
TEST_F(Backup, AFailedBackupLeavesNoFolderBehind) {
  // The two routes that can supply a configuration; failing both is what makes a backup fail.
  const json configRoutes = {"/api/config", "/api/config_snapshot"};
  // Fails one backup (both routes), answers the next one, then fails for good.
  startFleet(
      {controller(
           "127.0.0.27", "Flaky", "K1",
           {{"faults",
             json::array({{{"kind", "http_error"}, {"paths", configRoutes}, {"count", 2}},
                          {{"kind", "http_error"}, {"paths", configRoutes}, {"skip", 1}}})}}),
       controller("127.0.0.28", "Refusing", "K2",
                  {{"admin_code", "7777"}, {"reads_need_admin", true}})});
  // Lists what lies below the root as relative paths, sorted because the order of directory
  // iteration is unspecified. An empty list means that nothing was left behind.
  const auto entries = [this] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_))
      out.push_back(fs::relative(e.path(), root_));
    std::sort(out.begin(), out.end());
    return out;
  };
  // Made before the first backup, so that the cleanup meets a root it did not create and must
  // leave it in place.
  ASSERT_TRUE(fs::create_directories(root_));
  // Three ways to fail: a refusal, an address without a route, and no address at all. Each ends
  // the backup at a different point, and each has to clear up after itself.
  const Device failing[] = {
      test::makeDevice({.name = "Refusing", .ip = "127.0.0.28", .chip = "K2"}),
      test::makeDevice({.name = "Lost", .ip = "10.200.0.9", .chip = "K3"}),
      test::makeDevice({.name = "Nowhere", .ip = " ", .chip = "K4"})};
  // Nine failed backups in all, so folders would pile up visibly if a failure left any.
  for (int round = 0; round < 3; ++round) {
    for (const auto& device : failing) {
      auto saved = backupDeviceConfig(context(), backup_action::kManual, "1234", device);
      EXPECT_FALSE(saved.ok()) << device.device;
    }
  }
  EXPECT_EQ(entries(), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(root_)) << "the root was there before";

  // Failing after a backup of the same controller leaves that backup and its folders alone.
  const Device flaky = test::makeDevice({.name = "Flaky", .ip = "127.0.0.27", .chip = "K1"});
  // Uses up the first fault: without a code there is one request per route, which makes its count
  // of 2. The second fault then lets one request pass, its skip of 1, so the next backup gets its
  // configuration, and the one after that fails on both routes.
  EXPECT_FALSE(backupDeviceConfig(context(), backup_action::kManual, "", flaky).ok());
  EXPECT_EQ(entries(), std::vector<std::string>{});
  auto saved = backupDeviceConfig(context(), backup_action::kManual, "", flaky);
  ASSERT_TRUE(saved.ok()) << saved.error();
  const auto before = entries();
  EXPECT_EQ(before.size(), 7u);  // the device folder, the dated folder and its five files
  auto again = backupDeviceConfig(context(), backup_action::kManual, "", flaky);
  EXPECT_EQ(again.error().rfind("backup fetch failed: http_500:", 0), 0u) << again.error();
  // The same list as before the failure: the dated folder of the failed run is gone, and the
  // device folder, shared with the good backup, is still there.
  EXPECT_EQ(entries(), before);
}

// Names of any length: the device folder's name stays within 200 bytes, cut inside the name
// part and never inside the address part, and the backup is saved.
TEST_F(Backup, ALongNameIsCutSoTheFolderCanBeMade) {
  // The growing number inside the text keeps the name from being one repeated pattern. Substrings
  // of 250 and 300 bytes are taken from it below; both are over the limit by themselves.
  std::string ascii;
  while (ascii.size() < 300) ascii += "Vault Door " + std::to_string(ascii.size()) + " ";
  std::string umlauts;  // two bytes a character, a run of them is one "_"
  for (int i = 0; i < 100; ++i) umlauts += "T\u00fcr\u00e4";
  std::string cjk;  // three bytes a character
  for (int i = 0; i < 40; ++i) cjk += "\u91d1\u5eab" + std::to_string(i % 10) + "x";
  // The address and its separator have to fit as well: 127_0_0_41 takes 10 bytes and the "__"
  // takes 2, which leaves 188 of the 200 for the name.
  const struct {
    std::string name;
    std::string ip;
  } cases[] = {
      {ascii.substr(0, 250), "127.0.0.41"},
      {ascii.substr(0, 300), "127.0.0.42"},
      {umlauts, "127.0.0.43"},
      {cjk, "127.0.0.44"},
      {std::string(199, 'a') + "\u00e9" + std::string(60, 'b'), "127.0.0.45"},
  };
  json fleet = json::array();
  for (const auto& c : cases) fleet.push_back(controller(c.ip, c.name, "L" + c.ip.substr(8)));
  startFleet(fleet);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto saved = backupDeviceConfig(
        context(), backup_action::kManual, "",
        test::makeDevice({.name = c.name, .ip = c.ip, .chip = "L" + c.ip.substr(8)}));
    ASSERT_TRUE(saved.ok()) << saved.error();
    // Two steps up from config.json: first the dated folder, then the device folder whose name is
    // under test.
    const fs::path deviceFolder = fs::path(*saved).parent_path().parent_path();
    EXPECT_EQ(deviceFolder.parent_path(), root_);
    const std::string name = deviceFolder.filename();
    EXPECT_LE(name.size(), kMaxFolderNameBytes) << name;
    std::string address = c.ip;
    std::replace(address.begin(), address.end(), '.', '_');
    EXPECT_TRUE(name.ends_with("__" + address)) << name;
    // What is left once the address and the two underscores before it are taken off.
    const std::string namePart = name.substr(0, name.size() - address.size() - 2);
    const std::string whole = sanitizePathPart(c.name);
    // The name part must be a prefix of the full sanitized name, so bytes may be lost at its end
    // only.
    EXPECT_TRUE(whole.starts_with(namePart)) << namePart;
    // A cut right after a separator would put three underscores in a row before the address, so a
    // trailing one has to go as well.
    EXPECT_FALSE(namePart.ends_with("_")) << namePart;
    // Applies only to names that really had to be cut; a name that turns short once sanitized is
    // kept whole. The result may be 199 bytes instead of 200, because dropping a trailing
    // underscore costs one.
    if (whole.size() + address.size() + 2 > kMaxFolderNameBytes) {
      EXPECT_GE(name.size(), kMaxFolderNameBytes - 1) << "cut no more than needed";
    }
    EXPECT_TRUE(fs::is_regular_file(fs::path(*saved).parent_path() / "metadata.json"));
    const auto meta = parseOneObject(readAll(fs::path(*saved).parent_path() / "metadata.json"));
    ASSERT_TRUE(meta);
    EXPECT_EQ((*meta)["device"], c.name) << "the metadata keeps the whole name";
  }
}

// Two backups of one controller in one second, as a Backup All run beside a safety backup
// makes them: each gets its own folder, and neither is written over.
TEST_F(Backup, TwoBackupsInTheSameSecondGetFoldersOfTheirOwn) {
  startFleet({controller("127.0.0.46", "Twice", "M1")});
  const Device twice = test::makeDevice({.name = "Twice", .ip = "127.0.0.46", .chip = "M1"});
  const std::string stem = root_ + "/twice__127_0_0_46/20260314-091502-manual_backup";
  std::vector<std::string> paths;
  // The clock of context() does not move, so all three runs ask for the same folder name.
  for (int i = 0; i < 3; ++i) {
    auto saved = backupDeviceConfig(context(), backup_action::kManual, "", twice);
    ASSERT_TRUE(saved.ok()) << saved.error();
    paths.push_back(*saved);
    // Marks each backup, so that a later one writing over it would show.
    std::ofstream(fs::path(*saved).parent_path() / "mark") << i;
  }
  // The first folder has no suffix and counting starts at 2. The order of the list shows that the
  // names are handed out in the order of the backups.
  EXPECT_EQ(paths, (std::vector<std::string>{stem + "/config.json", stem + "-2/config.json",
                                             stem + "-3/config.json"}));
  for (int i = 0; i < 3; ++i) {
    const auto folder = fs::path(paths[i]).parent_path();
    EXPECT_EQ(readAll(folder / "mark"), std::to_string(i));
    // The five files of a backup and the mark. Together with the content of the mark, this shows
    // that no later run wrote into the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 6);
  }
  // Another action in the same second has a name of its own without a suffix.
  auto push = backupDeviceConfig(context(), backup_action::kConfigPush, "", twice);
  ASSERT_TRUE(push.ok()) << push.error();
  EXPECT_EQ(*push, root_ + "/twice__127_0_0_46/20260314-091502-config_push/config.json");

  // At the same moment, from several tasks: still one folder each.
  std::vector<std::string> together(4);
  {
    // The inner block is needed: leaving it destroys the threads, which joins them, and only then
    // may the results be read.
    std::vector<std::jthread> tasks;
    for (auto& path : together) {
      tasks.emplace_back([&, this] {
        auto saved = backupDeviceConfig(context(), backup_action::kOtaUpdateAll, "", twice);
        // On failure the error text goes into the list, so the comparison below prints the reason.
        path = saved ? *saved : saved.error();
      });
    }
  }
  // Which task gets which suffix is up to chance, hence the sort. The plain folder comes last
  // because '-' sorts before '/'.
  std::sort(together.begin(), together.end());
  const std::string otaStem = root_ + "/twice__127_0_0_46/20260314-091502-ota_update_all";
  EXPECT_EQ(together,
            (std::vector<std::string>{otaStem + "-2/config.json", otaStem + "-3/config.json",
                                      otaStem + "-4/config.json", otaStem + "/config.json"}));
}

// A blank address is no candidate, and the one controller running has another chip and is not in
// the registry. With nobody to ask there is no attempt, so no pause either.
TEST_F(Backup, NoCandidateAddressAtAll) {
  startFleet({controller("127.0.0.18", "Any", "G1")});
  auto saved = backupDeviceConfig(context(), backup_action::kManual, "",
                                  test::makeDevice({.name = "Door", .ip = " ", .chip = "G9"}));
  EXPECT_EQ(saved.error(), "backup fetch failed: no candidate device IPs available");
  EXPECT_TRUE(pauses_.empty());
}

// A plain file stands where the root should be, so creating the device folder beneath it fails.
// The folder has to come before the first request: a controller should not be read for a backup
// that has nowhere to go.
TEST_F(Backup, AFolderThatCannotBeMadeIsTheErrorAndNothingIsFetched) {
  startFleet({controller("127.0.0.25", "Door", "J1")});
  { std::ofstream(root_) << "a file where the backup root should be"; }
  auto saved =
      backupDeviceConfig(context(), backup_action::kManual, "",
                         test::makeDevice({.name = "Door", .ip = "127.0.0.25", .chip = "J1"}));
  EXPECT_EQ(saved.error(), "mkdir " + root_ + "/door__127_0_0_25: not a directory");
  EXPECT_TRUE(requests("127.0.0.25:80").empty());
}

// Success with an empty path is the result for a virtual device, so a caller must not take an ok
// result as proof that a file exists. The simulator runs a controller at this very address, which
// means a request would have been recorded.
TEST_F(Backup, AVirtualDeviceTouchesNothing) {
  startFleet({controller("127.0.0.19", "Virtual Door", "VIRTUAL-01")}, /*udp=*/true);
  auto saved = backupDeviceConfig(
      context(), backup_action::kManual, "",
      test::makeDevice({.name = "Virtual Door", .ip = "127.0.0.19", .chip = "VIRTUAL-01"}));
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, "");
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_TRUE(requests("127.0.0.19:80").empty());
}

TEST_F(Backup, AnotherAddressOfTheSameChipIsTriedButNeverAControllerThatOnlySharesTheName) {
  // Two props named "Door" in two rooms, both listed by the registry.
  startFleet({controller("127.0.0.21", "Door", "AA01", {{"room", "Vault"}}),
              controller("127.0.0.22", "Door", "BB02", {{"room", "Lab"}})});
  // Asking both over HTTP puts them into the registry, which is where a backup finds other
  // addresses for a chip.
  agent_.probeDeviceByHTTP("127.0.0.21");
  agent_.probeDeviceByHTTP("127.0.0.22");
  ASSERT_EQ(agent_.listDevices().size(), 2u);

  // The vault's Door was recorded at an address where nothing answers any more.
  auto saved =
      backupDeviceConfig(context(), backup_action::kManual, "",
                         test::makeDevice({.name = "Door", .ip = "127.0.0.23", .chip = "AA01"}));
  ASSERT_TRUE(saved.ok()) << saved.error();
  DeviceClient client;
  // Address .23 has nothing listening, and chip AA01 is also listed at .21, so the file must equal
  // the configuration served there.
  EXPECT_EQ(readAll(*saved), *client.fetchDeviceJSONText("127.0.0.21", "/api/config", ""));
  // The folder keeps the address of the device as passed in, .23, although the data came from .21.
  EXPECT_NE(saved->find("/door__127_0_0_23/"), std::string::npos) << *saved;

  // A third Door, listed nowhere: neither of the others is asked for its configuration.
  auto other =
      backupDeviceConfig(context(), backup_action::kManual, "",
                         test::makeDevice({.name = "Door", .ip = "127.0.0.24", .chip = "CC03"}));
  ASSERT_FALSE(other.ok());
  // The error is that of the device's own address: no listed controller has chip CC03, and sharing
  // the name Door does not count.
  EXPECT_TRUE(contains(toLower(other.error()), "connection refused")) << other.error();
  // The one path allowed is the state request made by the probe at the start of the test. The .21
  // controller is not checked, as its configuration was rightly read above.
  for (const auto& r : requests("127.0.0.22:80")) EXPECT_EQ(r["path"], "/api/state") << r;
}

// Another address that claims the target's chip is never read while the target still answers
// its state at its own address, and one backup never mixes the files of two hosts.
TEST_F(Backup, AnotherAddressClaimingTheChipIsNotReadWhileTheTargetAnswersAtItsOwn) {
  const auto failing = [](json fault) { return json{{"faults", json::array({std::move(fault)})}}; };
  // Three pairs of a target and another address that claims its chip: .27 with .28, .29 with .30,
  // and .32, where nothing runs, with .31. In the first two the target still answers its state; in
  // the third the claim itself is false.
  startFleet({controller("127.0.0.27", "Vault Door", "EE05",
                         failing({{"kind", "reset"}, {"paths", {"/api/config"}}})),
              controller("127.0.0.28", "Impostor", "EE05"),
              controller("127.0.0.29", "Lamp", "FF06",
                         failing({{"kind", "http_error"}, {"paths", {"/api/events/export"}}})),
              controller("127.0.0.30", "Lamp Twin", "FF06"),
              controller("127.0.0.31", "Crate", "AB07")});
  for (auto ip : {"127.0.0.27", "127.0.0.28", "127.0.0.29", "127.0.0.30"})
    agent_.probeDeviceByHTTP(ip);
  // An entry at .31 claims the chip of a controller that left .32, but .31's own state names
  // its real chip.
  agent_.upsertDeviceFromState(
      test::makeDevice({.name = "Crate", .ip = "127.0.0.31", .chip = "CD08"}),
      FoundBy::Announcement);
  // Four entries from the probes and one put in by hand. Without all five, the checks below would
  // pass simply because there was no other address to try.
  ASSERT_EQ(agent_.listDevices().size(), 5u);

  // The target resets the connection on /api/config but remains reachable. The backup has to fail
  // with the target's own error, since succeeding would mean that the controller at .28 had been
  // read.
  auto saved = backupDeviceConfig(
      context(), backup_action::kFactoryReset, "",
      test::makeDevice({.name = "Vault Door", .ip = "127.0.0.27", .chip = "EE05"}));
  ASSERT_FALSE(saved.ok());
  EXPECT_TRUE(
      saved.error().starts_with("backup fetch failed: Get \"http://127.0.0.27/api/config\": "))
      << saved.error();
  EXPECT_FALSE(fs::exists(root_ + "/vault_door__127_0_0_27"));

  // The event export fails at the target while its twin at .30 would serve it. The backup records
  // the error and goes on without that file, which keeps its contents from a single host.
  auto lamp =
      backupDeviceConfig(context(), backup_action::kManual, "",
                         test::makeDevice({.name = "Lamp", .ip = "127.0.0.29", .chip = "FF06"}));
  ASSERT_TRUE(lamp.ok()) << lamp.error();
  const auto meta = parseOneObject(readAll(fs::path(*lamp).parent_path() / "metadata.json"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(
      (*meta)["event_logs"],
      json({{"event_log_export_error", "http_500:{\"error\":\"simulated failure\",\"ok\":false}"},
            {"persistent_events_export", "persistent-events.ndjson"},
            {"runtime_events", "runtime-events.json"}}));
  EXPECT_FALSE(fs::exists(fs::path(*lamp).parent_path() / "event-log.json"));

  // Nothing answers at .32, so the listed .31 does come into question, but its state gives chip
  // AB07 and not the CD08 that was looked for. The error therefore remains the refused connection
  // at .32.
  auto crate =
      backupDeviceConfig(context(), backup_action::kManual, "",
                         test::makeDevice({.name = "Crate", .ip = "127.0.0.32", .chip = "CD08"}));
  ASSERT_FALSE(crate.ok());
  EXPECT_TRUE(contains(crate.error(), "127.0.0.32:80: connect: connection refused"))
      << crate.error();

  // The three that claim a chip not theirs were asked for their state only.
  for (auto address : {"127.0.0.28:80", "127.0.0.30:80", "127.0.0.31:80"})
    for (const auto& r : requests(address)) EXPECT_EQ(r["path"], "/api/state") << r;
}

// A controller that moved: the registry knows it only at an address without a route until
// it answers the backup's probe from its new address.
TEST(BackupMoved, TheProbeFindsTheControllerAtItsNewAddress) {
  test::VethPair pair("hvbk0", "hvbk1");
  HALVO_REQUIRE_VETH(pair);
  ASSERT_TRUE(pair.addHostAddress("10.9.0.1/24"));
  ASSERT_TRUE(pair.addPeerAddress("10.9.0.12/24"));
  test::SimProcess sim;
  ASSERT_TRUE(
      sim.start({{"controllers", json::array({controller("10.9.0.12", "Door", "C0FFEE01")})}}))
      << sim.stderrText();

  Agent agent;
  // The manager's listener, on the computer's own address beside the simulator's socket.
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // SO_REUSEADDR has to be set before bind, as the simulator has a socket of its own on the same
  // port.
  int one = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kDiscoveryPort);
  ::inet_pton(AF_INET, "10.9.0.1", &addr.sin_addr);
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The thread moves the socket out of the enclosing scope, so nothing else here may use it from
  // now on. It is declared after the agent and is therefore joined before the agent is destroyed.
  std::jthread listener(
      [&](std::stop_token stop) { (void)agent.serveDiscovery(std::move(socket), stop); });
  // The backup must not start earlier: an answer to its probe could otherwise come before anyone
  // is listening.
  ASSERT_TRUE(test::waitFor([&] { return agent.isListening(); }));
  // With an empty registry, the new address can come from nowhere but the probe.
  ASSERT_TRUE(agent.listDevices().empty());

  std::vector<milliseconds> pauses;
  const std::string root = sim.dir() + "/backups";
  // Uses the real clock, so the dated folder is not known in advance; the checks below start from
  // the returned path.
  BackupContext context{agent, root, systemClock(), [&](milliseconds d) {
                          // Returns as soon as the registry has an entry, and gives up after five
                          // times the pause, 3 seconds for 600 ms, so a slow machine has some
                          // room.
                          pauses.push_back(d);
                          // Stands for the 600 ms, ended early once the answer is in.
                          test::waitFor([&] { return !agent.listDevices().empty(); }, d * 5);
                        }};
  auto saved = backupDeviceConfig(
      context, backup_action::kManual, "",
      test::makeDevice({.name = "Door", .ip = "10.200.0.7", .chip = "C0FFEE01"}));
  ASSERT_TRUE(saved.ok()) << saved.error();
  // One pause means that the first attempt failed and the second, after the probe's answer,
  // succeeded.
  EXPECT_EQ(pauses.size(), 1u);
  DeviceClient client;
  EXPECT_EQ(readAll(*saved), *client.fetchDeviceJSONText("10.9.0.12", "/api/config", ""));
  const auto meta = parseOneObject(readAll(fs::path(*saved).parent_path() / "metadata.json"));
  ASSERT_TRUE(meta);
  // The metadata keeps the address the device was passed with, even though the data was read from
  // 10.9.0.12.
  EXPECT_EQ((*meta)["ip"], "10.200.0.7");
  EXPECT_EQ((*meta)["event_logs"].size(), 3u);
  bool probed = false;
  // Confirms that a query really reached the simulator, so the address was not learned in some
  // other way.
  for (const auto& line : sim.record())
    probed = probed || (line.value("server", "") == "udp" && line["query"] == true);
  EXPECT_TRUE(probed);
  // Ends serveDiscovery through its stop token, so the join when the thread is destroyed can
  // complete.
  listener.request_stop();
}

}  // namespace
}  // namespace halvo
