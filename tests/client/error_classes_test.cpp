/*
 * Checks the functions that read meaning out of controller answers and error texts. Two tables
 * cover refusals hidden inside bodies, once for the results of actions and once for plain reads,
 * which are judged more leniently. The fixture then provokes failures on local sockets and servers
 * and passes each resulting text through the four classifiers. Since those work on wording alone,
 * a change to an error message elsewhere can break them, and this is where it would show.
 */
#include <gtest/gtest.h>

#include <functional>

#include "client/device_api.h"
#include "client/device_client.h"
#include "client/error_classes.h"
#include "client/http_client.h"
#include "raw_server.h"
#include "support/netns.h"
#include "support/test_server.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;

TEST(DeviceAnswers, ApiResponseError) {
  // "error" wins over "ok" and "message", so the case holding all three gives "denied"; a number
  // there is turned into text, 401 into "401". Flags count only as real booleans, so the string
  // "false" is no refusal. A failed status needs a message to be reported, and text under "raw" is
  // not parsed.
  const struct {
    json result;
    std::string error;
  } cases[] = {
      {json(), ""},
      {json::object(), ""},
      {{{"ok", false}}, "request was rejected by device"},
      {{{"ok", "false"}}, ""},
      {{{"ok", true}, {"message", "fine"}}, ""},
      {{{"success", false}, {"message", " not now "}}, "not now"},
      {{{"success", false}}, "request was not applied by device"},
      {{{"status", "FAILED"}, {"message", "bad section"}}, "bad section"},
      {{{"status", "error"}}, ""},
      {{{"status", "done"}, {"message", "x"}}, ""},
      {{{"error", 401}}, "401"},
      {{{"error", "denied"}, {"ok", false}, {"message", "m"}}, "denied"},
      {{{"raw", "{\"error\":1}"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(apiResponseError(c.result), c.error) << c.result.dump();
}

// Only a false "ok" or "success" turns a read's body into a refusal: a configuration or log may
// hold an "error" or "message" of its own, and arrays, texts and broken bodies stay data.
TEST(DeviceAnswers, RefusalInReadAnswer) {
  // The reason comes from "error" or "message" when the refusing body has one, and from a fixed
  // sentence otherwise.
  const struct {
    std::string body;
    std::string refusal;
  } cases[] = {
      {R"({"ok":false})", "request was rejected by device"},
      {R"({"success":false,"message":"busy"})", "busy"},
      {R"( {"ok":false,"error":"locked"} )", "locked"},
      {R"({"error":"sensor 3 open","name":"vault"})", ""},
      {R"({"status":"error","message":"m"})", ""},
      {R"({"ok":"false"})", ""},
      {R"({"ok":true})", ""},
      {R"([{"ok":false}])", ""},
      {R"("ok")", ""},
      {"null", ""},
      {"{", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(refusalInReadAnswer(c.body), c.refusal) << c.body;
}

// Real error texts from real sockets and servers, each run through the four classifiers.
class ErrorClassifiers : public testing::Test {
 protected:
  void SetUp() override { HALVO_REQUIRE_ISOLATED_NETWORK(); }

  // Gives the error text, or an empty string if the request went through after all.
  static std::string transportError(const HttpClient& client, const std::string& url) {
    HttpRequest request;
    request.url = url;
    auto res = client.send(request, 1024);
    return res.ok() ? std::string() : res.error();
  }
};

TEST_F(ErrorClassifiers, OnRealErrorTexts) {
  test::TestServer device;
  device.server().Get("/denied", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content(R"({"error":"unauthorized"})", "application/json");
  });
  device.server().Get("/locked", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("Unauthorized", "text/plain");
  });
  device.server().Post("/api/ota/apply", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(R"({"error":"no ota system"})", "application/json");
  });
  ASSERT_TRUE(device.start());
  // Reads the request before resetting, so the client fails while waiting for the answer and not
  // while connecting.
  test::RawServer resetting([](int fd) {
    test::readRequest(fd);
    test::resetOnClose(fd);
  });
  // Keeps the connection open without answering, so the client's own deadline has to end the
  // request.
  test::RawServer silent([](int fd) {
    test::readRequest(fd);
    test::waitForPeerClose(fd);
  });
  test::SynBlackHole hole;
  DeviceClient client;
  const auto ip = "127.0.0.1:" + std::to_string(device.port());
  // This client has one 300 ms limit for the whole request. The next allows 5 s overall but 300 ms
  // for connecting, so against the black hole its connect timer fires first and produces a
  // different text.
  const HttpClient quick(300ms);
  const HttpClient connectTimer(HttpClientOptions{5s, 300ms});

  // The requests run while this table is being built, so every server above must already be up.
  // The 500 counts as an auth error because of its body, not its status, and a refused connection
  // belongs to none of the four classes.
  const struct {
    std::string name;
    std::string text;
    bool auth, reboot, route, ota;
  } cases[] = {
      {"no error", "", false, false, false, false},
      {"401", client.fetchDevice(ip, "/denied", "x").error(), true, false, false, false},
      {"500 Unauthorized", client.fetchDevice(ip, "/locked", "").error(), true, false, false,
       false},
      {"404 no ota system", client.proxyJSON(ip, "/api/ota/apply", "", json::object()).error(),
       false, false, false, true},
      {"refused",
       transportError(quick, "http://127.0.0.1:" + std::to_string(test::closedPort()) + "/"), false,
       false, false, false},
      {"reset", transportError(quick, resetting.url()), false, true, false, false},
      {"deadline", transportError(quick, silent.url()), false, false, true, false},
      {"deadline while connecting", transportError(quick, hole.url()), false, false, true, false},
      {"connect timer", transportError(connectTimer, hole.url()), false, false, true, false},
      {"unreachable", transportError(quick, "http://10.255.255.1/"), false, false, true, false},
      {"ota not available", "OTA updates not available on this build", false, false, false, true},
  };
  // Each text goes through all four classifiers, so one that wrongly claims another's error is
  // caught as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.text);
    EXPECT_EQ(isAuthError(c.text), c.auth);
    EXPECT_EQ(isLikelyRebootConnectionError(c.text), c.reboot);
    EXPECT_EQ(isLikelyNetworkRouteError(c.text), c.route);
    EXPECT_EQ(isOTANotAvailableError(c.text), c.ota);
  }
}

}  // namespace
}  // namespace halvo
