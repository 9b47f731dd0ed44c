#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/sim_process.h"
#include "testkit/netns.h"
#include "testkit/wait.h"

namespace halvo::test {
namespace {

constexpr const char* kIp = "127.0.0.11";

json objectOf(const httplib::Result& r) {
  if (!r) return nullptr;
  return parseOneValue(r->body).value_or(json());
}

// One controller with an admin code, on port 80 of 127.0.0.11, plus a cloud side that serves
// its board's default release.
class Controller : public testing::Test {
 protected:
  void startWith(json extra) {
    HALVO_REQUIRE_ISOLATED_NETWORK();
    json ctl = controllerAt(kIp, {{"name", "Vault Door"},
                                  {"room", "Vault"},
                                  {"chip", "24A16013C0A1"},
                                  {"fw", "1.9.0"},
                                  {"admin_code", "1234"},
                                  {"reboot_ms", 1500}});
    ctl.update(extra);
    json fleet = {
        {"controllers", json::array({ctl})},
        {"cloud",
         {{"ip", "127.0.0.2"},
          {"releases", json::array({{{"version", "2.1.0"}, {"channel", "stable-eth"}}})}}},
        {"udp", {{"enabled", false}}}};
    ASSERT_TRUE(sim.start(fleet)) << sim.stderrText();
  }
  void SetUp() override { startWith(json::object()); }

  httplib::Result get(const std::string& path, const std::string& token = "") {
    httplib::Headers h;
    if (!token.empty()) h.emplace("X-Admin-Token", token);
    return cli.Get(path, h);
  }
  httplib::Result post(const std::string& path, const std::string& body,
                       httplib::Headers h = {{"X-Admin-Token", "1234"}}) {
    return cli.Post(path, h, body, "application/json");
  }
  // Polls the state until it answers with fw, through one offline phase. The restart keeps
  // the controller offline long enough that a test stalled by a loaded machine still sees it.
  bool comesBackWith(const std::string& fw) {
    bool wentOffline = false;
    return waitFor(
        [&] {
          auto r = simClient(kIp).Get("/api/state?minimal=1");
          if (!r) wentOffline = true;
          return wentOffline && r && objectOf(r)["fw"] == fw;
        },
        std::chrono::seconds(10));
  }

  SimProcess sim;
  httplib::Client cli = simClient(kIp);
};

TEST_F(Controller, StateAndReadsCarryTheControllerFacts) {
  auto state = objectOf(get("/api/state?minimal=1"));
  EXPECT_EQ(state["device"], "Vault Door");
  EXPECT_EQ(state["room"], "Vault");
  EXPECT_EQ(state["chip"], "24A16013C0A1");
  EXPECT_EQ(state["fw"], "1.9.0");
  EXPECT_EQ(state["board"], "halvo-main-eth");
  EXPECT_TRUE(state["allow_credential_mesh"].is_boolean());
  EXPECT_TRUE(state.contains("hostname") && state.contains("chip_model"));

  auto snapshot = objectOf(get("/api/config_snapshot"));
  for (const char* key : {"security_required", "security_commissioned", "security_present"})
    EXPECT_TRUE(snapshot[key].is_boolean()) << key;
  EXPECT_EQ(snapshot["chip"], "24A16013C0A1");
  EXPECT_EQ(snapshot["device_id"], "hv-24a16013c0a1");
  EXPECT_EQ(snapshot["se_pubkey_sha256"].get<std::string>().size(), 64u);

  EXPECT_TRUE(objectOf(get("/api/config"))["io"].is_object());
  EXPECT_EQ(objectOf(get("/api/events/export"))["events"].size(), 24u);

  // The default controller logs 24 runtime events; pages follow "since".
  auto page = objectOf(get("/api/events?since=0&max=10"));
  ASSERT_EQ(page["events"].size(), 10u);
  EXPECT_EQ(page["events"][0]["seq"], 1);
  EXPECT_EQ(page["next_since"], 10);
  EXPECT_EQ(page["more"], true);
  page = objectOf(get("/api/events?since=20&max=96"));
  EXPECT_EQ(page["events"].size(), 4u);
  EXPECT_EQ(page["more"], false);
  EXPECT_EQ(get("/api/events?since=x&max=1")->status, 400);

  auto ndjson = get("/api/events/persistent/export");
  ASSERT_TRUE(ndjson);
  EXPECT_EQ(ndjson->get_header_value("Content-Type"), "application/x-ndjson");
  std::istringstream lines(ndjson->body);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count)
    EXPECT_TRUE(parseOneObject(line)) << line;
  EXPECT_EQ(count, 8);
  EXPECT_EQ(ndjson->body.back(), '\n');
}

struct AdminCase {
  const char* what;
  bool readsNeedAdmin;
  const char* method;
  const char* path;
  const char* token;  // nullptr: no header
  int status;
  const char* verdict;
};

void PrintTo(const AdminCase& c, std::ostream* os) {
  *os << c.what;
}

// The parts of a recorded request that carry what the client sent. The clock, the peer's
// port and the sizes may hold a code's digits by chance.
std::string requestTextOf(const json& record) {
  json sent = json::object();
  for (const char* key : {"path", "query", "headers", "body"})
    if (record.contains(key)) sent[key] = record[key];
  return sent.dump();
}

class AdminCode : public Controller, public testing::WithParamInterface<AdminCase> {
 protected:
  void SetUp() override { startWith({{"reads_need_admin", GetParam().readsNeedAdmin}}); }
};

TEST_P(AdminCode, DecidesByTheTokenAndRecordsNoSecret) {
  const auto& c = GetParam();
  httplib::Headers h;
  if (c.token) h.emplace("X-Admin-Token", c.token);
  auto r = std::string(c.method) == "GET" ? cli.Get(c.path, h)
                                          : cli.Post(c.path, h, "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, c.status);
  if (c.status >= 400) {
    EXPECT_EQ(objectOf(r)["error"], "unauthorized");
  }
  const json line = sim.waitForRecord([](const json& l) { return l.contains("admin"); });
  EXPECT_EQ(line["admin"], c.verdict);
  EXPECT_EQ(line["status"], c.status);
  std::ifstream in(sim.dir() + "/record.jsonl");
  for (std::string text; std::getline(in, text);) {
    const std::string shown = requestTextOf(json::parse(text));
    EXPECT_EQ(shown.find("1234"), std::string::npos) << text;
    EXPECT_EQ(shown.find("9999"), std::string::npos) << text;
  }
}

TEST(RequestTextOf, HoldsWhatTheClientSentAndNotTheClockOrPort) {
  const json record = {{"server", "controller"},
                       {"peer", "127.0.0.1:51234"},
                       {"ts_ms", 1798856621234},
                       {"body_bytes", 2},
                       {"method", "POST"},
                       {"path", "/api/device/reboot"},
                       {"query", ""},
                       {"headers", {{"X-Admin-Token", "<redacted>"}}},
                       {"body", "{}"},
                       {"status", 200}};
  EXPECT_EQ(requestTextOf(record).find("1234"), std::string::npos) << requestTextOf(record);
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, json>>{{"path", "/api/1234"},
                                                 {"query", "code=1234"},
                                                 {"headers", {{"X-Admin-Token", "1234"}}},
                                                 {"body", R"({"code":"1234"})"}}) {
    json leaked = record;
    leaked[key] = value;
    EXPECT_NE(requestTextOf(leaked).find("1234"), std::string::npos) << key;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdminCode,
    testing::Values(
        AdminCase{"open_read_without_code", false, "GET", "/api/config", nullptr, 200, "missing"},
        AdminCase{"open_read_with_code", false, "GET", "/api/config", "1234", 200, "ok"},
        AdminCase{"read_with_wrong_code", false, "GET", "/api/config", "9999", 403, "wrong"},
        AdminCase{"closed_read_without_code", true, "GET", "/api/config", nullptr, 401, "missing"},
        AdminCase{"state_stays_open", true, "GET", "/api/state?minimal=1", nullptr, 200, "missing"},
        AdminCase{"write_without_code", false, "POST", "/api/device/reboot", nullptr, 401,
                  "missing"},
        AdminCase{"write_with_empty_code", false, "POST", "/api/device/reboot", "", 401, "missing"},
        AdminCase{"write_with_wrong_code", false, "POST", "/api/device/reboot", "9999", 403,
                  "wrong"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(Controller, ConfigPushNeedsTheAllowHeadersForEmptyAndDestructiveChanges) {
  const std::string withoutNetwork = R"({"device":{"name":"X"},"io":{},"game":{}})";
  EXPECT_EQ(post("/api/config", "[1]")->status, 400);
  EXPECT_EQ(post("/api/config", "{}")->status, 409);
  auto r = post("/api/config", withoutNetwork);
  EXPECT_EQ(r->status, 409);
  EXPECT_NE(r->body.find("section"), std::string::npos);
  r = post("/api/config", withoutNetwork,
           {{"X-Admin-Token", "1234"}, {"X-Allow-Empty-Sections", "io, game"}});
  EXPECT_EQ(r->status, 409);
  EXPECT_NE(r->body.find("drops sections (network)"), std::string::npos) << r->body;

  r = post("/api/config", withoutNetwork,
           {{"X-Admin-Token", "1234"},
            {"X-Allow-Empty", "1"},
            {"X-Allow-Destructive", "1"},
            {"X-Allow-Empty-Sections", "all"}});
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(objectOf(r)["ok"], true);
  EXPECT_EQ(objectOf(r)["reboot_required"], true);
  EXPECT_EQ(objectOf(get("/api/config")), parseOneValue(withoutNetwork).value());
  const json line =
      sim.waitForRecord([](const json& l) { return l["method"] == "POST" && l["status"] == 200; });
  EXPECT_EQ(line["body"], withoutNetwork);
  EXPECT_EQ(line["headers"]["X-Allow-Destructive"], "1");
}

TEST_F(Controller, RebootGoesOfflineAndComesBackWithTheSameVersion) {
  auto r = post("/api/device/reboot", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(comesBackWith("1.9.0"));
}

TEST_F(Controller, ResetsCheckTheirConfirmationAndKeepWhatTheyShould) {
  const json before = objectOf(get("/api/config"));
  EXPECT_EQ(post("/api/factory_reset_keep_network", R"({"confirm":"KEEPNET"})")->status, 400);
  EXPECT_EQ(post("/api/device/neuralyze", R"({"confirm":"NEURALYZE"})")->status, 400);

  ASSERT_EQ(post("/api/config", R"({"network":{"ip":"127.0.0.11","dhcp":true},"io":{"x":1}})",
                 {{"X-Admin-Token", "1234"}, {"X-Allow-Destructive", "1"}})
                ->status,
            200);
  ASSERT_EQ(post("/api/factory_reset_keep_network", R"({"confirm":"KEEP_NET"})")->status, 200);
  ASSERT_TRUE(comesBackWith("1.9.0"));
  json cfg = objectOf(get("/api/config"));
  EXPECT_EQ(cfg["network"]["dhcp"], true);
  EXPECT_EQ(cfg["io"], before["io"]);
  EXPECT_TRUE(objectOf(get("/api/events/export"))["events"].size() < 24u);

  ASSERT_EQ(post("/api/device/neuralyze", R"({"confirm":"NEURALYZE","reset":"RESET"})")->status,
            200);
  ASSERT_TRUE(comesBackWith("1.9.0"));
  EXPECT_EQ(objectOf(get("/api/config")), before);
}

TEST_F(Controller, OtaApplyUpdatesFromTheDefaultChannel) {
  auto r = post("/api/ota/apply", "{}");
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(objectOf(r)["version"], "2.1.0");
  EXPECT_TRUE(comesBackWith("2.1.0"));
}

class ControllerWithoutOta : public Controller {
 protected:
  void SetUp() override { startWith({{"ota_system", false}}); }
};

TEST_F(ControllerWithoutOta, OtaApplySaysNoOtaSystem) {
  auto r = post("/api/ota/apply", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_NE(r->body.find("no ota system"), std::string::npos);
  EXPECT_EQ(objectOf(get("/api/state?minimal=1"))["fw"], "1.9.0");
}

}  // namespace
}  // namespace halvo::test
