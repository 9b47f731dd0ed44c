// Version choice, manifest address, stage fractions and the reboot wait, against small
// loopback servers in the test's own network namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "firmware/host_update.h"
#include "firmware/manifest.h"
#include "firmware/reboot_wait.h"
#include "support/netns.h"
#include "support/test_server.h"

namespace halvo {
namespace {

using std::chrono::milliseconds;

Device door() {
  Device d;
  d.id = "A1B2|127.0.0.1";
  d.device = "Door";
  d.ip = "127.0.0.1";
  d.chip = "A1B2";
  d.board = "halvo-main-eth";
  d.fw = "2.0.3";
  return d;
}

std::vector<std::string> labels(const std::vector<CloudVersionChoice>& choices) {
  std::vector<std::string> out;
  for (const auto& c : choices) out.push_back(c.label);
  return out;
}

TEST(VersionChoices, ListRules) {
  struct Case {
    const char* name;
    json manifest;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"same version in two spellings is one choice, first spelling kept",
       {{"available_versions", json::array({{{"version", "Rel-2.0"}}, {{"version", "rel-2.0"}}})}},
       {"Rel-2.0"}},
      {"special and standard variants are two choices, special first",
       {{"available_versions",
         json::array({{{"version", "2.0.0"}}, {{"version", "2.0.0"}, {"special", true}}})}},
       {"2.0.0 [special]", "2.0.0"}},
      {"latest needs the top-level variant too",
       {{"version", "2.1.0"},
        {"special", false},
        {"available_versions", json::array({{{"version", "2.1.0"}, {"special", true}},
                                            {{"version", "2.1.0"}, {"special", false}}})}},
       {"2.1.0 [latest]", "2.1.0 [special]"}},
      {"versions compare as text, greater first",
       {{"available_versions", json::array({{{"version", "1.10.0"}}, {{"version", "1.9.0"}}})}},
       {"1.9.0", "1.10.0"}},
      {"a later spelling can mark the stored choice latest",
       {{"version", "v3"},
        {"available_versions",
         json::array({{{"version", "V3"}}, {{"version", "v3"}}, {{"version", "v4"}}})}},
       {"V3 [latest]", "v4"}},
      {"latest and special words, loose types, blanks skipped",
       {{"version", 2.3},
        {"special", "yes"},
        {"available_versions", json::array({{{"version", 2.3}, {"special", 1}},
                                            {{"version", "  "}},
                                            {{"special", true}},
                                            "2.9"})}},
       {"2.3 [latest, special]"}},
      {"only strings", {{"available_versions", json::array({"2.0.0", "2.1.0"})}}, {}},
      {"not a list", {{"available_versions", {{"version", "2.0.0"}}}}, {}},
      {"missing", json::object(), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(labels(parseAvailableVersionChoices(c.manifest)), c.want) << c.name;
  }
}

TEST(VersionChoices, OrderDoesNotDependOnTheList) {
  json entries = json::array();
  for (const char* v : {"1.9.0", "1.10.0", "2.0.0", "2.0.0-rc1", "B", "a"}) {
    entries.push_back({{"version", v}});
    entries.push_back({{"version", v}, {"special", true}});
  }
  const json manifest = {{"version", "1.9.0"}, {"available_versions", entries}};
  const auto expected = parseAvailableVersionChoices(manifest);
  ASSERT_EQ(expected.front().label, "1.9.0 [latest]");
  std::mt19937 shuffle(7);
  for (int round = 0; round < 20; ++round) {
    json shuffled = manifest;
    std::shuffle(shuffled["available_versions"].begin(), shuffled["available_versions"].end(),
                 shuffle);
    EXPECT_EQ(parseAvailableVersionChoices(shuffled), expected);
  }
  // A choice from the list is never "latest", also when the list marked it so.
  EXPECT_EQ(selectionForChoice(expected.front()), OtaVersionSelection::chosen("1.9.0", false));
}

TEST(VersionChoices, ChannelMatchesBoard) {
  struct Case {
    const char* channel;
    const char* board;
    bool want;
  };
  const Case cases[] = {
      {"stable-wifi", "halvo-mini-WiFi", true},
      {"stable-eth", "halvo-mini-wifi", false},
      {"stable-eth", " Main-ETH ", true},
      {"stable-wifi", "main-eth", false},
      {"stable", "main-eth", false},
      {"stable-eth", "custom", true},
      {"", "main-wifi", true},
      {"stable-eth", "  ", true},
      {"wifi-eth", "main-eth", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(channelMatchesBoardClient(c.channel, c.board), c.want)
        << c.channel << " / " << c.board;
  }
}

TEST(ManifestAddress, KeepsParametersAndSortsKeys) {
  Device d = door();
  d.chip = " A1B2 ";
  struct Case {
    const char* configured;
    const char* channel;
    const char* version;
    std::string board;
    std::string want;
  };
  const Case cases[] = {
      {" https://cloud.example/api/manifest?z=1&board=old&token=a+b%2Fc ", "", "", "halvo-main-eth",
       "https://cloud.example/api/manifest?board=halvo-main-eth&chip_id=A1B2&device_id=A1B2%"
       "7C127.0.0.1&token=a+b%2Fc&z=1"},
      {"https://cloud.example/m?board=old", " beta-eth ", " 2.1.0 ", "  ",
       "https://cloud.example/m?board=old&channel=beta-eth&chip_id=A1B2&device_id=A1B2%7C127.0.0."
       "1&version=2.1.0"},
      {"http://10.0.0.2:8080/m#top", "", "", "",
       "http://10.0.0.2:8080/m?chip_id=A1B2&device_id=A1B2%7C127.0.0.1#top"},
  };
  for (const auto& c : cases) {
    d.board = c.board;
    auto address = buildManifestURLForDevice(c.configured, c.channel, d, c.version);
    ASSERT_TRUE(address) << address.error();
    EXPECT_EQ(*address, c.want);
  }
  EXPECT_EQ(buildManifestURLForDevice(" \t", "", d).error(), "cloud manifest URL is empty");
  const auto bad = buildManifestURLForDevice("cloud.example/manifest", "", d);
  EXPECT_EQ(bad.error().rfind("invalid cloud manifest URL: ", 0), 0u) << bad.error();
}

// A manifest endpoint on loopback that answers what the test sets and keeps the queries.
class ManifestServer {
 public:
  ManifestServer() {
    server_.server().Get("/m", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      queries_.push_back(req.params);
      res.set_content(answer_.dump(), "application/json");
    });
  }
  bool start() { return server_.start(); }
  void answer(json manifest) {
    std::lock_guard lock(mu_);
    answer_ = std::move(manifest);
  }
  size_t requests() {
    std::lock_guard lock(mu_);
    return queries_.size();
  }
  std::string url() const { return server_.url("/m"); }

 private:
  test::TestServer server_;
  std::mutex mu_;
  json answer_ = json::object();
  std::vector<httplib::Params> queries_;
};

TEST(ResolveChannel, BoardThenAllCandidatesThenError) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  ManifestServer server;
  ASSERT_TRUE(server.start());
  DeviceClient client;
  const CloudContext cloud{client, server.url()};
  const Device d = door();  // board halvo-main-eth

  EXPECT_EQ(*resolveChannelForDeviceVersion(cloud, OtaVersionSelection::latestDefault(), d), "");
  EXPECT_EQ(*resolveChannelForDeviceVersion(cloud, OtaVersionSelection::chosen(" ", false), d), "");
  EXPECT_EQ(server.requests(), 0u);

  struct Case {
    const char* name;
    json versions;
    OtaVersionSelection selection;
    std::string want;  // channel, or the error
  };
  const auto v = [](const char* version, const char* channel, bool special = false) {
    return json{{"version", version}, {"channel", channel}, {"special", special}};
  };
  const Case cases[] = {
      {"board channel wins", json::array({v("2.1.0", "stable-wifi"), v("2.1.0", "stable-eth")}),
       OtaVersionSelection::chosen(" 2.1.0 ", false), "stable-eth"},
      {"no board channel: any candidate", json::array({v("2.1.0", "stable-wifi")}),
       OtaVersionSelection::chosen("2.1.0", false), "stable-wifi"},
      {"smallest in byte order",
       json::array({v("2.1.0", "stable-eth"), v("2.1.0", "beta-eth"), v("2.1.0", "alpha-wifi")}),
       OtaVersionSelection::chosen("2.1.0", false), "beta-eth"},
      {"variant must match", json::array({v("2.1.0", "stable-eth")}),
       OtaVersionSelection::chosen("2.1.0", true),
       "selected version 2.1.0 [special] is not available for Door"},
      {"version compared exactly", json::array({v("2.1.0", "stable-eth"), v("2.1.0", " ")}),
       OtaVersionSelection::chosen("2.1.0-eth", false),
       "selected version 2.1.0-eth is not available for Door"},
      {"empty list", json::array(), OtaVersionSelection::chosen("2.1.0", false),
       "no available versions returned for Door"},
  };
  for (const auto& c : cases) {
    server.answer({{"version", "2.1.0"}, {"available_versions", c.versions}});
    auto channel = resolveChannelForDeviceVersion(cloud, c.selection, d);
    EXPECT_EQ(channel ? *channel : channel.error(), c.want) << c.name;
  }
  server.answer({{"error", "board unknown"}});
  EXPECT_EQ(
      resolveChannelForDeviceVersion(cloud, OtaVersionSelection::chosen("2.1.0", false), d).error(),
      "manifest fetch failed: board unknown");
}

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
  for (const auto& c : cases) {
    EXPECT_NEAR(hostStageProgress(c.event), c.want, 1e-9) << stageText(c.event);
  }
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

TEST(VersionCheck, EqualApartFromALeadingVAndABuildSuffix) {
  struct Case {
    const char* running;
    const char* version;
    bool want;
  };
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
    EXPECT_EQ(sameFirmwareVersion(c.version, c.running), c.want) << c.version << " / " << c.running;
  }
}

// A controller state endpoint on 127.0.0.1:80 that plays a script, one step per poll:
// a version, "FAIL" (an error status) or "GARBAGE" (not JSON). The last step repeats.
class ScriptedController {
 public:
  explicit ScriptedController(std::vector<std::string> steps) : steps_(std::move(steps)) {
    server_.server().Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      const std::string step = steps_[std::min(next_++, steps_.size() - 1)];
      if (step == "FAIL") {
        res.status = 503;
        res.set_content("restarting", "text/plain");
      } else if (step == "GARBAGE") {
        res.set_content("<html>", "text/html");
      } else {
        res.set_content(json{{"fw", step}, {"device", "Door"}}.dump(), "application/json");
      }
    });
  }
  bool start() { return server_.start("127.0.0.1", 80); }

 private:
  test::TestServer server_;
  std::mutex mu_;
  std::vector<std::string> steps_;
  size_t next_ = 0;
};

// Two minutes pass in the pauses, none on the wall.
struct FakeTime {
  milliseconds t{5'000'000};
  std::vector<long> pauses;
  WaitTiming timing() {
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
  bool operator==(const Report&) const = default;
};
void PrintTo(const Report& r, std::ostream* os) {
  *os << r.text << " @" << r.fraction;
}

struct WaitRun {
  RebootWaitOutcome outcome;
  std::vector<Report> reports;
  std::vector<long> pauses;
};

WaitRun runWait(std::vector<std::string> steps, const std::string& previous,
                const std::string& expected) {
  ScriptedController controller(std::move(steps));
  EXPECT_TRUE(controller.start());
  DeviceClient client;
  FakeTime time;
  WaitRun run;
  run.outcome = waitForRebootAndVersion(
      client, previous, expected,
      [&](const WaitEvent& e) {
        run.reports.push_back({waitText(e), waitProgress(e)});
      },
      door(), time.timing());
  run.pauses = time.pauses;
  return run;
}

TEST(RebootWait, ComesBackWithTheExpectedVersion) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  const auto run =
      runWait({"1.9.0", "1.9.0", "FAIL", "GARBAGE", "FAIL", "v2.1.0+eth"}, "1.9.0", " 2.1.0 ");
  ASSERT_TRUE(run.outcome.ok()) << run.outcome.status.error();
  EXPECT_EQ(run.outcome.lastSeen, "v2.1.0+eth");
  EXPECT_EQ(run.reports,
            (std::vector<Report>{{"Waiting for Door to reboot...", 0.99},
                                 {"Waiting for Door to reboot...", 0.99},
                                 {"Device rebooting (offline)...", 0.99},
                                 {"Device back online with firmware v2.1.0+eth", 1.0}}));
  EXPECT_EQ(run.pauses, (std::vector<long>{1200, 1200, 1500, 1500, 1500}));
}

TEST(RebootWait, NamesTheVersionItStillWaitsFor) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  const auto run = runWait({"FAIL", "1.9.0", "2.1.0"}, "1.9.0", "2.1.0");
  ASSERT_TRUE(run.outcome.ok()) << run.outcome.status.error();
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
  EXPECT_EQ(run.reports,
            (std::vector<Report>{{"Waiting for Door to reboot...", 0.99},
                                 {"Device rebooting (offline)...", 0.99},
                                 {"Device online (1.9.0), waiting for version change...", 0.995},
                                 {"Device back online with firmware 2.0.0", 1.0}}));
}

TEST(RebootWait, Outcomes) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  const std::string timeout = "timeout waiting for reboot/version confirmation";
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    const char* previous;
    const char* expected;
    std::string want;  // "ok <version>" or the error text
    const char* lastSeen;
  };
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
    const auto run = runWait(c.steps, c.previous, c.expected);
    const std::string got =
        run.outcome.ok() ? "ok " + run.outcome.lastSeen : run.outcome.status.error();
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(run.outcome.lastSeen, c.lastSeen) << c.name;
  }
}

TEST(RebootWait, FastRestartIsConfirmedWithoutOfflineReport) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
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
  server.server().Get("/api/state", [&](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.get_param_value("minimal"), "1");
    EXPECT_FALSE(req.has_header("X-Admin-Token"));
    res.set_content(answer, "application/json");
  });
  ASSERT_TRUE(server.start("127.0.0.1", 80));
  DeviceClient client;
  answer = R"({"fw":" 2.1.0 "})";
  EXPECT_EQ(*fetchCurrentFirmwareVersion(client, "127.0.0.1"), "2.1.0");
  answer = R"({"fw":2})";
  EXPECT_EQ(*fetchCurrentFirmwareVersion(client, "127.0.0.1"), "2");
  answer = R"({"device":"Door"})";
  EXPECT_EQ(*fetchCurrentFirmwareVersion(client, "127.0.0.1"), "");
  answer = R"(["2.1.0"])";
  EXPECT_EQ(fetchCurrentFirmwareVersion(client, "127.0.0.1").error(), "invalid_json");
}

}  // namespace
}  // namespace halvo
