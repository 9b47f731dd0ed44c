// The host-managed update's pure parts: stage fractions, upload names, the auth block and
// the version a reboot should come back with.
#include <gtest/gtest.h>

#include "firmware/host_update.h"

namespace halvo {
namespace {

TEST(StageProgress, Fractions) {
  struct Case {
    const char* stage;
    double want;
  };
  const Case cases[] = {
      {"fetching cloud manifest", 0.40},
      {"downloading firmware (50%)", 0.65},
      {"downloading firmware (12 MB)", 0.55},
      {"Downloading Firmware ( 100 %)", 0.85},
      {"downloading firmware (%)", 0.55},
      {"downloading firmware", 0.55},
      {"waiting for firmware download", 0.55},
      {"using downloaded firmware", 0.85},
      {"verifying firmware", 0.88},
      {"uploading firmware to device (40%)", 0.932},
      {"uploading firmware to device", 0.93},
      {"upload sent; waiting for device reboot", 0.98},
      {"downloading filesystem (40%)", 0.60},
      {"uploading filesystem to device (40%)", 0.60},
      {"something else", 0.60},
  };
  for (const auto& c : cases) EXPECT_NEAR(hostStageProgress(c.stage), c.want, 1e-9) << c.stage;
}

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

TEST(RebootExpectation, NeverThePlaceholder) {
  CloudUpdateResult declared{"3.0.0", "3.0.0", "stable-eth"};
  CloudUpdateResult undeclared{kCloudHostManagedVersion, "", "stable-eth"};
  EXPECT_EQ(rebootExpectedVersion(declared, OtaVersionSelection::chosen("2.9", false)), "3.0.0");
  EXPECT_EQ(rebootExpectedVersion(undeclared, OtaVersionSelection::chosen(" 2.9 ", true)), "2.9");
  EXPECT_EQ(rebootExpectedVersion(undeclared, OtaVersionSelection::latestDefault()), "");
}

}  // namespace
}  // namespace halvo
