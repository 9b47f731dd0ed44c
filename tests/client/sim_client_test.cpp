// The device and cloud requests against the real simulator: a second, independent reading of
// everything the client puts on the wire.
#include <gtest/gtest.h>

#include "client/device_client.h"
#include "common/digest.h"
#include "sim/sim_process.h"
#include "testkit/netns.h"
#include "testkit/wait.h"

namespace halvo {
namespace {

const std::string kDoor = "127.0.0.11:8081";    // admin code 1234, OTA system
const std::string kCandle = "127.0.0.12:8082";  // no OTA system
const std::string kLock = "127.0.0.13:8083";    // resets uploads
const std::string kCloud = "http://127.0.0.2:8080";

class ClientOnSimulator : public testing::Test {
 protected:
  void SetUp() override {
    HALVO_REQUIRE_ISOLATED_NETWORK();
    const json fleet = {
        {"controllers",
         json::array({
             test::controllerAt(
                 "127.0.0.11",
                 {{"port", 8081}, {"fw", "2.0.3"}, {"admin_code", "1234"}, {"reboot_ms", 300}}),
             test::controllerAt("127.0.0.12", {{"port", 8082}, {"ota_system", false}}),
             test::controllerAt(
                 "127.0.0.13",
                 {{"port", 8083},
                  {"faults", json::array({{{"kind", "reset_upload"}, {"after_bytes", 65536}}})}}),
         })},
        {"cloud",
         {{"ip", "127.0.0.2"},
          {"port", 8080},
          {"releases", json::array({{{"version", "2.1.0"},
                                     {"channel", "stable-eth"},
                                     {"default", true},
                                     {"app_bytes", 3000001}},
                                    {{"version", "2.2.0"},
                                     {"channel", "beta-eth"},
                                     {"declare_length", false},
                                     {"app_bytes", 2000000}}})}}},
        {"udp", {{"enabled", false}}}};
    ASSERT_TRUE(sim_.start(fleet)) << sim_.stderrText();
  }

  json uploadRecord() {
    return sim_.waitForRecord([](const json& l) { return l.contains("upload"); })["upload"];
  }

  // The image the manifest at query names, downloaded with its progress reports; the
  // image's digest must match the manifest's.
  std::string downloadFromManifest(const std::string& query,
                                   std::vector<std::pair<int64_t, int64_t>>& reports) {
    auto manifest = client_.fetchRemoteJSON(kCloud + "/api/firmware/manifest?" + query);
    EXPECT_TRUE(manifest.ok()) << manifest.error();
    if (!manifest.ok()) return {};
    auto image = client_.fetchRemoteBytesProgress(
        (*manifest)["url"].get<std::string>(),
        [&](int64_t done, int64_t total) { reports.emplace_back(done, total); });
    EXPECT_TRUE(image.ok()) << image.error();
    if (!image.ok()) return {};
    EXPECT_EQ(sha256Hex(*image), (*manifest)["sha256"]);
    return std::move(image).value();
  }

  test::SimProcess sim_;
  DeviceClient client_;
};

TEST_F(ClientOnSimulator, ReadsWritesAndRefusals) {
  auto config = client_.fetchDeviceJSONText(kDoor, "/api/config", "1234");
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_TRUE(isOneValue(*config));
  auto events =
      client_.fetchDevice(kDoor, "/api/events/persistent/export", "1234", kDeviceTextReadLimit);
  ASSERT_TRUE(events.ok()) << events.error();
  EXPECT_FALSE(events->empty());

  auto refused = client_.postJSONAnswerMap(kDoor, "/api/device/reboot", "9999", json::object());
  EXPECT_TRUE(refused.error().starts_with("http_403:")) << refused.error();
  EXPECT_EQ(refused.failure().kind, ErrorKind::ControllerRefused);

  // The simulator reads the allow flags from the headers only.
  auto pushed = client_.postRawJSON(
      kDoor, "/api/config?allow_empty=1&allow_destructive=1&allow_empty_sections=all", "1234",
      "{}");
  ASSERT_TRUE(pushed.ok()) << pushed.error();
  EXPECT_EQ((*pushed)["ok"], true);

  auto noOta = client_.postJSONAnswerMap(kCandle, "/api/ota/apply", "", json::object());
  EXPECT_EQ(noOta.failure().kind, ErrorKind::NoUpdateSystem) << noOta.error();
}

TEST_F(ClientOnSimulator, DownloadCheckAndUploadAnUpdate) {
  std::vector<std::pair<int64_t, int64_t>> reports;
  const std::string image = downloadFromManifest("board=halvo-main-eth", reports);
  ASSERT_EQ(image.size(), 3000001u);
  EXPECT_EQ(reports.front(), std::make_pair(int64_t{0}, int64_t{3000001}));
  EXPECT_EQ(reports.back(), std::make_pair(int64_t{3000001}, int64_t{3000001}));

  const std::string uploadManifest =
      dumpCompact({{"image_type", "app"}, {"sha256", sha256Hex(image)}, {"version", "2.1.0"}});
  ASSERT_TRUE(client_
                  .uploadFirmwareTargetProgress(kDoor, "1234", "app \"2.1.0\".bin", uploadManifest,
                                                image, " App ", true, nullptr)
                  .ok());
  const json up = uploadRecord();
  EXPECT_EQ(up["accepted"], true);
  EXPECT_EQ(up["target"], "app");
  EXPECT_EQ(up["reboot"], true);
  EXPECT_EQ(up["file_name"], "app \"2.1.0\".bin");
  EXPECT_EQ(up["manifest_text"], uploadManifest);
  EXPECT_EQ(up["firmware_sha256"], sha256Hex(image));

  // The controller restarts into the uploaded version.
  EXPECT_TRUE(test::waitFor([&] {
    auto state = client_.fetchDeviceJSONText(kDoor, "/api/state?minimal=1", "");
    return state.ok() && parseOneObject(*state).value_or(json())["fw"] == "2.1.0";
  }));
}

TEST_F(ClientOnSimulator, ChunkedImageDownloads) {
  std::vector<std::pair<int64_t, int64_t>> reports;
  ASSERT_EQ(downloadFromManifest("channel=beta-eth", reports).size(), 2000000u);
  EXPECT_EQ(reports.front(), std::make_pair(int64_t{0}, int64_t{-1}));
  EXPECT_EQ(reports.back(), std::make_pair(int64_t{2000000}, int64_t{-1}));
}

TEST_F(ClientOnSimulator, ResetDuringUploadLooksLikeARestart) {
  const auto status = client_.uploadFirmwareTargetProgress(
      kLock, "", "app.bin", "", std::string(4 << 20, 'x'), "app", true, nullptr);
  EXPECT_EQ(status.failure().kind, ErrorKind::ResetDuringRestart) << status.error();
}

TEST_F(ClientOnSimulator, ManifestErrorsComeBackAsTheirText) {
  EXPECT_EQ(client_.fetchRemoteJSON(kCloud + "/api/firmware/manifest?channel=nightly").error(),
            "unknown channel nightly");
}

}  // namespace
}  // namespace halvo
