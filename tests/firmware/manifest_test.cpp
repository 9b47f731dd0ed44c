// Version choice, the manifest address and the channel lookup, against a small loopback
// manifest server in the test's own network namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "firmware/manifest.h"
#include "firmware/update_check.h"
#include "testkit/devices.h"
#include "testkit/netns.h"
#include "testkit/test_server.h"

namespace halvo {
namespace {

// Checks how manifest JSON turns into version choices, how a channel is matched to a board, how
// the manifest address is built and how release numbers compare, mostly by running tables of cases
// through one call each. Only the channel lookup needs the network: the test hands JSON to
// ManifestServer, the lookup fetches it over loopback, and the request count shows whether it
// fetched at all. The shared device is constant, so a test that needs another chip or board
// changes its own copy.
const Device kDoor = test::makeDevice({.name = "Door", .ip = "127.0.0.1", .chip = "A1B2"});

// Reduces the choices to their labels in order, so one vector comparison checks count, order and
// the latest/special marks together and prints readably when it fails.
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
  // The json::array calls matter: a bare list of {"key", value} pairs becomes an object, which is
  // how the "not a list" case is made. Text order puts 1.9.0 before 1.10.0 because '9' is greater
  // than '1' at the third character. The latest choice goes ahead of greater versions: "v3"
  // matches the top level and marks the stored "V3", which then precedes v4. In the loose-types
  // case the number 2.3 becomes text, "yes" and 1 both count as special, and the blank,
  // versionless and bare-string entries are dropped.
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

// The expected order is the function's own result for the first list, so this proves only that
// input order has no influence; ListRules pins down what the order is.
TEST(VersionChoices, OrderDoesNotDependOnTheList) {
  json entries = json::array();
  // The versions are picked to be hard to order: digits against text order, one version that is
  // the start of another, and mixed letter case. Each goes in as a standard and a special entry,
  // twelve in all.
  for (const char* v : {"1.9.0", "1.10.0", "2.0.0", "2.0.0-rc1", "B", "a"}) {
    entries.push_back({{"version", v}});
    entries.push_back({{"version", v}, {"special", true}});
  }
  const json manifest = {{"version", "1.9.0"}, {"available_versions", entries}};
  const auto expected = parseAvailableVersionChoices(manifest);
  ASSERT_EQ(expected.front().label, "1.9.0 [latest]");
  // The fixed seed makes a failing round repeatable. The engine carries on from round to round, so
  // each round draws a new order from it.
  std::mt19937 shuffle(7);
  for (int round = 0; round < 20; ++round) {
    json shuffled = manifest;
    std::shuffle(shuffled["available_versions"].begin(), shuffled["available_versions"].end(),
                 shuffle);
    // Compares whole choices, not just labels, so a field that followed the list order would show
    // up too.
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
  // The board decides which kind is needed, and letter case and outer blanks do not count. A
  // main-eth board refuses "stable-wifi" and also plain "stable", which names no kind, but takes
  // "wifi-eth" because eth is in it. A blank channel, a blank board or a board that names neither
  // kind, such as "custom", matches.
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
  Device d = kDoor;
  // The padding must be gone both from chip_id and from device_id, which joins chip and IP with
  // "|", written %7C in the address.
  d.chip = " A1B2 ";
  struct Case {
    const char* configured;
    const char* channel;
    const char* version;
    std::string board;
    std::string want;
  };
  // In the first case the device's board replaces board=old, while the token stays a+b%2Fc,
  // neither decoded nor encoded again. In the second the device's board is blank, so the
  // configured board=old survives, and channel and version are trimmed. In the third the empty
  // channel and version add no parameter, and port and fragment are kept.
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
  // rfind with position 0 is a starts-with test; the detail after the prefix is left open.
  EXPECT_EQ(bad.error().rfind("invalid cloud manifest URL: ", 0), 0u) << bad.error();
}

// A manifest endpoint on loopback that answers what the test sets and keeps the queries.
class ManifestServer {
 public:
  ManifestServer() {
    // The handler may run while the test is inside answer() or requests(), so all three take mu_
    // before touching the stored answer or queries.
    server_.server().Get("/m", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      queries_.push_back(req.params);
      res.set_content(answer_.dump(), "application/json");
    });
  }
  bool start() { return server_.start(); }
  // Replaces the answer for every later request until the next call; before the first call the
  // endpoint returns an empty object.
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
  const Device d = kDoor;  // board halvo-main-eth

  EXPECT_EQ(*resolveChannelForDeviceVersion(cloud, OtaVersionSelection::latestDefault(), d), "");
  EXPECT_EQ(*resolveChannelForDeviceVersion(cloud, OtaVersionSelection::chosen(" ", false), d), "");
  // Latest and a blank version both resolve to the empty channel without asking the server, so no
  // request may have arrived yet.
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
  // The board is halvo-main-eth. With stable-eth, beta-eth and alpha-wifi on offer, the board rule
  // first removes alpha-wifi, although it sorts lowest, and then beta-eth wins as the smaller of
  // the other two. Only when no candidate fits the board does stable-wifi get through.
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
  // The server still replies with a success status here; the "error" key in the body alone makes
  // the fetch fail.
  server.answer({{"error", "board unknown"}});
  EXPECT_EQ(
      resolveChannelForDeviceVersion(cloud, OtaVersionSelection::chosen("2.1.0", false), d).error(),
      "manifest fetch failed: board unknown");
}

TEST(UpdateOffers, NewerOnlyByReleaseNumbers) {
  // Parts compare as numbers, so 2.10.0 beats 2.9.9, unlike the text order of the choice list. A
  // missing part counts as zero: 2.1 equals 2.1.0, but 2.1.1 is newer than 2.1. A leading v and a
  // build suffix on the running version are ignored. A pre-release offer such as 2.2.0-beta1, or a
  // side that is not a plain release number, gives false.
  const struct {
    const char* offered;
    const char* running;
    bool newer;
  } cases[] = {
      {"2.1.0", "2.0.3", true},         {"2.10.0", "2.9.9", true}, {"2.1.0", "v2.0.9+b7", true},
      {"2.1.1", "2.1", true},           {"2.1.0", "2.1.0", false}, {"2.1", "2.1.0", false},
      {"2.1.0", "v2.1.0+b7", false},    {"2.0.3", "2.1.0", false}, {"2.1.0", "2.1.0-eth", false},
      {"2.2.0-beta1", "2.1.0", false},  {"", "2.1.0", false},      {"2.1.0", "", false},
      {"2.1", "2.0.5", true},           {"2.0.0", "2.0", false},   {"2..1", "2.0", false},
      {"3.0.0", "local-upload", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(newerFirmware(c.offered, c.running), c.newer) << c.offered << " over " << c.running;
}

}  // namespace
}  // namespace halvo
