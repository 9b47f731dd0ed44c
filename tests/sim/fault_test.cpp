#include <gtest/gtest.h>

#include <sstream>

#include "sim/sim_process.h"
#include "testkit/netns.h"
#include "testkit/wait.h"

namespace halvo::test {
namespace {

constexpr const char* kIp = "127.0.0.11";

bool startFleetWith(SimProcess& sim, json faults, json extra = json::object()) {
  json ctl = controllerAt(kIp, {{"fw", "1.9.0"}, {"reboot_ms", 1000}, {"faults", faults}});
  ctl.update(extra);
  return sim.start({{"controllers", json::array({ctl})}, {"udp", {{"enabled", false}}}});
}

std::string fw() {
  auto r = simClient(kIp).Get("/api/state?minimal=1");
  if (!r) return "";
  return parseOneObject(r->body).value_or(json())["fw"].get<std::string>();
}

struct AnswerFault {
  const char* what;
  json fault;
  const char* path;
  std::function<void(const httplib::Result&)> check;
};

void PrintTo(const AnswerFault& c, std::ostream* os) {
  *os << c.what;
}

class AnswerFaults : public testing::TestWithParam<AnswerFault> {};

TEST_P(AnswerFaults, HitTheirPathsOnly) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  SimProcess sim;
  ASSERT_TRUE(startFleetWith(sim, json::array({GetParam().fault}))) << sim.stderrText();
  auto cli = simClient(kIp);
  // The slow case waits 5 s; half a second tells a held answer from a quick one.
  if (GetParam().fault["kind"] == "slow") cli.set_read_timeout(std::chrono::milliseconds(500));
  GetParam().check(cli.Get(GetParam().path));
  // Another path is untouched.
  auto other = simClient(kIp).Get("/api/config_snapshot");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  EXPECT_TRUE(parseOneObject(other->body));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerFaults,
    testing::Values(
        AnswerFault{"slow",
                    {{"kind", "slow"}, {"ms", 5000}, {"paths", {"/api/state"}}},
                    "/api/state?minimal=1",
                    [](const httplib::Result& r) {
                      EXPECT_FALSE(r);
                      EXPECT_EQ(r.error(), httplib::Error::Read);
                    }},
        AnswerFault{"http_error",
                    {{"kind", "http_error"}, {"status", 503}, {"paths", {"/api/config"}}},
                    "/api/config",
                    [](const httplib::Result& r) {
                      ASSERT_TRUE(r);
                      EXPECT_EQ(r->status, 503);
                      EXPECT_EQ(parseOneObject(r->body).value()["error"], "simulated failure");
                    }},
        AnswerFault{"http_error_text_body",
                    {{"kind", "http_error"},
                     {"status", 500},
                     {"body", "Unauthorized"},
                     {"paths", {"/api/config"}}},
                    "/api/config",
                    [](const httplib::Result& r) {
                      ASSERT_TRUE(r);
                      EXPECT_EQ(r->status, 500);
                      EXPECT_EQ(r->body, "Unauthorized");
                    }},
        AnswerFault{"garbage",
                    {{"kind", "garbage"}, {"paths", {"/api/events/export"}}},
                    "/api/events/export",
                    [](const httplib::Result& r) {
                      ASSERT_TRUE(r);
                      EXPECT_EQ(r->status, 200);
                      EXPECT_FALSE(parseOneValue(r->body));
                    }},
        AnswerFault{"oversized_json",
                    {{"kind", "oversized"}, {"bytes", 40000}, {"paths", {"/api/state"}}},
                    "/api/state?minimal=1",
                    [](const httplib::Result& r) {
                      ASSERT_TRUE(r);
                      EXPECT_EQ(r->body.size(), 40000u);
                      EXPECT_EQ(parseOneObject(r->body).value()["fw"], "1.9.0");
                    }},
        AnswerFault{"oversized_ndjson",
                    {{"kind", "oversized"},
                     {"bytes", 3 * 1024 * 1024},
                     {"paths", {"/api/events/persistent/export"}}},
                    "/api/events/persistent/export",
                    [](const httplib::Result& r) {
                      ASSERT_TRUE(r);
                      EXPECT_EQ(r->body.size(), 3u * 1024 * 1024);
                      std::istringstream lines(r->body);
                      for (std::string line; std::getline(lines, line);)
                        EXPECT_TRUE(parseOneObject(line));
                    }},
        AnswerFault{"redirect",
                    {{"kind", "redirect"},
                     {"status", 308},
                     {"location", "http://203.0.113.5/api/config"},
                     {"paths", {"/api/config"}}},
                    "/api/config",
                    [](const httplib::Result& r) {
                      ASSERT_TRUE(r);
                      EXPECT_EQ(r->status, 308);
                      EXPECT_EQ(r->get_header_value("Location"), "http://203.0.113.5/api/config");
                      EXPECT_EQ(r->body, "");
                    }},
        AnswerFault{"reset",
                    {{"kind", "reset"}, {"paths", {"/api/config"}}},
                    "/api/config",
                    [](const httplib::Result& r) { EXPECT_FALSE(r); }}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(Faults, CountLimitsHowManyRequestsAFaultHits) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  SimProcess sim;
  ASSERT_TRUE(
      startFleetWith(sim, json::array({{{"kind", "http_error"}, {"status", 500}, {"count", 2}}})));
  auto cli = simClient(kIp);
  EXPECT_EQ(cli.Get("/api/config")->status, 500);
  EXPECT_EQ(cli.Get("/api/state")->status, 500);
  EXPECT_EQ(cli.Get("/api/config")->status, 200);
  const auto record = sim.record();
  ASSERT_EQ(record.size(), 3u);
  EXPECT_EQ(record[0]["fault"], "http_error");
  EXPECT_FALSE(record[2].contains("fault"));
}

TEST(Faults, RejectAnswersARefusalAndCarriesNothingOut) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  SimProcess sim;
  ASSERT_TRUE(startFleetWith(
      sim, json::array({{{"kind", "reject"}, {"paths", {"/api/device/reboot"}}, {"count", 1}}})));
  auto r = simClient(kIp).Post("/api/device/reboot", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":false})");
  EXPECT_EQ(fw(), "1.9.0");  // still online: no restart
  EXPECT_EQ(simClient(kIp).Post("/api/device/reboot", "{}", "application/json")->status, 200);
  EXPECT_TRUE(waitFor([] { return fw().empty(); }));
}

TEST(Faults, ResetDuringUploadDropsTheConnectionAndInstallsNothing) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  SimProcess sim;
  ASSERT_TRUE(
      startFleetWith(sim, json::array({{{"kind", "reset_upload"}, {"after_bytes", 65536}}})));
  httplib::MultipartFormDataItems items = {{"target", "app", "", ""},
                                           {"reboot", "1", "", ""},
                                           {"firmware", std::string(4 << 20, 'x'), "a.bin", ""}};
  auto r = simClient(kIp).Post("/api/ota/upload", items);
  EXPECT_FALSE(r);
  const json line = sim.waitForRecord([](const json& l) { return l.contains("outcome"); });
  EXPECT_EQ(line["fault"], "reset_upload");
  EXPECT_EQ(line["outcome"], "reset after 65536 body bytes");
  EXPECT_EQ(fw(), "1.9.0");
}

TEST(Faults, SkipPassesOverTheFirstMatchingRequests) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  SimProcess sim;
  ASSERT_TRUE(startFleetWith(
      sim,
      json::array({{{"kind", "reset_upload"}, {"skip", 1}, {"count", 1}, {"after_bytes", 10}}})));
  auto upload = [] {
    httplib::MultipartFormDataItems items = {{"target", "fs", "", ""},
                                             {"reboot", "0", "", ""},
                                             {"firmware", "filesystem image", "fs.bin", ""}};
    return simClient(kIp).Post("/api/ota/upload", items);
  };
  auto first = upload();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_FALSE(upload());
  auto third = upload();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200);
}

TEST(Faults, RebootResetDropsTheAnswerButStillRestarts) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  SimProcess sim;
  ASSERT_TRUE(startFleetWith(sim, json::array({{{"kind", "reboot_reset"}}})));
  EXPECT_FALSE(simClient(kIp).Post("/api/device/reboot", "{}", "application/json"));
  const json line = sim.waitForRecord([](const json& l) { return l.contains("outcome"); });
  EXPECT_EQ(line["outcome"], "reset: restarting");
  EXPECT_TRUE(waitFor([] { return fw() == "1.9.0"; }, std::chrono::seconds(5)));
}

TEST(Faults, NoReturnStaysOffline) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  SimProcess sim;
  ASSERT_TRUE(startFleetWith(sim, json::array({{{"kind", "no_return"}}})));
  ASSERT_EQ(simClient(kIp).Post("/api/device/reboot", "{}", "application/json")->status, 200);
  EXPECT_TRUE(waitFor([] { return fw().empty(); }));
  // Five restart times later it is still gone.
  EXPECT_FALSE(waitFor([] { return !fw().empty(); }, std::chrono::milliseconds(1000)));
}

TEST(Faults, FastRebootChangesTheVersionWithoutGoingOffline) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  SimProcess sim;
  ASSERT_TRUE(startFleetWith(sim, json::array({{{"kind", "fast_reboot"}}})));
  httplib::MultipartFormDataItems items = {
      {"target", "app", "", ""},
      {"reboot", "1", "", ""},
      {"manifest", R"({"version":"2.1.0"})", "", ""},
      {"firmware", "image", "a.bin", "application/octet-stream"}};
  ASSERT_EQ(simClient(kIp).Post("/api/ota/upload", items)->status, 200);
  bool everOffline = false;
  EXPECT_TRUE(waitFor([&] {
    const std::string v = fw();
    everOffline = everOffline || v.empty();
    return v == "2.1.0";
  }));
  EXPECT_FALSE(everOffline);
}

TEST(Faults, WledAnswersLikeALightAndNotLikeAController) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  SimProcess sim;
  ASSERT_TRUE(startFleetWith(sim, json::array({{{"kind", "wled"}}}), {{"hostname", "lamp-1"}}));
  auto cli = simClient(kIp);
  const json state = parseOneObject(cli.Get("/api/state?minimal=1")->body).value();
  EXPECT_EQ(state["hostname"], "wled-lamp-1");
  EXPECT_EQ(state["brand"], "WLED");
  EXPECT_TRUE(state.contains("allow_credential_mesh"));
  EXPECT_EQ(cli.Get("/api/config")->status, 404);
  EXPECT_EQ(cli.Get("/json/info")->status, 200);
}

}  // namespace
}  // namespace halvo::test
