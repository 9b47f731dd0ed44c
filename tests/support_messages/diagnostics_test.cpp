// Diagnostics from a mixed fleet of simulated controllers, with the folders on disk.
#include "support/diagnostics.h"
#include "testkit/devices.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "backup/path_parts.h"
#include "common/text.h"
#include "sim/sim_process.h"
#include "support/operations.h"
#include "testkit/netns.h"
#include "testkit/silent_listener.h"
#include "testkit/test_files.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test::readAll;

// 2026-03-14 09:15:02 UTC; the tests run with TZ=UTC.
constexpr int64_t kStartMs = 1773479702000;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

json controller(const std::string& ip, const std::string& name, const std::string& chip,
                json extra = json::object()) {
  json c = {{"ip", ip}, {"name", name}, {"chip", chip}, {"room", "Vault"}, {"fw", "2.0.3"}};
  c.update(extra);
  return c;
}

json notFound(const char* path) {
  return json::array({{{"kind", "http_error"}, {"status", 404}, {"paths", {path}}}});
}

struct Report {
  int done, total;
  std::string text;
};

class Diagnostics : public testing::Test {
 protected:
  void SetUp() override {
    HALVO_REQUIRE_ISOLATED_NETWORK();
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ::umask(022);
    root_ = sim_.dir() + "/backups";
    ::setenv("HOME", (sim_.dir() + "/home").c_str(), 1);
  }

  BackupContext context() {
    BackupContext c{agent_, " " + root_ + " ", [] { return kStartMs; }};
    c.pause = [this](milliseconds d) { pauses_.push_back(d); };
    return c;
  }

  std::vector<json> requests(const std::string& address) const {
    std::vector<json> out;
    for (const auto& line : sim_.record())
      if (line.value("address", "") == address) out.push_back(line);
    return out;
  }

  test::SimProcess sim_;
  Agent agent_;
  std::string root_;
  std::vector<milliseconds> pauses_;
};

TEST_F(Diagnostics, AMixedFleetGivesOneRecordPerDeviceAndTheirFoldersOnDisk) {
  const json fleet = {
      {"controllers",
       json::array({controller("127.0.0.31", "Virtual Door", "VIRTUAL-01"),
                    controller("127.0.0.32", "Safe Dial", "B2",
                               {{"faults", notFound("/api/events/export")}}),
                    controller("127.0.0.33", "Lamp", "C3",
                               {{"faults", notFound("/api/events/persistent/export")}}),
                    controller("127.0.0.35", "Totem", "E5",
                               {{"admin_code", "9999"}, {"reads_need_admin", true}})})},
      {"udp", {{"enabled", false}}}};
  ASSERT_TRUE(sim_.start(fleet)) << sim_.stderrText();
  // The registry lists the other Lamp: it shares only the name with the unreachable one.
  agent_.probeDeviceByHTTP("127.0.0.33");
  ASSERT_EQ(agent_.listDevices().size(), 1u);

  Device virtualDoor = test::makeDevice(
      {.name = "Door \"A\" <1>", .room = "Vault", .ip = "127.0.0.31", .chip = "VIRTUAL-01"});
  const std::vector<Device> devices = {
      virtualDoor,
      test::makeDevice({.name = "Safe Dial", .room = "Vault", .ip = "127.0.0.32", .chip = "B2"}),
      test::makeDevice({.name = "Lamp", .room = "Vault", .ip = "127.0.0.33", .chip = "C3"}),
      test::makeDevice({.name = "Lamp", .room = "Vault", .ip = "127.0.0.34", .chip = "D4"}),
      test::makeDevice({.name = "Totem", .room = "Vault", .ip = "127.0.0.35", .chip = "E5"})};
  std::vector<Report> reports;
  const auto got =
      collectSupportAttachments(context(), devices, " 1234 ", [&](const CollectionProgress& p) {
        reports.push_back({p.done, p.total, collectionText(p)});
      });

  const std::string session = root_ + "/support-attachments/20260314-091502";
  EXPECT_EQ(got.folder, session);
  ASSERT_EQ(got.attachments.size(), 5u);
  for (size_t i = 0; i < devices.size(); ++i) {
    EXPECT_EQ(got.attachments[i].deviceID, devices[i].id);
    EXPECT_EQ(got.attachments[i].collectedAt, "2026-03-14T09:15:02Z");
  }

  // The virtual controller: mock data, never contacted, and still valid JSON with its quotes.
  const auto& mock = got.attachments[0];
  EXPECT_EQ(mock.config, R"({"virtual":true,"device":"Door \"A\" \u003c1\u003e","room":"Vault",)"
                         R"("ip":"127.0.0.31"})");
  EXPECT_EQ(parseOneValue(mock.config)->at("device"), "Door \"A\" <1>");
  EXPECT_EQ(mock.eventLog,
            R"([{"id":1,"ts":"2026-03-14T09:15:02Z","type":"virtual","label":"mock event"}])");
  EXPECT_EQ(mock.persistentEventsNDJSON, "{\"type\":\"virtual\",\"ok\":true}\n");
  EXPECT_EQ(mock.collectionErrors, "");
  EXPECT_TRUE(requests("127.0.0.31:80").empty());

  // Without the event export: the runtime list stands in, with no error.
  const auto& dial = got.attachments[1];
  EXPECT_TRUE(isOneValue(dial.config));
  EXPECT_TRUE(parseOneValue(dial.eventLog)->contains("events"));
  EXPECT_FALSE(dial.persistentEventsNDJSON.empty());
  EXPECT_EQ(dial.collectionErrors, "");
  std::vector<std::string> dialPaths;
  for (const auto& r : requests("127.0.0.32:80"))
    dialPaths.push_back(r["path"].get<std::string>() + "?" + r["query"].get<std::string>());
  EXPECT_EQ(dialPaths, (std::vector<std::string>{
                           "/api/config?", "/api/events/export?", "/api/events/export?",
                           "/api/events?since=0&max=200", "/api/events/persistent/export?"}));

  // Without the persistent export: no text and no error.
  const auto& lamp = got.attachments[2];
  EXPECT_FALSE(lamp.config.empty());
  EXPECT_FALSE(lamp.eventLog.empty());
  EXPECT_EQ(lamp.persistentEventsNDJSON, "");
  EXPECT_EQ(lamp.collectionErrors, "");

  // Unreachable: the Lamp at .33 shares its name only, so it is never asked in its place.
  const auto& gone = got.attachments[3];
  EXPECT_EQ(gone.config, "");
  EXPECT_TRUE(gone.collectionErrors.starts_with("config:")) << gone.collectionErrors;
  EXPECT_NE(gone.collectionErrors.find("; events:"), std::string::npos) << gone.collectionErrors;
  EXPECT_TRUE(contains(toLower(gone.collectionErrors), "connection refused"))
      << gone.collectionErrors;
  size_t lampConfigReads = 0;
  for (const auto& r : requests("127.0.0.33:80")) lampConfigReads += r["path"] == "/api/config";
  EXPECT_EQ(lampConfigReads, 1u);

  // Refuses the code, with and without it.
  const auto& totem = got.attachments[4];
  EXPECT_EQ(totem.config, "");
  EXPECT_TRUE(totem.collectionErrors.starts_with("config:http_401")) << totem.collectionErrors;
  EXPECT_NE(totem.collectionErrors.find("; events:http_401"), std::string::npos)
      << totem.collectionErrors;
  const auto totemSeen = requests("127.0.0.35:80");
  ASSERT_GE(totemSeen.size(), 2u);
  EXPECT_EQ(totemSeen[0]["admin"], "wrong");
  EXPECT_EQ(totemSeen[1]["admin"], "missing");

  // Every failed pass is followed by a pause of half a second: two per failed fetch.
  EXPECT_EQ(pauses_, std::vector<milliseconds>(2 + 6 + 6, milliseconds(500)));

  // On disk: one folder per controller; metadata.json always, the rest when there is content.
  const std::vector<std::string> all = {"config.json", "event-log.json", "metadata.json",
                                        "persistent-events.ndjson"};
  const std::pair<std::string, std::vector<std::string>> folders[] = {
      {"door_a_1__127_0_0_31", all},
      {"safe_dial__127_0_0_32", all},
      {"lamp__127_0_0_33", {"config.json", "event-log.json", "metadata.json"}},
      {"lamp__127_0_0_34", {"metadata.json"}},
      {"totem__127_0_0_35", {"metadata.json"}},
  };
  EXPECT_EQ(modeOf(session), 0755u);
  for (const auto& [name, files] : folders) {
    const std::string folder = session + "/" + name;
    EXPECT_EQ(modeOf(folder), 0755u) << name;
    EXPECT_EQ(filesIn(folder), files) << name;
    for (const auto& file : files) EXPECT_EQ(modeOf(folder + "/" + file), 0600u) << file;
  }
  EXPECT_EQ(readAll(session + "/safe_dial__127_0_0_32/config.json"), dial.config);
  EXPECT_EQ(readAll(session + "/lamp__127_0_0_34/metadata.json"), R"({
  "board": "halvo-main-eth",
  "collected_at": "2026-03-14T09:15:02Z",
  "device": "Lamp",
  "device_id": "D4|127.0.0.34",
  "error": )" + dumpCompact(gone.collectionErrors) + R"(,
  "firmware": "2.0.3",
  "hostname": "",
  "ip": "127.0.0.34",
  "room": "Vault"
})");

  // Progress: the first device's two reports, one device's fetch steps, and the end.
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0].text, "Collecting diagnostics (1/5): Door \"A\" <1>");
  EXPECT_EQ(reports[1].text, "Collected diagnostics (1/5): Door \"A\" <1>");
  EXPECT_EQ(reports[1].done, 1);
  const std::vector<std::string> dialSteps = {
      "Collecting diagnostics (2/5): Safe Dial", "Fetching config (2/5): Safe Dial",
      "Fetching event log (2/5): Safe Dial", "Fetching persistent events (2/5): Safe Dial",
      "Collected diagnostics (2/5): Safe Dial"};
  for (size_t i = 0; i < dialSteps.size(); ++i) {
    EXPECT_EQ(reports[2 + i].text, dialSteps[i]);
    EXPECT_EQ(reports[2 + i].done, i + 1 < dialSteps.size() ? 1 : 2);
  }
  ASSERT_GE(reports.size(), 2u);
  const auto& last = reports.back();
  EXPECT_EQ(last.text, "Diagnostics collection complete.");
  EXPECT_EQ(last.done, 5);
  EXPECT_EQ(last.total, 5);
  EXPECT_EQ(reports[reports.size() - 2].text, "Collected diagnostics (5/5): Totem");
}

// A controller that accepts connections but never answers: each of the three fetches asks it
// once per pass, not for both codes on every route.
TEST_F(Diagnostics, AControllerThatGivesNoAnswerIsAskedOncePerFetchAndPass) {
  test::SilentListener hung("127.0.0.37");
  ASSERT_TRUE(hung.listening());
  AgentOptions quick;
  quick.requestTimeout = std::chrono::seconds(1);
  Agent agent(quick);
  BackupContext over = context();
  const BackupContext c{agent, over.backupRoot, over.now, over.pause};

  const auto got = collectSupportAttachments(
      c, {test::makeDevice({.name = "Stuck", .room = "Vault", .ip = "127.0.0.37", .chip = "F7"})},
      "1234");
  ASSERT_EQ(got.attachments.size(), 1u);
  const std::string deadline =
      "context deadline exceeded (request limit of 1s ran out while awaiting the response)";
  EXPECT_EQ(got.attachments[0].collectionErrors,
            "config:Get \"http://127.0.0.37/api/config\": " + deadline +
                "; events:Get \"http://127.0.0.37/api/events/export\": " + deadline);
  EXPECT_EQ(hung.accepted(), 3 * kDiagnosticsPasses);
  EXPECT_EQ(pauses_, std::vector<milliseconds>(3 * kDiagnosticsPasses, kDiagnosticsRetryPause));
}

TEST_F(Diagnostics, SessionFoldersShareTheSecondAndFailuresOnlyLoseTheDiskCopy) {
  EXPECT_EQ(createSupportAttachmentSessionDir(context()),
            createSupportAttachmentSessionDir(context()));

  // A blank backup root adopts the default one under the home folder.
  BackupContext blank = context();
  blank.backupRoot = std::string(" ");
  EXPECT_EQ(createSupportAttachmentSessionDir(blank),
            sim_.dir() + "/home/HalvoControllerManagerBackups/support-attachments/20260314-091502");

  // A root that is a file: no folder, but the records still come back.
  { std::ofstream(sim_.dir() + "/file") << "x"; }
  BackupContext broken = context();
  broken.backupRoot = sim_.dir() + "/file";
  const auto got = collectSupportAttachments(
      broken,
      {test::makeDevice(
          {.name = "Virtual Prop", .room = "Vault", .ip = "127.0.0.36", .chip = "VIRTUAL-02"})},
      "");
  EXPECT_EQ(got.folder, "");
  ASSERT_EQ(got.attachments.size(), 1u);
  EXPECT_FALSE(got.attachments[0].config.empty());
  EXPECT_EQ(got.notSaved,
            std::vector<std::optional<std::string>>{"mkdir " + sim_.dir() +
                                                    "/file/support-attachments: not a directory"});
}

// Names of 300 characters, ASCII and multibyte, save their diagnostics in folders whose names
// stay within 200 bytes; a folder that cannot be made is said, never passed over.
TEST_F(Diagnostics, LongNamesAreSavedAndAFolderThatCannotBeMadeIsSaid) {
  std::string ascii;
  while (ascii.size() < 300) ascii += "Crypt Lid " + std::to_string(ascii.size()) + " ";
  ascii.resize(300);
  std::string mixed;  // "Tür" and a digit, 300 characters
  for (int i = 0; i < 75; ++i) mixed += "T\u00fcr" + std::to_string(i % 10);
  const json fleet = {{"controllers", json::array({controller("127.0.0.51", ascii, "N1"),
                                                   controller("127.0.0.52", mixed, "N2"),
                                                   controller("127.0.0.53", "Blocked", "N3")})},
                      {"udp", {{"enabled", false}}}};
  ASSERT_TRUE(sim_.start(fleet)) << sim_.stderrText();
  const std::string session = root_ + "/support-attachments/20260314-091502";
  ASSERT_TRUE(fs::create_directories(session));
  { std::ofstream(session + "/blocked__127_0_0_53") << "a file in the way"; }

  const std::vector<Device> devices = {
      test::makeDevice({.name = ascii, .room = "Vault", .ip = "127.0.0.51", .chip = "N1"}),
      test::makeDevice({.name = mixed, .room = "Vault", .ip = "127.0.0.52", .chip = "N2"}),
      test::makeDevice({.name = "Blocked", .room = "Vault", .ip = "127.0.0.53", .chip = "N3"})};
  const auto got = collectSupportAttachments(context(), devices, "");
  ASSERT_EQ(got.attachments.size(), 3u);
  ASSERT_EQ(got.notSaved.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(devices[i].ip);
    EXPECT_EQ(got.attachments[i].collectionErrors, "");
    EXPECT_EQ(got.notSaved[i], std::nullopt);
    const std::string name = supportAttachmentFolderName(got.attachments[i]);
    EXPECT_LE(name.size(), kMaxFolderNameBytes);
    EXPECT_GE(name.size(), kMaxFolderNameBytes - 1);
    std::string address = devices[i].ip;
    std::replace(address.begin(), address.end(), '.', '_');
    EXPECT_TRUE(name.ends_with("__" + address)) << name;
    EXPECT_EQ(filesIn(session + "/" + name),
              (std::vector<std::string>{"config.json", "event-log.json", "metadata.json",
                                        "persistent-events.ndjson"}));
    EXPECT_EQ(readAll(session + "/" + name + "/config.json"), got.attachments[i].config);
  }
  EXPECT_EQ(got.notSaved[2], "mkdir " + session + "/blocked__127_0_0_53: not a directory");
  EXPECT_FALSE(got.attachments[2].config.empty()) << "the message still carries them";

  // The command says which diagnostics were not saved, beside the message that went.
  SupportRequest request;
  request.name = "Ana";
  request.email = "ana@example.com";
  request.message = "The lid sticks.";
  request.selected = devices;
  request.discovered = 3;
  SupportDelivery queued;
  queued.endpoint.clear();
  queued.queuePath = sim_.dir() + "/queue.ndjson";
  SupportObserver quiet;
  const auto sent = sendSupportMessage(context(), queued, request, quiet);
  ASSERT_TRUE(sent.ok()) << sent.error();
  ASSERT_EQ(sent->attachments.size(), 3u);
  EXPECT_EQ(sent->attachments[0].detail, "");
  EXPECT_EQ(sent->attachments[2].outcome, Outcome::Done);
  EXPECT_EQ(sent->attachments[2].detail, "diagnostics not saved: " + got.notSaved[2].value_or(""));
  EXPECT_EQ(sent->notSaved(), 1u);
}

}  // namespace
}  // namespace halvo
