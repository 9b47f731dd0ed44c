#include <gtest/gtest.h>

#include "common/digest.h"
#include "sim/sim_process.h"
#include "testkit/netns.h"

namespace halvo::test {
namespace {

constexpr const char* kCloud = "127.0.0.2";
constexpr int kPort = 8080;

json release(const char* version, const char* channel, json extra = json::object()) {
  json r = {{"version", version}, {"channel", channel}};
  r.update(extra);
  return r;
}

class Cloud : public testing::Test {
 protected:
  void start(json cloudExtra) {
    HALVO_REQUIRE_ISOLATED_NETWORK();
    json cloud = {
        {"ip", kCloud},
        {"port", kPort},
        {"support_api_key", "k3y"},
        {"releases",
         json::array({
             release("2.0.3", "stable-eth", {{"boards", {"halvo-main-eth"}}}),
             release("2.1.0", "stable-eth",
                     {{"boards", {"halvo-main-eth"}}, {"default", true}, {"app_bytes", 700001}}),
             release("2.1.0", "stable-wifi", {{"boards", {"halvo-mini-wifi"}}, {"default", true}}),
             release("2.2.0-beta1", "beta-eth",
                     {{"boards", {"halvo-main-eth"}},
                      {"special", true},
                      {"declare_length", false},
                      {"app_bytes", 3 << 20}}),
             release("1.0.0", "legacy",
                     {{"manifest_patch", {{"url", nullptr}, {"bin", "http://x/legacy.bin"}}}}),
         })}};
    cloud.update(cloudExtra);
    ASSERT_TRUE(sim.start({{"cloud", cloud}})) << sim.stderrText();
  }
  void SetUp() override { start(json::object()); }

  json manifest(const std::string& query) {
    auto r = cli.Get("/api/firmware/manifest?" + query);
    if (!r || r->status != 200) return nullptr;
    return parseOneObject(r->body).value_or(json());
  }

  SimProcess sim;
  httplib::Client cli = simClient(kCloud, kPort);
};

TEST_F(Cloud, ManifestNamesTheBoardsDefaultReleaseAndItsImages) {
  const json m = manifest("board=halvo-main-eth&chip_id=24A1&device_id=24A1%7C10.77.0.11");
  EXPECT_EQ(m["version"], "2.1.0");
  EXPECT_EQ(m["channel"], "stable-eth");
  EXPECT_EQ(m["special"], false);
  std::vector<std::string> listed;
  for (const auto& v : m["available_versions"])
    listed.push_back(v["channel"].get<std::string>() + "/" + v["version"].get<std::string>());
  EXPECT_EQ(listed, (std::vector<std::string>{"stable-eth/2.0.3", "stable-eth/2.1.0",
                                              "beta-eth/2.2.0-beta1", "legacy/1.0.0"}));

  const std::string prefix = "http://127.0.0.2:8080";
  ASSERT_EQ(m["url"].get<std::string>().rfind(prefix, 0), 0u);
  auto app = cli.Get(m["url"].get<std::string>().substr(prefix.size()));
  ASSERT_TRUE(app);
  EXPECT_EQ(app->get_header_value("Content-Length"), "700001");
  EXPECT_EQ(app->body.size(), 700001u);
  EXPECT_EQ(sha256Hex(app->body), m["sha256"]);
  auto fs = cli.Get(m["fs_download_url"].get<std::string>().substr(prefix.size()));
  ASSERT_TRUE(fs);
  EXPECT_EQ(sha256Hex(fs->body), m["fs_sha256"]);

  const json line = sim.waitForRecord([](const json& l) { return l.contains("manifest_request"); });
  EXPECT_EQ(line["manifest_request"]["device_id"], "24A1|10.77.0.11");
  EXPECT_EQ(line["manifest_request"]["chip_id"], "24A1");
  EXPECT_EQ(line["query"], "board=halvo-main-eth&chip_id=24A1&device_id=24A1%7C10.77.0.11");
}

TEST_F(Cloud, ManifestFollowsChannelAndVersionAndReportsWhatIsMissing) {
  EXPECT_EQ(manifest("board=halvo-mini-wifi")["channel"], "stable-wifi");
  const json beta = manifest("board=halvo-main-eth&channel=beta-eth&version=2.2.0-beta1");
  EXPECT_EQ(beta["version"], "2.2.0-beta1");
  EXPECT_EQ(beta["special"], true);
  EXPECT_EQ(manifest("channel=stable-eth&version=2.0.3")["version"], "2.0.3");
  EXPECT_EQ(manifest("channel=stable-eth")["version"], "2.1.0");
  EXPECT_EQ(manifest("channel=stable-eth&version=9.9.9")["error"],
            "version 9.9.9 is not published on channel stable-eth");
  EXPECT_EQ(manifest("channel=nightly")["error"], "unknown channel nightly");

  const json legacy = manifest("channel=legacy");
  EXPECT_FALSE(legacy.contains("url"));
  EXPECT_EQ(legacy["bin"], "http://x/legacy.bin");
}

TEST_F(Cloud, ImageWithoutDeclaredLengthIsSentChunked) {
  const json m = manifest("channel=beta-eth");
  const std::string path =
      m["url"].get<std::string>().substr(std::string("http://127.0.0.2:8080").size());
  auto r = cli.Get(path);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_header("Content-Length"));
  EXPECT_EQ(r->get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r->body.size(), 3u << 20);
  EXPECT_EQ(sha256Hex(r->body), m["sha256"]);
  EXPECT_EQ(cli.Get("/firmware/beta-eth/9.9.9/app.bin")->status, 404);
}

TEST_F(Cloud, SupportEndpointChecksTheKeyAndRecordsTheMessage) {
  const std::string message =
      R"({"email":"a@b.c","message":"Door <stuck> & loud","name":"Op","source":"halvo-controller-manager","ts":"2024-05-01T10:00:00+02:00"})";
  EXPECT_EQ(cli.Post("/wp-json/zvk/v1/support/messages", message, "application/json")->status, 401);
  EXPECT_EQ(cli.Post("/wp-json/zvk/v1/support/messages", {{"X-API-Key", "k3y"}}, "not json",
                     "application/json")
                ->status,
            400);
  auto r = cli.Post("/wp-json/zvk/v1/support/messages", {{"X-API-Key", "k3y"}}, message,
                    "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  const json line = sim.waitForRecord([](const json& l) { return l.contains("support_record"); });
  EXPECT_EQ(line["support_record"], parseOneObject(message).value());
  EXPECT_EQ(line["api_key"], "ok");
  EXPECT_EQ(line["headers"]["X-API-Key"], "<redacted>");
}

class UnhappyCloud : public Cloud {
 protected:
  void SetUp() override {
    start({{"support_status", 503}, {"manifest_error", "service paused (50% of maintenance)"}});
  }
};

TEST_F(UnhappyCloud, AnswersTheConfiguredStatusAndManifestError) {
  EXPECT_EQ(manifest("board=halvo-main-eth"),
            json({{"error", "service paused (50% of maintenance)"}}));
  auto r = cli.Post("/wp-json/zvk/v1/support/messages", {{"X-API-Key", "k3y"}}, "{}",
                    "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_TRUE(
      sim.waitForRecord([](const json& l) { return l.contains("support_record"); }).is_object());
}

class RedirectingCloud : public Cloud {
 protected:
  void SetUp() override { start({{"support_redirect", "http://127.0.0.3:9/inbox"}}); }
};

TEST_F(RedirectingCloud, SupportEndpointSendsElsewhereAndTakesNothing) {
  auto r = cli.Post("/wp-json/zvk/v1/support/messages", {{"X-API-Key", "k3y"}}, "{}",
                    "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(r->get_header_value("Location"), "http://127.0.0.3:9/inbox");
  const json line = sim.waitForRecord([](const json& l) { return l.contains("redirected_to"); });
  EXPECT_EQ(line["redirected_to"], "http://127.0.0.3:9/inbox");
  EXPECT_FALSE(line.contains("support_record"));
}

}  // namespace
}  // namespace halvo::test
