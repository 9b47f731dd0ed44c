// Update All against the real simulator, in the test's own network namespace: each distinct
// firmware image comes from the cloud once per job, however many controllers need it and
// however many are updated at once.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "common/digest.h"
#include "discovery/agent.h"
#include "firmware/image_cache.h"
#include "firmware/operations.h"
#include "sim/sim_process.h"
#include "testkit/netns.h"

namespace halvo {
namespace {

using std::chrono::milliseconds;

constexpr const char* kCloud = "http://127.0.0.2:8080";
constexpr const char* kEth = "halvo-main-eth";
constexpr const char* kWifi = "halvo-mini-wifi";

json release(const char* version, const char* channel, json extra = json::object()) {
  json r = {{"version", version}, {"channel", channel}, {"app_bytes", 200000}, {"fs_bytes", 80000}};
  r.update(extra);
  return r;
}

// The default release of each board.
json standardReleases(json ethExtra = json::object()) {
  json eth = {{"default", true}, {"boards", json::array({kEth})}};
  eth.update(ethExtra);
  return {release("2.1.0", "stable-eth", eth),
          release("2.1.0", "stable-wifi", {{"default", true}, {"boards", json::array({kWifi})}})};
}

// One controller's stage texts; upload progress may come from the HTTP client's thread.
class StageLog : public UpdateObserver {
 public:
  void stage(const StageEvent& e) override {
    std::lock_guard lock(mu_);
    stages_.push_back(stageText({e.stage, e.image}));
  }
  bool saw(const std::string& text) {
    std::lock_guard lock(mu_);
    return std::find(stages_.begin(), stages_.end(), text) != stages_.end();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> stages_;
};

class StageLogs : public FleetUpdateObserver {
 public:
  explicit StageLogs(std::size_t count) : logs(count) {}
  UpdateObserver& steps(std::size_t index, std::size_t, const Device&) override {
    return logs[index];
  }
  std::vector<StageLog> logs;
};

class FleetUpdate : public testing::Test {
 protected:
  void SetUp() override { HALVO_REQUIRE_ISOLATED_NETWORK(); }

  // One controller per board given, on 127.0.0.11 onwards, restarting at once into the image
  // it was sent.
  void startFleet(const std::vector<const char*>& boards, json releases,
                  json cloudFaults = json::array()) {
    json controllers = json::array();
    for (std::size_t i = 0; i < boards.size(); ++i) {
      const std::string ip = "127.0.0." + std::to_string(11 + i);
      Device d;
      d.device = "Prop " + std::to_string(i);
      d.ip = ip;
      d.chip = "C0FFEE" + std::to_string(i);
      d.id = d.chip + "|" + ip;
      d.board = boards[i];
      d.fw = "2.0.3";
      devices_.push_back(d);
      controllers.push_back(
          test::controllerAt(ip, {{"name", d.device},
                                  {"chip", d.chip},
                                  {"board", d.board},
                                  {"fw", d.fw},
                                  {"faults", json::array({{{"kind", "fast_reboot"}}})}}));
    }
    json cloud = {
        {"ip", "127.0.0.2"}, {"port", 8080}, {"releases", releases}, {"faults", cloudFaults}};
    ASSERT_TRUE(
        sim_.start({{"controllers", controllers}, {"cloud", cloud}, {"udp", {{"enabled", false}}}}))
        << sim_.stderrText();
  }

  // One Update All job with the latest selection.
  std::vector<ControllerResult> updateAll(StageLogs& logs, std::size_t atATime) {
    // Pauses of the reboot wait advance a fake clock shared by the job's threads.
    const WaitTiming timing{[this] { return milliseconds(fakeNowMs_.load()); },
                            [this](milliseconds d) {
                              fakeNowMs_ += d.count();
                              std::this_thread::sleep_for(milliseconds(25));
                            }};
    const UpdateContext context{agent_, std::string(kCloud) + "/api/firmware/manifest",
                                BackupContext{agent_, sim_.dir() + "/backups"}, timing};
    DeviceUpdateRequest request;
    request.order = UpdateOrder::BackupThenResolve;
    request.backupAction = backup_action::kOtaUpdateAll;
    return updateControllers(context, request, devices_, logs, {}, atATime);
  }

  std::vector<ControllerResult> updateAll(std::size_t atATime = 1) {
    StageLogs logs(devices_.size());
    return updateAll(logs, atATime);
  }

  // Requests for each image path at the cloud side so far.
  std::map<std::string, int> downloads() const {
    std::map<std::string, int> out;
    for (const auto& line : sim_.record()) {
      const std::string path = line.value("path", "");
      if (line.value("server", "") == "cloud" && path.starts_with("/firmware/")) ++out[path];
    }
    return out;
  }

  // Every upload the controllers took, each checked by the simulator against its manifest.
  int acceptedUploads() const {
    int n = 0;
    for (const auto& line : sim_.record()) {
      n += line.value("path", "") == "/api/ota/upload" &&
           line.value("upload", json::object()).value("accepted", false);
    }
    return n;
  }

  static void expectAllDone(const std::vector<ControllerResult>& results) {
    for (const auto& r : results) {
      EXPECT_EQ(r.outcome, Outcome::Done) << r.label() << ": " << r.error.text;
      EXPECT_EQ(r.versionAfter, "2.1.0") << r.label();
    }
  }

  test::SimProcess sim_;
  Agent agent_;
  std::vector<Device> devices_;
  std::atomic<int64_t> fakeNowMs_{0};
};

const std::string kEthFs = "/firmware/stable-eth/2.1.0/fs.bin";
const std::string kEthApp = "/firmware/stable-eth/2.1.0/app.bin";
const std::string kWifiFs = "/firmware/stable-wifi/2.1.0/fs.bin";
const std::string kWifiApp = "/firmware/stable-wifi/2.1.0/app.bin";

TEST_F(FleetUpdate, EachImageOnceForAllControllersOfABoard) {
  startFleet({kEth, kEth, kEth}, standardReleases());
  StageLogs logs(devices_.size());
  expectAllDone(updateAll(logs, 1));
  EXPECT_EQ(downloads(), (std::map<std::string, int>{{kEthApp, 1}, {kEthFs, 1}}));
  EXPECT_EQ(acceptedUploads(), 6);
  // The first downloads; the others say they use its images and check them again.
  EXPECT_TRUE(logs.logs[0].saw("downloading firmware"));
  for (std::size_t i = 1; i < logs.logs.size(); ++i) {
    for (const char* text : {"using downloaded filesystem", "verifying filesystem",
                             "using downloaded firmware", "verifying firmware"}) {
      EXPECT_TRUE(logs.logs[i].saw(text)) << i << ": " << text;
    }
    EXPECT_FALSE(logs.logs[i].saw("downloading firmware")) << i;
  }

  // A new job (a retry) downloads anew: nothing outlives the job.
  expectAllDone(updateAll());
  EXPECT_EQ(downloads(), (std::map<std::string, int>{{kEthApp, 2}, {kEthFs, 2}}));
}

// The images answer slowly, so the controllers of a board need them while they are on their
// way; one job at a time and one with four at once.
TEST_F(FleetUpdate, EachDistinctImageOnceAlsoWithSeveralAtOnce) {
  startFleet(
      {kEth, kWifi, kEth, kWifi, kEth, kWifi}, standardReleases(),
      json::array({{{"kind", "slow"}, {"ms", 300}, {"paths", json::array({"/firmware/"})}}}));
  int jobs = 0;
  for (std::size_t atATime : {1, 4}) {
    SCOPED_TRACE(atATime);
    expectAllDone(updateAll(atATime));
    ++jobs;
    EXPECT_EQ(downloads(),
              (std::map<std::string, int>{
                  {kEthApp, jobs}, {kEthFs, jobs}, {kWifiApp, jobs}, {kWifiFs, jobs}}));
  }
  EXPECT_EQ(acceptedUploads(), 24);
}

TEST_F(FleetUpdate, AFailedDownloadIsTriedAgainForTheNextController) {
  startFleet({kEth, kEth, kEth}, standardReleases(),
             json::array({{{"kind", "http_error"},
                           {"status", 503},
                           {"paths", json::array({kEthFs})},
                           {"count", 1}}}));
  const auto results = updateAll();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].outcome, Outcome::Failed);
  EXPECT_EQ(results[0].step, Step::Send);
  EXPECT_TRUE(results[0].error.text.starts_with("filesystem download failed: http_503"))
      << results[0].error.text;
  expectAllDone({results[1], results[2]});
  EXPECT_EQ(downloads(), (std::map<std::string, int>{{kEthApp, 1}, {kEthFs, 2}}));
}

// Without a declared checksum nothing tells a kept image from another behind the same address.
TEST_F(FleetUpdate, ImagesWithoutAChecksumAreDownloadedForEveryController) {
  startFleet({kEth, kEth, kEth},
             standardReleases({{"manifest_patch", {{"sha256", nullptr}, {"fs_sha256", nullptr}}}}));
  expectAllDone(updateAll(2));
  EXPECT_EQ(downloads(), (std::map<std::string, int>{{kEthApp, 3}, {kEthFs, 3}}));
  EXPECT_EQ(acceptedUploads(), 6);
}

// An image kept by the job is checked again before it is sent, as a fresh download is.
TEST_F(FleetUpdate, KeptImagesAreCheckedBeforeEveryUpload) {
  startFleet({kEth}, standardReleases());
  DeviceClient client;
  ImageCache images;
  const CloudContext cloud{client, std::string(kCloud) + "/api/firmware/manifest", &images};
  auto manifest = fetchCloudManifestForDevice(cloud, "", devices_[0]);
  ASSERT_TRUE(manifest) << manifest.error();
  const std::string fsSha = asString(*manifest, "fs_sha256");
  const std::string wrong = "not the filesystem image";
  ASSERT_TRUE(images.get(asString(*manifest, "fs_download_url"), fsSha, [&] {
    return Result<ImageCache::Bytes>(std::make_shared<const std::string>(wrong));
  }));

  std::vector<std::string> stages;
  const auto update = hostManagedCloudUpdate(
      cloud, "", "", "", [&](const StageEvent& e) { stages.push_back(stageText(e)); }, devices_[0]);
  EXPECT_EQ(update.error(),
            "filesystem sha256 mismatch: expected " + fsSha + " got " + sha256Hex(wrong));
  EXPECT_EQ(stages,
            (std::vector<std::string>{"fetching cloud manifest", "using downloaded filesystem",
                                      "verifying filesystem"}));
  EXPECT_TRUE(downloads().empty());
  EXPECT_EQ(acceptedUploads(), 0);
}

}  // namespace
}  // namespace halvo
