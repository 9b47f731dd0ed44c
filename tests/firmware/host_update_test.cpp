// The host-managed update's pure parts: stage fractions, upload names, the auth block and
// the version a reboot should come back with.
#include <gtest/gtest.h>

#include "firmware/host_update.h"

namespace halvo {
namespace {

// With a known total, the app download's points lie on 0.45 + 0.40 * done / total: 50 of 100 gives
// 0.65. The upload's 40 of 100 gives 0.90 + 0.08 * 0.4 = 0.932. More bytes than the total count as
// complete, and a total of 0 gives the same 0.55 as no byte counts. The filesystem image stays at
// 0.60 in the stages listed.
TEST(StageProgress, Fractions) {
  constexpr int64_t kMiB = 1'048'576;
  const auto app = [](Stage stage, std::optional<Transfer> bytes = {}) {
    return StageEvent{stage, Image::App, bytes};
  };
  const auto fs = [](Stage stage, std::optional<Transfer> bytes = {}) {
    return StageEvent{stage, Image::Filesystem, bytes};
  };
  struct Case {
    StageEvent event;
    double want;
  };
  const Case cases[] = {
      {{Stage::FetchingManifest}, 0.40},
      {app(Stage::Downloading, Transfer{50, 100}), 0.65},
      {app(Stage::Downloading, Transfer{12 * kMiB, 0}), 0.55},
      {app(Stage::Downloading, Transfer{100, 100}), 0.85},
      {app(Stage::Downloading, Transfer{150, 100}), 0.85},
      {app(Stage::Downloading), 0.55},
      {app(Stage::WaitingForDownload), 0.55},
      {app(Stage::UsingDownloaded), 0.85},
      {app(Stage::Verifying), 0.88},
      {app(Stage::Uploading, Transfer{40, 100}), 0.932},
      {app(Stage::Uploading), 0.93},
      {{Stage::UploadSent}, 0.98},
      {fs(Stage::Downloading, Transfer{40, 100}), 0.60},
      {fs(Stage::Uploading, Transfer{40, 100}), 0.60},
      {fs(Stage::Verifying), 0.60},
  };
  // The fractions are computed in floating point, hence a tolerance instead of equality.
  for (const auto& c : cases) {
    EXPECT_NEAR(hostStageProgress(c.event), c.want, 1e-9) << stageText(c.event);
  }
}

// A query stays in the name and a trailing slash is ignored. Addresses that leave no usable name,
// such as "/" or ".", give the fallback passed as second argument.
TEST(UploadNames, LastPathElement) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://cdn.example/fw/2.1.0/app.bin", "app.bin"},
      {"https://cdn.example/get?id=7", "get?id=7"},
      {"https://cdn.example/fw/", "fw"},
      {"/", "firmware.bin"},
      {"", "firmware.bin"},
      {".", "firmware.bin"},
  };
  for (const auto& [address, want] : cases) {
    EXPECT_EQ(uploadFileName(address, "firmware.bin"), want) << address;
  }
}

// Unknown keys are dropped and strings trimmed, and a blank one counts as absent. If nothing
// remains, or the input is not an object, there is no auth block. The key hash is also lowercased,
// while "maybe" passes through unchanged.
TEST(AuthBlock, NormalizedFromManifest) {
  EXPECT_FALSE(normalizeAuthMap(json{{"token", "x"}, {"device_id", " "}}));
  EXPECT_FALSE(normalizeAuthMap(json::array({1})));
  EXPECT_FALSE(normalizeAuthMap(json("text")));
  EXPECT_EQ(
      *normalizeAuthMap(json{{"require_commissioned", "maybe"},
                             {"chip_id", " C1 "},
                             {"se_pubkey_sha256", "ABCD"},
                             {"other", 1}}),
      (json{{"require_commissioned", "maybe"}, {"chip_id", "C1"}, {"se_pubkey_sha256", "abcd"}}));
  EXPECT_EQ(buildUploadManifest(json{{"require_commissioned", true}}, "app", "ab", "<1&2>"),
            R"({"auth":{"require_commissioned":true},"image_type":"app","sha256":"ab",)"
            R"("version":"\u003c1\u00262\u003e"})");
}

// A version declared by the update wins over the chosen one, 3.0.0 over 2.9. Without one, the
// chosen version is used, trimmed; for the latest default the result is empty.
TEST(RebootExpectation, NeverThePlaceholder) {
  CloudUpdateResult declared{"3.0.0", "3.0.0", "stable-eth"};
  CloudUpdateResult undeclared{kCloudHostManagedVersion, "", "stable-eth"};
  EXPECT_EQ(rebootExpectedVersion(declared, OtaVersionSelection::chosen("2.9", false)), "3.0.0");
  EXPECT_EQ(rebootExpectedVersion(undeclared, OtaVersionSelection::chosen(" 2.9 ", true)), "2.9");
  EXPECT_EQ(rebootExpectedVersion(undeclared, OtaVersionSelection::latestDefault()), "");
}

}  // namespace
}  // namespace halvo
