#include <gtest/gtest.h>

#include <functional>

#include "client/device_api.h"
#include "client/device_client.h"
#include "client/http_client.h"
#include "raw_server.h"
#include "testkit/netns.h"
#include "testkit/test_server.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;

TEST(DeviceAnswers, ApiResponseError) {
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

// Each way an error is made, against real sockets and servers: the kind its maker sets, and
// the text as it has always read.
class ErrorKinds : public testing::Test {
 protected:
  void SetUp() override { HALVO_REQUIRE_ISOLATED_NETWORK(); }

  static Error transportError(const HttpClient& client, const std::string& url) {
    HttpRequest request;
    request.url = url;
    auto res = client.send(request, 1024);
    if (!res) return res.failure();
    return res->bodyError.value_or(Error{"<no error>", ErrorKind::Other});
  }
};

TEST_F(ErrorKinds, SetWhereTheErrorIsMade) {
  test::TestServer device;
  const auto answer = [&](const char* path, int status, std::string body) {
    const auto handler = [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    };
    device.server().Get(path, handler);
    device.server().Post(path, handler);
  };
  answer("/denied", 401, R"({"error":"unauthorized"})");
  answer("/forbidden", 403, "");
  answer("/locked", 500, "Unauthorized");
  answer("/busy", 500, "busy");
  answer("/ota-missing", 404, R"({"error":"no ota system"})");
  answer(kOtaApplyPath, 404, R"({"ok":false,"error":"no ota system"})");
  answer("/firmware/app.bin", 403, "Forbidden");
  answer("/manifest", 401, R"({"error":"unauthorized"})");
  answer("/manifest-refusal", 200, R"({"error":"unauthorized"})");
  ASSERT_TRUE(device.start());
  const auto ip = "127.0.0.1:" + std::to_string(device.port());
  const auto cloud = "http://" + ip;

  test::RawServer resetHead([](int fd) {
    test::readRequest(fd);
    test::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-");
    test::resetOnClose(fd);
  });
  test::RawServer resetBody([](int fd) {
    test::readRequest(fd);
    test::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    test::resetOnClose(fd);
  });
  test::RawServer silent([](int fd) {
    test::readRequest(fd);
    test::waitForPeerClose(fd);
  });
  test::SynBlackHole hole;
  const auto closed = "127.0.0.1:" + std::to_string(test::closedPort());
  const auto peer = [](const test::RawServer& s) {
    return "127.0.0.1:" + std::to_string(s.port());
  };
  DeviceClient client;
  const HttpClient quick(300ms);
  const HttpClient connectTimer(HttpClientOptions{5s, 300ms});
  const DeviceClient patient(kControllerConnectTimeout + 5s);

  const struct {
    std::string name;
    Error made;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {"controller 401", client.fetchDevice(ip, "/denied", "x").failure(),
       ErrorKind::ControllerRefused, R"(http_401:{"error":"unauthorized"})"},
      {"controller 403", client.postJSONAnswerMap(ip, "/forbidden", "x", json::object()).failure(),
       ErrorKind::ControllerRefused, "http_403:"},
      // The status decides: a body's words are no refusal of the code.
      {"controller 500 saying unauthorized",
       client.fetchDeviceJSONText(ip, "/locked", "").failure(), ErrorKind::PeerError,
       "http_500:Unauthorized"},
      {"controller 500", client.postRawJSON(ip, "/busy", "", "{}").failure(), ErrorKind::PeerError,
       "http_500:busy"},
      {"OTA route 404", client.postJSONAnswerMap(ip, kOtaApplyPath, "", json::object()).failure(),
       ErrorKind::NoUpdateSystem, R"(http_404:{"ok":false,"error":"no ota system"})"},
      {"the same 404 elsewhere",
       client.postJSONAnswerMap(ip, "/ota-missing", "", json::object()).failure(),
       ErrorKind::PeerError, R"(http_404:{"error":"no ota system"})"},
      {"refusal in a 200 answer", controllerRefusal("unauthorized"), ErrorKind::ControllerRefused,
       "unauthorized"},
      {"other refusal in a 200 answer", controllerRefusal("request was rejected by device"),
       ErrorKind::PeerError, "request was rejected by device"},
      {"cloud 403", client.fetchRemoteBytes(cloud + "/firmware/app.bin").failure(),
       ErrorKind::CloudRefused, "http_403:Forbidden"},
      {"cloud 401 manifest", client.fetchRemoteJSON(cloud + "/manifest").failure(),
       ErrorKind::CloudRefused, R"(http_401:{"error":"unauthorized"})"},
      {"cloud error answer", client.fetchRemoteJSON(cloud + "/manifest-refusal").failure(),
       ErrorKind::CloudRefused, "unauthorized"},
      {"connection refused", client.fetchDevice(closed, "/", "").failure(), ErrorKind::Unreachable,
       "Get \"http://" + closed + "/\": dial tcp " + closed + ": connect: connection refused"},
      {"reset mid-answer", transportError(quick, resetHead.url()), ErrorKind::ResetDuringRestart,
       "Get \"" + resetHead.url() + "\": read tcp " + peer(resetHead) +
           ": connection reset by peer"},
      {"reset in the body", transportError(quick, resetBody.url()), ErrorKind::ResetDuringRestart,
       "Get \"" + resetBody.url() + "\": read tcp " + peer(resetBody) +
           ": connection reset by peer"},
      {"deadline", transportError(quick, silent.url()), ErrorKind::Unreachable,
       "Get \"" + silent.url() +
           "\": context deadline exceeded (request limit of 300ms ran out while awaiting the "
           "response)"},
      {"connect timer", transportError(connectTimer, hole.url()), ErrorKind::Unreachable,
       "Get \"" + hole.url() + "\": dial tcp " + hole.peer() + ": i/o timeout"},
      // A controller request gives up at its own connect limit, well inside the overall one.
      {"controller connect limit", patient.fetchDevice(hole.peer(), "/", "").failure(),
       ErrorKind::Unreachable,
       "Get \"" + hole.url() + "\": dial tcp " + hole.peer() + ": i/o timeout"},
      {"no route", transportError(quick, "http://10.255.255.1/"), ErrorKind::Unreachable,
       "Get \"http://10.255.255.1/\": dial tcp 10.255.255.1:80: connect: network is unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.made.text, c.text);
    EXPECT_EQ(c.made.kind, c.kind);
  }
}

}  // namespace
}  // namespace halvo
