// What the client puts on the wire, read by raw servers that keep every byte they got.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "client/device_client.h"
#include "client/http_client.h"
#include "common/text.h"
#include "raw_server.h"
#include "testkit/netns.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using test::httpAnswer;
using test::RecordingServer;
using test::requestLine;

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

// Everything after the colon of each header line with that name, as it was sent.
std::vector<std::string> headerValues(const std::string& request, std::string_view name) {
  std::vector<std::string> values;
  const auto headEnd = request.find("\r\n\r\n");
  size_t at = request.find("\r\n");
  while (at != std::string::npos && at < headEnd) {
    const auto next = request.find("\r\n", at + 2);
    const auto line = request.substr(at + 2, next - at - 2);
    const auto colon = line.find(':');
    if (colon != std::string::npos && equalFold(line.substr(0, colon), name))
      values.push_back(line.substr(colon + 1));
    at = next;
  }
  return values;
}

class RequestWire : public testing::Test {
 protected:
  void SetUp() override { HALVO_REQUIRE_ISOLATED_NETWORK(); }

  // The one request that reached server for a GET of url with the given headers.
  std::string sentFor(RecordingServer& server, const std::string& url, HttpHeaders headers) {
    HttpRequest request = get(url);
    request.headers = std::move(headers);
    auto res = client_.send(request, 1024);
    EXPECT_TRUE(res.ok()) << res.error();
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? std::string() : requests.back();
  }

  HttpClient client_{5s};
};

TEST_F(RequestWire, BlankHeaderValuesAreSentEmpty) {
  // An admin code typed as spaces still goes out, as an empty header.
  for (const std::string blank : {"", " ", "\t", "  \t ", " \v\f"}) {
    RecordingServer server;
    const auto sent = sentFor(server, server.url("/api/device/reboot"),
                              {{"X-Admin-Token", blank}, {"X-Trace", "1"}});
    EXPECT_EQ(headerValues(sent, "X-Admin-Token"), std::vector<std::string>{""})
        << "[" << blank << "]\n"
        << sent;
    EXPECT_EQ(headerValues(sent, "X-Trace"), std::vector<std::string>{" 1"});
  }
}

TEST_F(RequestWire, OrdinaryHeaderValuesAreSentAsGiven) {
  for (const std::string value : {"4711", "a b", " 12", "x\t"}) {
    RecordingServer server;
    const auto sent = sentFor(server, server.url(), {{"x-admin-token", value}});
    EXPECT_EQ(headerValues(sent, "X-Admin-Token"), std::vector<std::string>{" " + value})
        << "[" << value << "]\n"
        << sent;
  }
}

TEST_F(RequestWire, LineBreaksAndNulInHeaderValuesAreRefusedBeforeSending) {
  RecordingServer server;
  const auto url = server.url();
  for (const std::string& value : {std::string("1\r\nX-Other: 1"), std::string("1\n"),
                                   std::string("1\r"), std::string("1\0002", 3)}) {
    HttpRequest request = get(url);
    request.headers = {{"x-admin-token", value}};
    auto res = client_.send(request, 1024);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error(), "Get \"" + url + "\": invalid header field value for \"X-Admin-Token\"");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RequestWire, SpacesInTheAddressAreSentPercentEncoded) {
  const struct {
    std::string path, target;
  } cases[] = {
      {"/fw/app 1.bin", "/fw/app%201.bin"},
      {"/api/x?name=a b", "/api/x?name=a%20b"},
      // Escapes already there stay as they are, and so does a plus.
      {"/fw/app%201.bin?q=%20x", "/fw/app%201.bin?q=%20x"},
      {"/a b?q=c d&e=f+g%2B", "/a%20b?q=c%20d&e=f+g%2B"},
      {"/p q#part two", "/p%20q"},
      {"/fw/\xC3\xA4 x?n=\xC3\xA4", "/fw/%c3%a4%20x?n=%c3%a4"},
  };
  for (const auto& c : cases) {
    RecordingServer server;
    EXPECT_EQ(requestLine(sentFor(server, server.url(c.path), {})), "GET " + c.target + " HTTP/1.1")
        << c.path;
  }
}

TEST_F(RequestWire, ErrorsShowTheAddressAsGiven) {
  RecordingServer server([](const std::string&) { return std::string(); });
  const auto url = server.url("/fw/app 1.bin?name=a b");
  auto res = client_.send(get(url), 1024);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(),
            "Get \"" + url + "\": server closed the connection without a response (EOF)");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(requestLine(server.requests()[0]), "GET /fw/app%201.bin?name=a%20b HTTP/1.1");
}

TEST_F(RequestWire, SpacesInTheHostAreStillRefused) {
  auto res = client_.send(get("http://bad host/"), 1024);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(), "parse \"http://bad host/\": bad hostname");
}

TEST_F(RequestWire, RedirectTargetsWithSpacesAreFollowed) {
  RecordingServer other([](const std::string&) { return httpAnswer(200, "landed"); });
  const auto otherBase = "http://127.0.0.1:" + std::to_string(other.port());
  const struct {
    std::string location, target;
    bool onOther;
  } cases[] = {
      {"/fw/app 1.bin?x=a b", "/fw/app%201.bin?x=a%20b", false},
      {"next step?x=%20y z", "/dir/next%20step?x=%20y%20z", false},
      {otherBase + "/fw/app 2.bin", "/fw/app%202.bin", true},
  };
  for (const auto& c : cases) {
    RecordingServer origin([&](const std::string& request) {
      if (requestLine(request).starts_with("GET /dir/start "))
        return httpAnswer(302, "", "Location: " + c.location + "\r\n");
      return httpAnswer(200, "landed");
    });
    auto res = client_.send(get(origin.url("/dir/start")), 1024);
    ASSERT_TRUE(res.ok()) << c.location << ": " << res.error();
    EXPECT_EQ(res->body, "landed");
    const auto requests = c.onOther ? other.requests() : origin.requests();
    ASSERT_FALSE(requests.empty()) << c.location;
    EXPECT_EQ(requestLine(requests.back()), "GET " + c.target + " HTTP/1.1") << c.location;
  }
}

// Sets (or with nullopt removes) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> old_;
};

// A "proxy" set in the environment the way an operator sets one for the web.
class Proxies : public testing::Test {
 protected:
  void SetUp() override { HALVO_REQUIRE_ISOLATED_NETWORK(); }

  RecordingServer proxy_{[](const std::string&) { return httpAnswer(200, "from the proxy"); }};
  ScopedEnv httpProxy_{"http_proxy", "http://127.0.0.1:" + std::to_string(proxy_.port())};
  ScopedEnv allProxy_{"all_proxy", std::nullopt}, allProxyUpper_{"ALL_PROXY", std::nullopt};
  ScopedEnv noProxy_{"no_proxy", std::nullopt}, noProxyUpper_{"NO_PROXY", std::nullopt};
  HttpClient client_{5s};
};

TEST_F(Proxies, SystemSettingsSendTheRequestThroughTheProxy) {
  RecordingServer server([](const std::string&) { return httpAnswer(200, "direct"); });
  auto res = client_.send(get(server.url("/propcontroller/manifest.php")), 1024);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->body, "from the proxy");
  ASSERT_EQ(proxy_.requests().size(), 1u);
  EXPECT_EQ(requestLine(proxy_.requests()[0]),
            "GET " + server.url("/propcontroller/manifest.php") + " HTTP/1.1");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Proxies, NeverGoesDirectAlsoOnEveryRedirectHop) {
  RecordingServer target([](const std::string&) { return httpAnswer(200, "direct"); });
  RecordingServer origin([&](const std::string&) {
    return httpAnswer(307, "", "Location: " + target.url("/landed") + "\r\n");
  });
  HttpRequest request = get(origin.url("/api/config"));
  request.headers = {{"X-Admin-Token", "4711"}};
  request.proxy = ProxyUse::never;
  auto res = client_.send(request, 1024);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->body, "direct");
  EXPECT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(target.requests().size(), 1u);
  EXPECT_TRUE(proxy_.requests().empty());
}

TEST_F(Proxies, ControllerRequestsGoDirectAndWebServicesUseTheProxy) {
  RecordingServer controller([](const std::string&) { return httpAnswer(200, "{}"); });
  const auto ip = "127.0.0.1:" + std::to_string(controller.port());
  const DeviceClient device;
  EXPECT_TRUE(device.fetchDevice(ip, "/api/config", "4711").ok());
  EXPECT_TRUE(device.postJSONAnswerMap(ip, "/api/device/reboot", "4711", json::object()).ok());
  EXPECT_TRUE(device.postRawJSON(ip, "/api/config", "4711", "{}").ok());
  EXPECT_TRUE(
      device.uploadFirmwareTargetProgress(ip, "4711", "a.bin", "", "IMG", "app", false, nullptr)
          .ok());
  EXPECT_EQ(controller.requests().size(), 4u);
  EXPECT_TRUE(proxy_.requests().empty());

  auto manifest = device.fetchRemoteBytes(controller.url("/manifest.php"));
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  EXPECT_EQ(*manifest, "from the proxy");
  EXPECT_EQ(proxy_.requests().size(), 1u);
}

}  // namespace
}  // namespace halvo
