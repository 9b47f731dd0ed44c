/*
 * Checks the HTTP client for controllers against servers on the loopback address: what it sends,
 * how it reads answers and which errors it reports. Most tests store an answer for a path, make a
 * call and then look at the result or at the request the server recorded. Handlers run on server
 * threads, so the stored answers and the last request are shared under a mutex. The wire tests use
 * a raw socket server instead, because a parsed request no longer shows the exact header lines.
 * The network guard comes before a server is used.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "client/device_api.h"
#include "client/device_client.h"
#include "raw_server.h"
#include "testkit/netns.h"
#include "testkit/test_server.h"

namespace halvo {
namespace {

// A controller stand-in that answers each path as told and keeps the last request.
class DeviceApi : public testing::Test {
 protected:
  void SetUp() override {
    HALVO_REQUIRE_ISOLATED_NETWORK();
    // Called on a server thread while the test thread may be setting answers, hence the lock over
    // the whole lookup. The request is stored even when the path is unknown and gets a 404.
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      last_ = req;
      const auto it = answers_.find(req.path);
      if (it == answers_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
    };
    server_.server().Get(".*", record);
    server_.server().Post(".*", record);
    ASSERT_TRUE(server_.start());
    // The client takes host and port together where a plain address would do, which lets the tests
    // use whatever port the server got.
    ip_ = "127.0.0.1:" + std::to_string(server_.port());
  }

  void answer(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mu_);
    answers_[path] = {status, std::move(body)};
  }
  // Returns a copy, so the caller can examine the headers after the lock is released.
  httplib::Request last() {
    std::lock_guard lock(mu_);
    return last_;
  }

  DeviceClient client_;
  test::TestServer server_;
  std::string ip_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  httplib::Request last_;
};

// A code of blanks counts as none, and the header is then left out entirely rather than sent
// empty.
TEST_F(DeviceApi, FetchSendsTheAdminCodeOnlyWhenNotBlank) {
  answer("/api/config", 200, R"({"a":1})");
  ASSERT_TRUE(client_.fetchDevice(ip_, "/api/config", "   ").ok());
  EXPECT_FALSE(last().has_header("X-Admin-Token"));
  ASSERT_TRUE(client_.fetchDevice(ip_, "/api/config", "4711").ok());
  EXPECT_EQ(last().get_header_value("X-Admin-Token"), "4711");
}

// The error is http_, the status, a colon and the body as received, down to its final line break.
// An empty body still leaves the colon, as in "http_403:". Posting follows the same form as
// fetching.
TEST_F(DeviceApi, StatusErrorsCarryTheBodyUnchanged) {
  answer("/api/config", 401, "{\"error\":\"unauthorized\"}\n");
  answer("/api/config_snapshot", 403, "");
  auto denied = client_.fetchDeviceJSONText(ip_, "/api/config", "bad");
  EXPECT_EQ(denied.error(), "http_401:{\"error\":\"unauthorized\"}\n");
  EXPECT_EQ(denied.failure().kind, ErrorKind::ControllerRefused);
  EXPECT_EQ(client_.fetchDevice(ip_, "/api/config_snapshot", "").error(), "http_403:");
  EXPECT_EQ(client_.postJSONAnswerMap(ip_, "/api/config", "x", json::object()).error(),
            "http_401:{\"error\":\"unauthorized\"}\n");
}

// Any single JSON value will do, even null or a string, with blanks around it. Two values in a
// row, a broken-off object, a byte order mark or an empty body are refused.
TEST_F(DeviceApi, FetchDeviceJSONNeedsExactlyOneValue) {
  const struct {
    std::string body;
    bool valid;
  } cases[] = {{"", false},
               {"[]", true},
               {" null ", true},
               {"{}{}", false},
               {"{\"a\":", false},
               {"\"text\"", true},
               {"\xEF\xBB\xBF{}", false},
               // Returned byte for byte: a Latin-1 name and a lone surrogate escape.
               {"{\"name\":\"T\xFCr\",\"note\":\"\\ud800\"}", true}};
  for (const auto& c : cases) {
    answer("/api/events/export", 200, c.body);
    auto res = client_.fetchDeviceJSONText(ip_, "/api/events/export", "");
    if (c.valid) {
      ASSERT_TRUE(res.ok()) << c.body;
      EXPECT_EQ(*res, c.body);
    } else {
      // The error is the same fixed word whatever was wrong with the text.
      EXPECT_EQ(res.error(), "invalid_json") << c.body;
    }
  }
}

// An object is returned as it is, and an empty or null answer becomes an empty object. Everything
// else is kept as text under "raw": [1] is valid JSON but no object, so it ends there just like
// the bare word OK.
TEST_F(DeviceApi, ProxyJSONDecodesTheAnswerAsAMap) {
  const struct {
    int status;
    std::string body;
    json expected;
  } cases[] = {
      {200, "OK", {{"raw", "OK"}}},
      {204, "", json::object()},
      {200, "null", json::object()},
      {200, "[1]", {{"raw", "[1]"}}},
      {200, R"({"ok":false})", {{"ok", false}}},
  };
  for (const auto& c : cases) {
    answer("/api/device/reboot", c.status, c.body);
    auto res = client_.postJSONAnswerMap(ip_, "/api/device/reboot", "", json::object());
    ASSERT_TRUE(res.ok()) << res.error();
    EXPECT_EQ(*res, c.expected) << c.body;
  }
}

// A command is taken only when its answer is empty or JSON that does not say it failed; the
// controller's own words are kept to one safe line.
TEST_F(DeviceApi, ACommandAnsweredWithAFailureInItsBodyFails) {
  const std::string longLine(400, 'x');
  const struct {
    std::string body;
    const char* error;  // empty: taken
  } cases[] = {
      {"", ""},
      {" \r\n", ""},
      {R"({"ok":true})", ""},
      {"{}", ""},
      {R"("OK")", ""},
      {R"({"result":"ok"})", ""},
      {R"({"ok":false})", "request was rejected by device"},
      {R"({"error":"busy"})", "busy"},
      {R"({"result":"error","message":"flash locked"})", "flash locked"},
      {R"({"status":"FAILED"})", R"(the controller answered "{"status":"FAILED"}")"},
      {"OK", R"(the controller answered "OK")"},
      {"ERROR: reset refused\r\nsecond line", R"(the controller answered "ERROR: reset refused")"},
      {"\x1b]0;owned\x07\x1b[2J done\x7f",
       R"(the controller answered "\x1b]0;owned\x07\x1b[2J done\x7f")"},
      {"bad \xff\xc2\x9b end", "the controller answered \"bad \\xff\\x9b end\""},
      {longLine, ""},
  };
  // Quoted "OK" is a JSON string and is taken, while bare OK is not JSON and fails. Of a text
  // answer only the first line is kept, with control characters spelled out: ESC becomes \x1b. In
  // the "bad" case \xff is no valid UTF-8 and is shown as a byte, while \xc2\x9b encodes the
  // control character U+009B and is shown as \x9b.
  for (const auto& c : cases) {
    answer("/api/device/neuralyze", 200, c.body);
    const auto sent = client_.commandJSON(ip_, "/api/device/neuralyze", "", json::object());
    // The long answer is cut after 160 characters and closed with an ellipsis, which is three
    // bytes in UTF-8. Its expected text is built here because the table holds only literals.
    if (c.body == longLine) {
      EXPECT_EQ(sent.error(),
                "the controller answered \"" + std::string(160, 'x') + "\xE2\x80\xA6\"");
      continue;
    }
    EXPECT_EQ(sent.error(), c.error) << c.body;
  }
  // Sending a ready-made body must judge the answer by the same rule as sending a JSON value.
  answer("/api/config", 200, "FAIL: flash full");
  EXPECT_EQ(client_.commandRawJSON(ip_, "/api/config", "", "{}").error(),
            R"(the controller answered "FAIL: flash full")");
  // A refusal of the code in those words is still a refusal of the code.
  answer("/api/config", 200, R"({"error":"unauthorized"})");
  EXPECT_EQ(client_.commandRawJSON(ip_, "/api/config", "", "{}").failure().kind,
            ErrorKind::ControllerRefused);
}

TEST_F(DeviceApi, ReadsStopAtTheirLimits) {
  // Three MiB, more than each of the limits below. Going over a limit is no error: the call
  // succeeds and the text simply ends there.
  answer("/big", 200, std::string(3 * 1024 * 1024, 'a'));
  auto fetched = client_.fetchDevice(ip_, "/big", "");
  ASSERT_TRUE(fetched.ok());
  EXPECT_EQ(fetched->size(), kDeviceFetchLimit);
  // A text read keeps one byte more, which tells that the text went on.
  auto text = client_.fetchDevice(ip_, "/big", "", kDeviceTextReadLimit);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->size(), kDeviceTextReadLimit);
  auto posted = client_.postRawJSON(ip_, "/big", "", "{}");
  ASSERT_TRUE(posted.ok());
  // The letters are not JSON, so the answer comes back under "raw", and its length shows where
  // reading stopped.
  EXPECT_EQ((*posted)["raw"].get<std::string>().size(), kDevicePostLimit);
}

TEST_F(DeviceApi, AnAddressThatBreaksTheURLIsRefusedBeforeSending) {
  // The blank makes the host invalid, and the message starts with the parse error. rfind from
  // position 0 tests for a prefix.
  EXPECT_EQ(client_.fetchDevice("bad host", "/api/config", "").error().rfind("parse \"", 0), 0u);
}

// Only the known allow_ parameters turn into headers; x=1 does not. Blanks around a value are
// trimmed and an empty value gives no header, but percent escapes are passed on undecoded, so
// a%20b stays a%20b.
TEST(DeviceApiHeaders, AllowHeadersFollowThePathsQuery) {
  const struct {
    std::string path;
    HttpHeaders expected;
  } cases[] = {
      {"/api/config?allow_empty=1&allow_destructive=1&allow_empty_sections=all",
       {{"X-allow-destructive", "1"}, {"X-allow-empty", "1"}, {"X-allow-empty-sections", "all"}}},
      {"/api/config?allow_empty_sections= wifi &x=1", {{"X-allow-empty-sections", "wifi"}}},
      {"/api/config?allow_empty_sections=&x=1", {}},
      {"/api/config?allow_empty_sections=a%20b", {{"X-allow-empty-sections", "a%20b"}}},
      {"/api/config", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(allowHeadersFor(c.path), c.expected) << c.path;
}

// Keeps the raw bytes of the last request, to see header lines as they were sent.
class WireCapture {
 public:
  WireCapture()
      : server_([this](int fd) {
          auto request = test::readRequest(fd);
          {
            // Stored before the answer is written, so by the time the client's call returns,
            // seen() already holds the request.
            std::lock_guard lock(mu_);
            seen_ = std::move(request);
          }
          test::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
        }) {}
  std::string ip() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  std::string seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::string seen_;
  // Declared last so that it is built after the mutex and the text its handler uses, and destroyed
  // before them.
  test::RawServer server_;
};

TEST(DeviceApiWire, ProxyJSONSendsCompactSortedJSONAndAlwaysTheAdminHeader) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  WireCapture wire;
  DeviceClient client;
  const json payload = {{"zeta", "<a&b>"}, {"alpha", 1}};
  ASSERT_TRUE(client.postJSONAnswerMap(wire.ip(), "/api/device/neuralyze", "", payload).ok());
  const auto seen = wire.seen();
  EXPECT_TRUE(seen.starts_with("POST /api/device/neuralyze HTTP/1.1\r\n")) << seen;
  // Unlike a fetch, this call sends the header without a value when the code is empty.
  EXPECT_NE(seen.find("\r\nX-Admin-Token:\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << seen;
  EXPECT_TRUE(seen.ends_with("\r\n\r\n{\"alpha\":1,\"zeta\":\"\\u003ca\\u0026b\\u003e\"}")) << seen;
}

// The body here is text from the caller, so its blanks and its key order, b before a, must arrive
// untouched.
TEST(DeviceApiWire, PostRawJSONSendsCanonicalHeaderNamesAndTheBodyUnchanged) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  WireCapture wire;
  DeviceClient client;
  const std::string body = "{ \"io\" : {\"b\":2, \"a\":1} }";
  auto res = client.postRawJSON(wire.ip(), "/api/config?allow_empty_sections=all", "", body);
  ASSERT_TRUE(res.ok()) << res.error();
  const auto seen = wire.seen();
  // The name has capitals on the wire, although allowHeadersFor gives it in lower case after the
  // X.
  EXPECT_NE(seen.find("\r\nX-Allow-Empty-Sections: all\r\n"), std::string::npos) << seen;
  // The colon matters: without it the search would also hit the longer name ending in -Sections.
  EXPECT_EQ(seen.find("X-Allow-Empty:"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("X-Admin-Token"), std::string::npos) << seen;
  // With an Expect header the client could wait for an interim answer, which this server does not
  // send.
  EXPECT_EQ(seen.find("Expect:"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << seen;
  EXPECT_TRUE(seen.ends_with("\r\n\r\n" + body)) << seen;
}

}  // namespace
}  // namespace halvo
