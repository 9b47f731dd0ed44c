// The cloud update of one controller against the real simulator, in the test's own network
// namespace: manifest, downloads, checks, both uploads and the wait for the restart.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "common/digest.h"
#include "discovery/agent.h"
#include "firmware/host_update.h"
#include "firmware/manifest.h"
#include "firmware/operations.h"
#include "firmware/reboot_wait.h"
#include "sim/sim_process.h"
#include "testkit/devices.h"
#include "testkit/netns.h"

namespace halvo {
namespace {

using std::chrono::milliseconds;

// Cloud and controller use different loopback addresses, so the address in a record line tells
// which side was asked.
constexpr const char* kCloud = "http://127.0.0.2:8080";
// Includes the port, because this is compared with the address text in the simulator's record.
constexpr const char* kDoorAddress = "127.0.0.11:80";

// Keys in extra replace those of the same name and add the rest; the replacement is per top-level
// key, not a deep merge.
json release(const char* version, const char* channel, json extra = json::object()) {
  json r = {{"version", version}, {"channel", channel}};
  r.update(extra);
  return r;
}

const Device kVaultDoor =
    test::makeDevice({.name = "Vault Door", .ip = "127.0.0.11", .chip = "A1B2C3"});

class CloudUpdate : public testing::Test {
 protected:
  // The simulator takes fixed addresses and ports, port 80 among them, so the tests need a network
  // of their own.
  void SetUp() override { HALVO_REQUIRE_ISOLATED_NETWORK(); }

  // One controller (admin code 4321, short restarts) and a cloud side with the standard
  // releases plus the test's own.
  // defaultExtra goes into the default release.
  void startFleet(json releases = json::array(), json controllerExtra = json::object(),
                  json cloudExtra = json::object(), json defaultExtra = json::object()) {
    json standard = {{"default", true}, {"app_bytes", 300000}, {"fs_bytes", 120000}};
    // Tests pass {} for arguments they skip, which makes a null json and not an empty object.
    // Updating from null would throw, hence the is_object checks here and below.
    if (defaultExtra.is_object()) standard.update(defaultExtra);
    // The default release is the one a request without channel and version gets. The others are
    // the same version for another board and the version the controller already runs.
    json all = {release("2.1.0", "stable-eth", standard),
                release("2.1.0", "stable-wifi", {{"boards", json::array({"halvo-mini-wifi"})}}),
                release("2.0.3", "stable-eth")};
    // A null json is iterated zero times, so {} works for the releases too.
    for (auto& r : releases) all.push_back(r);
    json controller = {
        {"ip", "127.0.0.11"},
        {"name", "Vault Door"},
        {"chip", "A1B2C3"},
        {"board", "halvo-main-eth"},
        {"fw", "2.0.3"},
        {"admin_code", "4321"},
        {"reboot_ms", 200},
        {"security", {{"required", true}, {"commissioned", false}, {"present", false}}}};
    // Extras win over the defaults above, one top-level key at a time: passing "security" would
    // replace that whole object.
    if (controllerExtra.is_object()) controller.update(controllerExtra);
    json cloud = {{"ip", "127.0.0.2"}, {"port", 8080}, {"releases", all}};
    if (cloudExtra.is_object()) cloud.update(cloudExtra);
    json fleet = {{"controllers", json::array({controller})},
                  {"cloud", cloud},
                  {"udp", {{"enabled", false}}}};
    // A failed start leaves only this helper, and the calling test goes on; the simulator's stderr
    // is printed to explain what follows.
    ASSERT_TRUE(sim_.start(fleet)) << sim_.stderrText();
  }

  CloudContext cloud() { return {client_, std::string(kCloud) + "/api/firmware/manifest"}; }

  // Fetches the image to learn its digest, which adds a line to the simulator's record. A test
  // that checks the order of requests must take its starting point after these calls.
  std::string shaOf(const std::string& path) {
    auto bytes = client_.fetchRemoteBytes(std::string(kCloud) + path);
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes ? sha256Hex(*bytes) : "";
  }

  // Returns the attempts in record order, refused and interrupted ones included, so the counts in
  // the tests cover failures as well.
  std::vector<json> uploads() const {
    std::vector<json> out;
    for (const auto& line : sim_.record()) {
      if (line.value("path", "") == "/api/ota/upload") out.push_back(line);
    }
    return out;
  }

  // Pauses advance a fake clock and sleep a little, so the controller's real restart happens
  // within a few polls while two minutes of waiting take a second or two.
  WaitTiming quickTiming() {
    // The wait reads time from fakeNow_ alone, and a pause moves it by the full amount while
    // sleeping 25 ms. A restart of 200 ms thus spans about eight pauses. Both functions hold
    // `this`, so they must not outlive the fixture.
    return {[this] { return fakeNow_; },
            [this](milliseconds d) {
              fakeNow_ += d;
              std::this_thread::sleep_for(milliseconds(25));
            }};
  }

  RebootWaitOutcome waitFor(const std::string& expected,
                            std::vector<std::string>* reports = nullptr) {
    return waitForRebootAndVersion(
        client_, "2.0.3", expected,
        [reports](const WaitEvent& e) {
          if (reports) reports->push_back(waitText(e));
        },
        kVaultDoor, quickTiming());
  }

  test::SimProcess sim_;
  DeviceClient client_;
  milliseconds fakeNow_{0};

  // One cloud update of the door as Update does it, into a backup root of its own, with two
  // minutes of waiting in a second or two. The door's firmware follows the updates.
  ControllerResult updateOnce(const OtaVersionSelection& selection, UpdateObserver& observer) {
    const std::string root = sim_.dir() + "/backups";
    const std::string manifest = std::string(kCloud) + "/api/firmware/manifest";
    const UpdateContext context{agent_, manifest, BackupContext{agent_, root}, quickTiming()};
    DeviceUpdateRequest request;
    request.selection = selection;
    request.backupAction = backup_action::kOtaUpdate;
    request.adminCode = "4321";
    request.specialAllowed = true;
    Device door = kVaultDoor;
    door.fw = currentFw_;
    auto result = updateController(context, request, door, observer);
    if (!result.versionAfter.empty()) currentFw_ = result.versionAfter;
    return result;
  }

  Agent agent_;
  std::string currentFw_ = "2.0.3";
};

TEST_F(CloudUpdate, OneControllerFromManifestToVerifiedVersion) {
  startFleet();
  // Read before the update: the controller restarts after it.
  auto snapshot =
      parseOneObject(*client_.fetchDeviceJSONText("127.0.0.11", "/api/config_snapshot", "4321"));
  ASSERT_TRUE(snapshot);
  const std::string fsSha = shaOf("/firmware/stable-eth/2.1.0/fs.bin");
  const std::string appSha = shaOf("/firmware/stable-eth/2.1.0/app.bin");
  const size_t before = sim_.record().size();
  std::mutex mu;
  std::vector<std::string> stages;
  auto result = hostManagedCloudUpdate(
      cloud(), "4321", " stable-eth ", " 2.1.0 ",
      [&](const StageEvent& e) {
        std::lock_guard lock(mu);
        stages.push_back(stageText(e));
      },
      kVaultDoor);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->expectedVersion, "2.1.0");
  EXPECT_EQ(result->declaredVersion, "2.1.0");
  EXPECT_EQ(result->channel, "stable-eth");

  // What reached the simulator, in order, before the restart.
  std::vector<std::string> route;
  json manifestRequest;
  const auto lines = sim_.record();
  for (size_t i = before; i < lines.size(); ++i) {
    const json& line = lines[i];
    route.push_back(line.value("address", "") + " " + line.value("method", "") + " " +
                    line.value("path", ""));
    if (line.contains("manifest_request")) manifestRequest = line["manifest_request"];
  }
  const std::string door = kDoorAddress, cloudSide = "127.0.0.2:8080";
  EXPECT_EQ(route, (std::vector<std::string>{
                       cloudSide + " GET /api/firmware/manifest",
                       door + " GET /api/config_snapshot",
                       cloudSide + " GET /firmware/stable-eth/2.1.0/fs.bin",
                       cloudSide + " GET /firmware/stable-eth/2.1.0/app.bin",
                       door + " POST /api/ota/upload",
                       door + " POST /api/ota/upload",
                   }));
  EXPECT_EQ(manifestRequest, (json{{"device_id", "A1B2C3|127.0.0.11"},
                                   {"chip_id", "A1B2C3"},
                                   {"board", "halvo-main-eth"},
                                   {"channel", "stable-eth"},
                                   {"version", "2.1.0"}}));

  // required, but neither commissioned nor present: nothing to require.
  const std::string auth = R"({"chip_id":"A1B2C3","device_id":")" +
                           asString(*snapshot, "device_id") +
                           R"(","require_commissioned":false,"se_pubkey_sha256":")" +
                           asString(*snapshot, "se_pubkey_sha256") + R"("})";
  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 2u);
  const json& fs = sent[0]["upload"];
  const json& app = sent[1]["upload"];
  EXPECT_EQ(sent[0]["admin"], "ok");
  EXPECT_EQ(fs["accepted"], true);
  EXPECT_EQ(fs["target"], "fs");
  EXPECT_EQ(fs["reboot"], false);
  EXPECT_EQ(fs["file_name"], "fs.bin");
  EXPECT_EQ(fs["firmware_bytes"], 120000);
  EXPECT_EQ(fs["firmware_sha256"], fsSha);
  EXPECT_EQ(fs["manifest_text"], R"({"auth":)" + auth + R"(,"image_type":"filesystem","sha256":")" +
                                     fsSha + R"(","version":"2.1.0"})");
  EXPECT_EQ(sent[1]["admin"], "ok");
  EXPECT_EQ(app["accepted"], true);
  EXPECT_EQ(app["target"], "app");
  EXPECT_EQ(app["reboot"], true);
  EXPECT_EQ(app["file_name"], "app.bin");
  EXPECT_EQ(app["firmware_bytes"], 300000);
  EXPECT_EQ(app["manifest_text"], R"({"auth":)" + auth + R"(,"image_type":"app","sha256":")" +
                                      appSha + R"(","version":"2.1.0"})");

  // The stages in order, each progress text beside its own stage.
  std::vector<std::string> steps;
  for (const auto& s : stages) {
    const std::string step = s.substr(0, s.find(" ("));
    if (steps.empty() || steps.back() != step) steps.push_back(step);
  }
  EXPECT_EQ(steps,
            (std::vector<std::string>{
                "fetching cloud manifest", "downloading filesystem", "verifying filesystem",
                "downloading firmware", "verifying firmware", "uploading filesystem to device",
                "uploading firmware to device", "upload sent; waiting for device reboot"}));
  for (const char* done :
       {"downloading filesystem (100%)", "downloading firmware (100%)",
        "uploading filesystem to device (100%)", "uploading firmware to device (100%)"}) {
    EXPECT_NE(std::find(stages.begin(), stages.end(), done), stages.end()) << done;
  }

  std::vector<std::string> reports;
  const auto wait = waitFor(result->expectedVersion, &reports);
  ASSERT_TRUE(wait.ok()) << wait.status.error();
  EXPECT_EQ(wait.lastSeen, "2.1.0");
  EXPECT_NE(std::find(reports.begin(), reports.end(), "Device rebooting (offline)..."),
            reports.end());
  auto state = parseOneObject(*client_.fetchDeviceJSONText("127.0.0.11", "/api/state", ""));
  EXPECT_EQ(asString(*state, "fs_version"), "2.1.0");
}

TEST_F(CloudUpdate, ErrorTextsBeforeAnyUpload) {
  const std::string none = std::string(kCloud) + "/firmware/none/image.bin";
  startFleet(json::array(
      {release("9.0.1", "faults", {{"manifest_patch", {{"url", nullptr}}}}),
       release("9.0.2", "faults", {{"manifest_patch", {{"fs_download_url", nullptr}}}}),
       release("9.0.3", "faults", {{"manifest_patch", {{"fs_download_url", none}}}}),
       release("9.0.4", "faults", {{"fs_bytes", 0}}),
       release("9.0.5", "faults", {{"manifest_patch", {{"fs_sha256", "00FF"}}}}),
       release("9.0.6", "faults", {{"manifest_patch", {{"url", none}}}}),
       release("9.0.7", "faults", {{"app_bytes", 0}}),
       release("9.0.8", "faults", {{"manifest_patch", {{"sha256", " ABC "}}}}),
       release("9.0.9", "faults", {{"manifest_patch", {{"error", "version withdrawn"}}}}),
       release("9.1.0", "faults", {{"manifest_patch", {{"version", "9.0.0"}}}}),
       release("9.1.1", "faults", {{"manifest_patch", {{"version", " V9.1.1+eth "}}}}),
       release("9.1.2", "faults", {{"manifest_patch", {{"version", "19.1.2-rollback"}}}})}));
  const std::string appSha8 = shaOf("/firmware/faults/9.0.8/app.bin");
  const std::string fsSha5 = shaOf("/firmware/faults/9.0.5/fs.bin");
  struct Case {
    const char* version;
    std::string want;
    bool prefix = false;
  };
  const Case cases[] = {
      {"9.0.1", "manifest missing firmware url"},
      {"9.0.2", "manifest missing filesystem url"},
      {"9.0.3", "filesystem download failed: http_404:", true},
      {"9.0.4", "filesystem download returned empty data"},
      {"9.0.5", "filesystem sha256 mismatch: expected 00ff got " + fsSha5},
      {"9.0.6", "firmware download failed: http_404:", true},
      {"9.0.7", "firmware download returned empty data"},
      {"9.0.8", "firmware sha256 mismatch: expected abc got " + appSha8},
      {"9.0.9", "manifest fetch failed: version withdrawn"},
      {"9.9.9", "manifest fetch failed: version 9.9.9 is not published on channel faults"},
      {"9.1.0", "cloud offers version 9.0.0, not the chosen 9.1.0"},
      {"9.1.2", "cloud offers version 19.1.2-rollback, not the chosen 9.1.2"},
  };
  for (const auto& c : cases) {
    auto result = hostManagedCloudUpdate(cloud(), "4321", "faults", c.version, {}, kVaultDoor);
    ASSERT_FALSE(result) << c.version;
    if (c.prefix) {
      EXPECT_EQ(result.error().rfind(c.want, 0), 0u) << result.error();
    } else {
      EXPECT_EQ(result.error(), c.want);
    }
  }
  EXPECT_TRUE(uploads().empty());
  // The filesystem address is missing, or the manifest offers another version than the one
  // chosen: no image was asked for.
  for (const auto& line : sim_.record()) {
    for (const char* version : {"9.0.2", "9.1.0"}) {
      EXPECT_NE(line.value("path", ""), "/firmware/faults/" + std::string(version) + "/fs.bin");
      EXPECT_NE(line.value("path", ""), "/firmware/faults/" + std::string(version) + "/app.bin");
    }
  }
  // A declared version that satisfies the choice, as the restart check reads it, goes ahead.
  const auto satisfied = hostManagedCloudUpdate(cloud(), "4321", "faults", "9.1.1", {}, kVaultDoor);
  EXPECT_FALSE(satisfied.error().starts_with("cloud offers")) << satisfied.error();

  DeviceClient& client = client_;
  EXPECT_EQ(hostManagedCloudUpdate({client, "  "}, "4321", "", "", {}, kVaultDoor).error(),
            "cloud manifest URL is empty");
  EXPECT_EQ(hostManagedCloudUpdate({client, "127.0.0.2/api"}, "4321", "", "", {}, kVaultDoor)
                .error()
                .rfind("invalid cloud manifest URL: ", 0),
            0u);
}

TEST_F(CloudUpdate, ManifestAnswersThatAreNoManifest) {
  const char* path = "/api/firmware/manifest";
  startFleet(
      {}, {},
      {{"faults",
        json::array({{{"kind", "http_error"},
                      {"status", 503},
                      {"paths", json::array({path})},
                      {"count", 1}},
                     {{"kind", "garbage"}, {"paths", json::array({path})}, {"count", 1}}})}});
  auto first = hostManagedCloudUpdate(cloud(), "4321", "", "", {}, kVaultDoor);
  EXPECT_EQ(first.error().rfind("manifest fetch failed: http_503:", 0), 0u) << first.error();
  EXPECT_EQ(hostManagedCloudUpdate(cloud(), "4321", "", "", {}, kVaultDoor).error(),
            "manifest fetch failed: invalid_json");
}

TEST_F(CloudUpdate, UploadErrorsComeBackUnchanged) {
  // The second upload (the application) is cut after 1000 bytes, once.
  startFleet(
      {}, {{"faults",
            json::array(
                {{{"kind", "reset_upload"}, {"skip", 1}, {"count", 1}, {"after_bytes", 1000}}})}});
  auto cut = hostManagedCloudUpdate(cloud(), "4321", "", "", {}, kVaultDoor);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.failure().kind, ErrorKind::ResetDuringRestart) << cut.error();
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["upload"]["target"], "fs");
  EXPECT_EQ(sent[0]["upload"]["accepted"], true);
  EXPECT_EQ(sent[1]["outcome"], "reset after 1000 body bytes");

  auto refused = hostManagedCloudUpdate(cloud(), "1111", "", "", {}, kVaultDoor);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("http_403:", 0), 0u) << refused.error();
  EXPECT_EQ(refused.failure().kind, ErrorKind::ControllerRefused);
  sent = uploads();
  ASSERT_EQ(sent.size(), 3u) << "no application upload after a refused filesystem upload";
  EXPECT_EQ(sent[2]["admin"], "wrong");
}

TEST_F(CloudUpdate, KeyOrderAndMissingChecksum) {
  const std::string other = std::string(kCloud) + "/firmware/stable-eth/2.0.3/app.bin";
  startFleet(
      json::array({release("9.1.0", "faults",
                           {{"manifest_patch",
                             {{"url", nullptr},
                              {"sha256", nullptr},
                              {"downloadUrl", " "},
                              {"firmware", other},
                              {"bin", std::string(kCloud) + "/nope.bin"},
                              {"fs_download_url", nullptr},
                              {"fs_url", std::string(kCloud) + "/firmware/faults/9.1.0/fs.bin"},
                              {"channel", nullptr}}}})}));
  auto result = hostManagedCloudUpdate(cloud(), "4321", " faults ", "9.1.0", {}, kVaultDoor);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->channel, "faults");
  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["upload"]["firmware_sha256"], shaOf("/firmware/faults/9.1.0/fs.bin"));
  EXPECT_EQ(sent[1]["upload"]["firmware_sha256"], shaOf("/firmware/stable-eth/2.0.3/app.bin"));
  EXPECT_EQ(sent[1]["upload"]["manifest"]["sha256"], sent[1]["upload"]["firmware_sha256"]);
  EXPECT_EQ(sent[1]["upload"]["file_name"], "app.bin");
}

// Images sent without a declared length report whole mebibytes read so far.
TEST_F(CloudUpdate, UnknownLengthReportsMebibytes) {
  startFleet(json::array(
      {release("9.2.0", "faults",
               {{"declare_length", false}, {"fs_bytes", 3145727}, {"app_bytes", 1048576}})}));
  std::vector<std::string> stages;
  auto result = hostManagedCloudUpdate(
      cloud(), "4321", "faults", "9.2.0",
      [&](const StageEvent& e) { stages.push_back(stageText(e)); }, kVaultDoor);
  ASSERT_TRUE(result) << result.error();
  auto last = [&](const std::string& prefix) {
    std::string found;
    for (const auto& s : stages) {
      if (s.rfind(prefix, 0) == 0) found = s;
    }
    return found;
  };
  EXPECT_EQ(last("downloading filesystem ("), "downloading filesystem (2 MB)");
  EXPECT_EQ(last("downloading firmware ("), "downloading firmware (1 MB)");
  EXPECT_NE(std::find(stages.begin(), stages.end(), "downloading filesystem (0 MB)"), stages.end());
}

TEST_F(CloudUpdate, AuthFromTheManifestReplacesTheSnapshot) {
  startFleet(
      {}, {},
      {{"auth", {{"require_commissioned", "no"}, {"device_id", "cloud-id"}, {"ticket", "t"}}}});
  ASSERT_TRUE(hostManagedCloudUpdate(cloud(), "4321", "", "", {}, kVaultDoor));
  for (const auto& line : sim_.record()) EXPECT_NE(line.value("path", ""), "/api/config_snapshot");
  for (const auto& line : uploads()) {
    EXPECT_EQ(line["upload"]["manifest"]["auth"],
              (json{{"device_id", "cloud-id"}, {"require_commissioned", "no"}}));
  }
}

// The manifest declares no version: the uploads say "cloud-host-managed", and the wait expects
// the version that was chosen, which the controller really reports.
TEST_F(CloudUpdate, UndeclaredVersionWaitsForTheChosenOne) {
  startFleet(
      json::array({release("2.2.0", "stable-eth", {{"manifest_patch", {{"version", nullptr}}}})}));
  const auto selection = OtaVersionSelection::chosen("2.2.0", false);
  auto channel = resolveChannelForDeviceVersion(cloud(), selection, kVaultDoor);
  ASSERT_TRUE(channel) << channel.error();
  EXPECT_EQ(*channel, "stable-eth");
  auto result =
      hostManagedCloudUpdate(cloud(), "4321", *channel, selection.version, {}, kVaultDoor);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->expectedVersion, "cloud-host-managed");
  for (const auto& line : uploads()) {
    EXPECT_EQ(line["upload"]["manifest"]["version"], "cloud-host-managed");
  }
  const auto wait = waitFor(rebootExpectedVersion(*result, selection));
  EXPECT_TRUE(wait.ok()) << wait.status.error();
  EXPECT_EQ(wait.lastSeen, "2.2.0");
}

TEST_F(CloudUpdate, UndeclaredLatestWaitsForAnyChange) {
  startFleet({}, {}, {}, {{"manifest_patch", {{"version", nullptr}}}});
  auto result = hostManagedCloudUpdate(cloud(), "4321", "", "", {}, kVaultDoor);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->expectedVersion, "cloud-host-managed");
  const std::string expected = rebootExpectedVersion(*result, OtaVersionSelection::latestDefault());
  EXPECT_EQ(expected, "");
  const auto wait = waitFor(expected);
  EXPECT_TRUE(wait.ok()) << wait.status.error();
  EXPECT_EQ(wait.lastSeen, "2.1.0");
}

// A controller that restarts without ever being seen offline is confirmed all the same.
TEST_F(CloudUpdate, FastRestartIsConfirmed) {
  startFleet({}, {{"faults", json::array({{{"kind", "fast_reboot"}}})}});
  auto result = hostManagedCloudUpdate(cloud(), "4321", "", "", {}, kVaultDoor);
  ASSERT_TRUE(result) << result.error();
  std::vector<std::string> reports;
  const auto wait = waitFor(result->expectedVersion, &reports);
  ASSERT_TRUE(wait.ok()) << wait.status.error();
  EXPECT_EQ(wait.lastSeen, "2.1.0");
  // The first poll may still come before the restart; it never finds the controller offline.
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), "Device back online with firmware 2.1.0");
  EXPECT_EQ(std::find(reports.begin(), reports.end(), "Device rebooting (offline)..."),
            reports.end());
}

// The manifest declares one version, the image is another: the wait ends in the mismatch.
TEST_F(CloudUpdate, ControllerReportsAnotherVersionThanDeclared) {
  startFleet({}, {}, {}, {{"manifest_patch", {{"version", "9.9.9"}}}});
  auto result = hostManagedCloudUpdate(cloud(), "4321", "", "", {}, kVaultDoor);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->expectedVersion, "9.9.9");
  const auto wait = waitFor(rebootExpectedVersion(*result, OtaVersionSelection::latestDefault()));
  EXPECT_EQ(wait.status.error(),
            "device came back but firmware mismatch (expected 9.9.9, got 2.1.0)");
  EXPECT_EQ(wait.lastSeen, "2.1.0");
}

// An update that skips controllers already on its version leaves one alone when the version
// it would bring (the chosen one, else the one the manifest declares for it) is what the
// controller runs, judged as the restart check judges, and before its backup. A retry whose
// backup was taken goes on. The backup root is a file, so a controller that is not left alone
// fails at its backup and nothing is installed, but for the retry.
TEST_F(CloudUpdate, SkipCurrentLeavesAloneOnlyAControllerOnTheIncomingVersion) {
  startFleet({}, {{"fw", "2.1.0"}});
  Agent agent;
  const std::string root = test::writeFile(sim_.dir(), "not-a-folder", "");
  const UpdateContext context{agent, std::string(kCloud) + "/api/firmware/manifest",
                              BackupContext{agent, root}, quickTiming()};
  const auto chosen = OtaVersionSelection::chosen("2.0.3", false);
  const auto latest = OtaVersionSelection::latestDefault();
  const Resume retry{Step::Send, sim_.dir() + "/taken/config.json", "127.0.0.11"};
  struct Case {
    const char* fw;
    OtaVersionSelection selection;
    bool skipCurrent;
    Resume resume;
    Outcome outcome;
    Step step;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"2.1.0", latest, true, {}, Outcome::Skipped, Step::None, "already on 2.1.0"},
      {" 2.1.0 ", latest, true, {}, Outcome::Skipped, Step::None, "already on 2.1.0"},
      // Contains the version but is not on it: the restart check would not confirm it either.
      {"2.1.0-beta", latest, true, {}, Outcome::Failed, Step::Backup, ""},
      // A leading "v" and a build suffix are the same version.
      {"V2.1.0", latest, true, {}, Outcome::Skipped, Step::None, "already on 2.1.0"},
      {"2.1.0+b42", latest, true, {}, Outcome::Skipped, Step::None, "already on 2.1.0"},
      {"12.1.0", latest, true, {}, Outcome::Failed, Step::Backup, ""},
      {"2.0.3", latest, true, {}, Outcome::Failed, Step::Backup, ""},
      {"2.0.3", chosen, true, {}, Outcome::Skipped, Step::None, "already on 2.0.3"},
      {"2.1.0", chosen, true, {}, Outcome::Failed, Step::Backup, ""},
      {"2.1.0", latest, false, {}, Outcome::Failed, Step::Backup, ""},
      {"2.1.0", latest, true, retry, Outcome::Done, Step::Verify, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fw) + (c.selection.latest ? " latest" : " chosen") +
                 (c.skipCurrent ? "" : " all") + (c.resume.backupTaken() ? " retry" : ""));
    DeviceUpdateRequest request;
    request.selection = c.selection;
    request.order = UpdateOrder::BackupThenResolve;
    request.backupAction = backup_action::kOtaUpdateAll;
    request.adminCode = "4321";
    request.skipCurrent = c.skipCurrent;
    request.specialAllowed = true;
    Device door = kVaultDoor;
    door.fw = c.fw;
    UpdateObserver quiet;
    const auto result = updateController(context, request, door, quiet, c.resume);
    EXPECT_EQ(result.outcome, c.outcome) << result.error.text;
    EXPECT_EQ(result.step, c.step) << result.error.text;
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(result.skip,
              c.outcome == Outcome::Skipped ? SkipReason::AlreadyCurrent : SkipReason::None);
  }

  // The manifest cannot be read: the resolve step fails, before any backup.
  UpdateContext nowhere = context;
  nowhere.manifestURL = std::string(kCloud) + "/api/firmware/nowhere";
  DeviceUpdateRequest request;
  request.skipCurrent = true;
  request.order = UpdateOrder::BackupThenResolve;
  UpdateObserver quiet;
  const auto unread = updateController(nowhere, request, kVaultDoor, quiet);
  EXPECT_EQ(unread.outcome, Outcome::Failed);
  EXPECT_EQ(unread.step, Step::Resolve) << unread.error.text;
}

// Update and install take the same safety backup as a push: a controller whose configuration
// routes answer an error in a 200, and one whose /api/config resets while another address claims
// its chip, get no upload, and neither does the claimant.
TEST_F(CloudUpdate, NoFirmwareGoesOutWithoutABackupOfTheChosenController) {
  const auto door = [](const char* ip, const char* name, const char* chip, json faults) {
    return json{{"ip", ip},      {"name", name},     {"chip", chip},
                {"fw", "2.0.3"}, {"reboot_ms", 200}, {"faults", std::move(faults)}};
  };
  const json fleet = {
      {"controllers",
       {door("127.0.0.11", "Busy Lid", "A1B2C3",
             {{{"kind", "reject"},
               {"body", R"({"error":"device busy"})"},
               {"paths", {"/api/config", "/api/config_snapshot"}}}}),
        door("127.0.0.12", "Vault Door", "D4E5F6",
             {{{"kind", "reset"}, {"paths", {"/api/config"}}}}),
        door("127.0.0.13", "Impostor", "D4E5F6", json::array())}},
      {"cloud",
       {{"ip", "127.0.0.2"},
        {"port", 8080},
        {"releases",
         {release("2.1.0", "stable-eth",
                  {{"default", true}, {"app_bytes", 30000}, {"fs_bytes", 10000}})}}}},
      {"udp", {{"enabled", false}}}};
  ASSERT_TRUE(sim_.start(fleet)) << sim_.stderrText();
  Agent agent;
  for (auto ip : {"127.0.0.11", "127.0.0.12", "127.0.0.13"}) agent.probeDeviceByHTTP(ip);
  ASSERT_EQ(agent.listDevices().size(), 3u);
  const std::string root = sim_.dir() + "/backups";
  const UpdateContext context{agent, std::string(kCloud) + "/api/firmware/manifest",
                              BackupContext{agent, root}, quickTiming()};
  auto firmware =
      firmwareFromBinaries("app.bin", std::string(30000, 'a'), "fs.bin", std::string(10000, 'f'));
  ASSERT_TRUE(firmware) << firmware.error();

  for (const auto& target : agent.listDevices()) {
    if (target.ip == "127.0.0.13") continue;
    SCOPED_TRACE(target.ip);
    DeviceUpdateRequest request;
    request.backupAction = backup_action::kOtaUpdate;
    UpdateObserver quiet;
    const auto updated = updateController(context, request, target, quiet);
    EXPECT_EQ(updated.outcome, Outcome::Failed);
    EXPECT_EQ(updated.step, Step::Backup) << updated.error.text;
    const auto installed = installFirmware(context, "", target, *firmware, true, quiet);
    EXPECT_EQ(installed.outcome, Outcome::Failed);
    EXPECT_EQ(installed.step, Step::Backup) << installed.error.text;
    EXPECT_EQ(installed.device.ip, target.ip);
  }
  EXPECT_TRUE(uploads().empty());
  for (const auto& line : sim_.record()) EXPECT_NE(line.value("method", ""), "POST") << line;
}

// A rollback build published as 2.1.0 reports 12.1.0-rollback, which holds the chosen text but
// is another version: the update is not confirmed.
TEST_F(CloudUpdate, AVersionThatMerelyHoldsTheChosenOneIsNoUpdate) {
  startFleet({}, {}, {}, {{"runs_as", "12.1.0-rollback"}});
  UpdateObserver quiet;
  const auto result = updateOnce(OtaVersionSelection::chosen("2.1.0", false), quiet);
  EXPECT_EQ(result.outcome, Outcome::Failed);
  EXPECT_EQ(result.step, Step::Verify);
  EXPECT_EQ(result.error.text,
            "device came back but firmware mismatch (expected 2.1.0, got 12.1.0-rollback)");
  EXPECT_EQ(result.versionAfter, "12.1.0-rollback");
  ASSERT_EQ(uploads().size(), 2u);
}

// A controller that never answers after its restart: nothing is known of the version it runs.
TEST_F(CloudUpdate, NoAnswerAfterTheRestartSaysSoAndKnowsNoVersion) {
  startFleet({}, {{"faults", json::array({{{"kind", "no_return"}}})}});
  UpdateObserver quiet;
  const auto result = updateOnce(OtaVersionSelection::chosen("2.1.0", false), quiet);
  EXPECT_EQ(result.outcome, Outcome::Failed);
  EXPECT_EQ(result.step, Step::Verify);
  EXPECT_EQ(result.error.text,
            "the controller did not answer after the restart (expected firmware 2.1.0)");
  EXPECT_EQ(result.versionAfter, "");
  EXPECT_EQ(result.versionBefore, "2.0.3");
}

// A controller that takes the connection and never answers its state: each poll ends after the
// poll limit, and no poll runs past the wait's deadline.
TEST_F(CloudUpdate, StatePollsEndAtTheirLimitAndAtTheDeadline) {
  startFleet({},
             {{"faults",
               json::array(
                   {{{"kind", "slow"}, {"ms", 600000}, {"paths", json::array({"/api/state"})}}})}});
  struct Case {
    const char* name;
    milliseconds limit;
    milliseconds pollLimit;
  };
  const Case cases[] = {{"poll limit", milliseconds(2'000), milliseconds(300)},
                        {"deadline", milliseconds(600), milliseconds(30'000)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [start] {
      return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    };
    // Real time passes in the polls; the pauses only move the clock on.
    milliseconds paused{0};
    std::vector<milliseconds> pauses;
    WaitTiming timing{[&] { return elapsed() + paused; },
                      [&](milliseconds d) {
                        paused += d;
                        pauses.push_back(d);
                      },
                      c.limit, c.pollLimit};
    const auto wait = waitForRebootAndVersion(client_, "2.0.3", "2.1.0", {}, kVaultDoor, timing);
    EXPECT_EQ(wait.status.error(),
              "the controller did not answer after the restart (expected firmware 2.1.0)");
    EXPECT_EQ(wait.lastSeen, "");
    // The client's own limit is 50 s a request.
    EXPECT_LT(elapsed(), milliseconds(10'000));
    if (c.pollLimit < c.limit) {
      ASSERT_FALSE(pauses.empty()) << "the first poll took the whole wait";
      EXPECT_EQ(pauses.front(), milliseconds(1'500));
    }
  }
}

// A manifest that gives a size is held to it, and an image address on the controller itself is
// refused; either way nothing reaches the controller's upload.
TEST_F(CloudUpdate, DeclaredSizesAndImagesOnTheControllerItself) {
  const std::string manifest = std::string(kCloud) + "/api/firmware/manifest";
  const json noSha = {{"sha256", nullptr}, {"fs_sha256", nullptr}};
  auto patched = [&](json patch = json::object()) {
    json p = noSha;
    p.update(patch);
    return json{{"manifest_patch", p}};
  };
  json lying = patched();
  lying["content_length"] = 1000;
  startFleet(json::array({
      release("9.3.0", "faults", lying),
      release("9.3.1", "faults", patched({{"url", "http://127.0.0.11/api/config_snapshot"}})),
      release("9.3.2", "faults",
              patched({{"fs_download_url", "http://127.0.0.11:80/api/config_snapshot"},
                       {"fs_size", nullptr}})),
      release("9.3.3", "faults", patched({{"url", manifest}})),
      release("9.3.4", "faults", patched({{"size", "big"}})),
      release("9.3.5", "faults", patched({{"size", -4}})),
      release("9.3.6", "faults", patched({{"size", "1048576"}, {"fs_size", nullptr}})),
  }));
  struct Case {
    const char* version;
    std::string error;  // empty: installed
  };
  const Case cases[] = {
      {"9.3.0", "filesystem size mismatch: expected 262144 bytes got 1000"},
      {"9.3.1",
       "manifest firmware url points at the controller itself: "
       "http://127.0.0.11/api/config_snapshot"},
      {"9.3.2",
       "manifest filesystem url points at the controller itself: "
       "http://127.0.0.11:80/api/config_snapshot"},
      // The manifest's own answer, a few hundred bytes.
      {"9.3.3", "firmware size mismatch: expected 1048576 bytes got "},
      {"9.3.4", "manifest size is not a number of bytes: big"},
      {"9.3.5", "manifest size is not a number of bytes: -4"},
      {"9.3.6", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const size_t before = uploads().size();
    std::vector<std::string> stages;
    auto result = hostManagedCloudUpdate(
        cloud(), "4321", "faults", c.version,
        [&](const StageEvent& e) { stages.push_back(stageText(e)); }, kVaultDoor);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(uploads().size(), before + 2);
      EXPECT_TRUE(result->unverified);
    } else {
      const std::string got = result ? std::string("installed") : result.error();
      EXPECT_TRUE(got == c.error || (c.error.ends_with(" got ") && got.starts_with(c.error)))
          << got;
      EXPECT_EQ(uploads().size(), before);
    }
    // Nothing is verified without a checksum.
    for (const auto& s : stages) EXPECT_FALSE(s.starts_with("verifying")) << s;
  }
}

// Without checksums the install goes on, and its result says it was not verified; with them it
// does not.
TEST_F(CloudUpdate, AnInstallWithoutAChecksumSaysSo) {
  startFleet(
      json::array({release("2.2.0", "stable-eth", {{"manifest_patch", {{"sha256", nullptr}}}})}),
      {{"reboot_ms", 50}});
  struct Case {
    OtaVersionSelection selection;
    std::string note;
    bool verifying;
  };
  const Case cases[] = {{OtaVersionSelection::chosen("2.2.0", false), kNoChecksumNote, false},
                        {OtaVersionSelection::chosen("2.0.3", false), "", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selection.version);
    struct Stages : UpdateObserver {
      std::mutex mu;
      std::vector<std::string> seen;
      void stage(const StageEvent& e) override {
        std::lock_guard lock(mu);
        seen.push_back(stageText(e));
      }
    } stages;
    const auto result = updateOnce(c.selection, stages);
    ASSERT_EQ(result.outcome, Outcome::Done) << result.error.text;
    EXPECT_EQ(result.detail, c.note);
    EXPECT_EQ(std::count(stages.seen.begin(), stages.seen.end(), "verifying firmware"),
              c.verifying ? 1 : 0);
  }
}

}  // namespace
}  // namespace halvo
