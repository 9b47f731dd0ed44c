#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "client/http_client.h"
#include "raw_server.h"
#include "testkit/netns.h"
#include "testkit/test_server.h"
#include "testkit/tls_server.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using test::RawServer;

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

HttpRequest post(const std::string& url, std::string body) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.body = std::move(body);
  return r;
}

std::string failure(const HttpClient& client, const HttpRequest& request) {
  auto res = client.send(request, 1 << 20);
  EXPECT_FALSE(res.ok()) << "status " << (res.ok() ? res->status : 0);
  return res.error();
}

std::string peerOf(const RawServer& s) {
  return "127.0.0.1:" + std::to_string(s.port());
}

// Sets a per-namespace kernel setting for the life of the object.
class ScopedSysctl {
 public:
  ScopedSysctl(std::string path, const std::string& value) : path_(std::move(path)) {
    std::ifstream(path_) >> old_;
    std::ofstream(path_) << value;
  }
  ~ScopedSysctl() { std::ofstream(path_) << old_; }

 private:
  std::string path_, old_;
};

class TransportErrors : public testing::Test {
 protected:
  void SetUp() override { HALVO_REQUIRE_ISOLATED_NETWORK(); }
  HttpClient client_{5s};
};

TEST_F(TransportErrors, ClosedPortIsRefused) {
  const int port = test::closedPort();
  const auto url = "http://127.0.0.1:" + std::to_string(port) + "/api/config";
  EXPECT_EQ(failure(client_, get(url)), "Get \"" + url + "\": dial tcp 127.0.0.1:" +
                                            std::to_string(port) + ": connect: connection refused");
}

TEST_F(TransportErrors, ResetWhileWaitingForTheAnswer) {
  RawServer server([](int fd) {
    test::readRequest(fd);
    test::resetOnClose(fd);
  });
  const auto url = server.url("/api/device/reboot");
  EXPECT_EQ(failure(client_, post(url, "{}")),
            "Post \"" + url + "\": read tcp " + peerOf(server) + ": connection reset by peer");
}

TEST_F(TransportErrors, ResetWhileTheBodyIsSent) {
  RawServer server([](int fd) {
    test::readRequest(fd, 64 * 1024);
    test::resetOnClose(fd);
  });
  const auto url = server.url("/api/ota/upload");
  const auto text = failure(client_, post(url, std::string(32 << 20, 'x')));
  // libcurl also reads while it sends, so the reset may meet either side of the socket.
  EXPECT_TRUE(
      text == "Post \"" + url + "\": read tcp " + peerOf(server) + ": connection reset by peer" ||
      text == "Post \"" + url + "\": write tcp " + peerOf(server) + ": connection reset by peer")
      << text;
}

TEST_F(TransportErrors, WriteAfterTheResetIsABrokenPipe) {
  // The server shuts its side and resets; by the time the client writes again its socket
  // has already taken the reset, and the kernel answers that write with EPIPE.
  RawServer server([](int fd) {
    test::readRequest(fd, 0);
    ::shutdown(fd, SHUT_WR);
    test::resetOnClose(fd);
  });
  const auto url = server.url("/api/ota/upload");
  EXPECT_EQ(failure(client_, post(url, std::string(32 << 20, 'x'))),
            "Post \"" + url + "\": write tcp " + peerOf(server) + ": broken pipe");
}

TEST_F(TransportErrors, ServerThatClosesWithoutAnswer) {
  RawServer server([](int fd) { test::readRequest(fd); });
  const auto url = server.url();
  EXPECT_EQ(failure(client_, get(url)),
            "Get \"" + url + "\": server closed the connection without a response (EOF)");
}

TEST_F(TransportErrors, SilentServerRunsIntoTheRequestLimit) {
  RawServer server([](int fd) {
    test::readRequest(fd);
    test::waitForPeerClose(fd);
  });
  const HttpClient client(300ms);
  const auto url = server.url("/api/state?minimal=1");
  EXPECT_EQ(failure(client, get(url)),
            "Get \"" + url +
                "\": context deadline exceeded (request limit of 300ms ran out while awaiting "
                "the response)");
}

TEST_F(TransportErrors, UnansweredConnectRunsIntoTheRequestLimit) {
  test::SynBlackHole hole;
  const HttpClient client(300ms);
  EXPECT_EQ(failure(client, get(hole.url())),
            "Get \"" + hole.url() +
                "\": context deadline exceeded (request limit of 300ms ran out while "
                "connecting)");
}

TEST_F(TransportErrors, ConnectTimerGivesAnIoTimeout) {
  test::SynBlackHole hole;
  const HttpClient client(HttpClientOptions{5s, 300ms});
  EXPECT_EQ(failure(client, get(hole.url())),
            "Get \"" + hole.url() + "\": dial tcp " + hole.peer() + ": i/o timeout");
}

TEST_F(TransportErrors, KernelGivingUpOnTheConnectIsAConnectionTimeout) {
  // One SYN retry: the kernel gives up after about three seconds instead of two minutes.
  ScopedSysctl retries("/proc/sys/net/ipv4/tcp_syn_retries", "1");
  test::SynBlackHole hole;
  const HttpClient client(20s);
  EXPECT_EQ(failure(client, get(hole.url())), "Get \"" + hole.url() + "\": dial tcp " +
                                                  hole.peer() + ": connect: connection timed out");
}

TEST_F(TransportErrors, AddressWithoutRouteIsUnreachable) {
  // This namespace has nothing but loopback.
  EXPECT_EQ(failure(client_, get("http://10.255.255.1/api/config")),
            "Get \"http://10.255.255.1/api/config\": dial tcp 10.255.255.1:80: connect: network "
            "is unreachable");
}

TEST_F(TransportErrors, UnreachableRouteIsNoRouteToHost) {
  ASSERT_TRUE(test::run("ip route add unreachable 10.201.0.0/16"));
  const auto text = failure(client_, get("http://10.201.0.9/api/config"));
  test::run("ip route del unreachable 10.201.0.0/16");
  EXPECT_EQ(text,
            "Get \"http://10.201.0.9/api/config\": dial tcp 10.201.0.9:80: connect: no route to "
            "host");
}

TEST_F(TransportErrors, ResetAfterTheHeadKeepsWhatArrived) {
  RawServer server([](int fd) {
    test::readRequest(fd);
    test::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
    std::this_thread::sleep_for(50ms);
    test::resetOnClose(fd);
  });
  auto res = client_.send(get(server.url()), 1 << 20);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "0123456789");
  ASSERT_TRUE(res->bodyError.has_value());
  EXPECT_TRUE(res->bodyError->text.ends_with("connection reset by peer")) << res->bodyError->text;
}

// Records what reached it: method, body and the secret headers.
struct Seen {
  std::string method, body, contentType;
  bool adminToken = false, apiKey = false, trace = false;
};

class Redirects : public testing::Test {
 protected:
  void SetUp() override {
    HALVO_REQUIRE_ISOLATED_NETWORK();
    for (auto* s : {&a_, &b_, &c_}) {
      s->server().Get("/seen", [this](const auto& req, auto& res) { record(req, res); });
      s->server().Post("/seen", [this](const auto& req, auto& res) { record(req, res); });
    }
    ASSERT_TRUE(a_.start("127.0.0.1"));
    ASSERT_TRUE(b_.start("127.0.0.1"));
    // Same port as the first server, other host.
    ASSERT_TRUE(c_.start("127.0.0.2", a_.port()));
  }

  // Makes a_ answer path with a redirect to target.
  void redirect(const std::string& path, const std::string& target, int status = 302) {
    auto handler = [target, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", target);
      res.set_content("moved", "text/plain");
    };
    a_.server().Get(path, handler);
    a_.server().Post(path, handler);
  }

  void record(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    seen_ = {req.method,
             req.body,
             req.get_header_value("Content-Type"),
             req.has_header("X-Admin-Token"),
             req.has_header("X-Api-Key"),
             req.has_header("X-Trace")};
    res.set_content("landed", "text/plain");
  }

  Seen seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  test::TestServer a_, b_, c_;
  HttpClient client_{5s};
  std::mutex mu_;
  Seen seen_;
};

TEST_F(Redirects, SecretHeadersStayWithTheirOrigin) {
  redirect("/same", "/seen");
  redirect("/other-port", b_.url("/seen"));
  redirect("/other-host", "http://127.0.0.2:" + std::to_string(a_.port()) + "/seen");
  const struct {
    std::string path;
    bool secretsKept;
  } cases[] = {{"/same", true}, {"/other-port", false}, {"/other-host", false}};
  for (const auto& c : cases) {
    HttpRequest request = get(a_.url(c.path));
    request.headers = {{"X-Admin-Token", "4711"}, {"x-api-key", "k"}, {"X-Trace", "1"}};
    auto res = client_.send(request, 1024);
    ASSERT_TRUE(res.ok()) << res.error();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "landed");
    const auto s = seen();
    EXPECT_EQ(s.adminToken, c.secretsKept) << c.path;
    EXPECT_EQ(s.apiKey, c.secretsKept) << c.path;
    EXPECT_TRUE(s.trace) << c.path;
  }
}

TEST_F(Redirects, MethodAndBodyFollowTheStatus) {
  const struct {
    int status;
    std::string method, body;
  } cases[] = {{301, "GET", ""},
               {302, "GET", ""},
               {303, "GET", ""},
               {307, "POST", "{\"a\":1}"},
               {308, "POST", "{\"a\":1}"}};
  for (const auto& c : cases) {
    const auto path = "/post-" + std::to_string(c.status);
    redirect(path, "/seen", c.status);
    HttpRequest request = post(a_.url(path), "{\"a\":1}");
    request.headers = {{"Content-Type", "application/json"}};
    auto res = client_.send(request, 1024);
    ASSERT_TRUE(res.ok()) << res.error();
    const auto s = seen();
    EXPECT_EQ(s.method, c.method) << c.status;
    EXPECT_EQ(s.body, c.body) << c.status;
    EXPECT_EQ(s.contentType, c.method == "POST" ? "application/json" : "") << c.status;
  }
}

// Left unfollowed, a redirect that would drop the body is itself the answer, and nothing is
// fetched in place of the request; the rest are followed as ever.
TEST_F(Redirects, ARedirectThatWouldDropTheBodyCanBeTheAnswer) {
  HttpClientOptions options{5s};
  options.followBodyDroppingRedirects = false;
  const HttpClient client(options);
  for (int status : {301, 302, 303, 307, 308})
    redirect("/drop-" + std::to_string(status), "/seen", status);
  const struct {
    int status;
    std::string method;
    bool followed;
  } cases[] = {{301, "POST", false}, {302, "POST", false}, {303, "POST", false},
               {307, "POST", true},  {308, "POST", true},  {301, "GET", true},
               {302, "GET", true},   {303, "GET", true}};
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu_);
      seen_ = {};
    }
    const auto url = a_.url("/drop-" + std::to_string(c.status));
    HttpRequest request = c.method == "GET" ? get(url) : post(url, "{\"a\":1}");
    auto res = client.send(request, 1024);
    ASSERT_TRUE(res.ok()) << res.error();
    const std::string what = c.method + " " + std::to_string(c.status);
    EXPECT_EQ(res->status, c.followed ? 200 : c.status) << what;
    EXPECT_EQ(res->body, c.followed ? "landed" : "moved") << what;
    EXPECT_EQ(seen().method, c.followed ? c.method : "") << what;
    EXPECT_EQ(seen().body, c.followed && c.method == "POST" ? "{\"a\":1}" : "") << what;
  }
}

TEST_F(Redirects, EndlessRedirectsStop) {
  redirect("/loop", "/loop");
  const auto url = a_.url("/loop");
  EXPECT_EQ(failure(client_, get(url)), "Get \"" + url + "\": stopped after 10 redirects");
}

// A server whose certificate for 127.0.0.1 signs itself, as a device or a stray server might
// have: the client trusts the system's store, not that file.
TEST(Https, SelfSignedServerIsRefused) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  test::TlsTestServer tls;
  std::atomic<int> served{0};
  tls.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("{}", "application/json");
  });
  ASSERT_TRUE(tls.start());

  const HttpClient client(5s);
  const auto url = tls.url("/");
  HttpRequest request = get(url);
  request.headers = {{"X-Api-Key", "secret"}};
  EXPECT_EQ(failure(client, request),
            "Get \"" + url + "\": tls: ssl certificate problem: self-signed certificate");
  EXPECT_EQ(served, 0);
}

TEST(SharedClient, ManyThreadsAtOnce) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  test::TestServer server;
  server.server().Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(req.matches[1]) + std::string(100000, '.'), "text/plain");
  });
  ASSERT_TRUE(server.start());
  const HttpClient client(10s);
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const auto n = std::to_string(t * 100 + i);
        auto res = client.send(get(server.url("/n/" + n)), 1 << 20);
        if (res.ok() && res->body == n + std::string(100000, '.')) ++right;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(right, 200);
}

TEST(TransportRequests, UnusableAddressesFailBeforeAnythingIsSent) {
  const HttpClient client(5s);
  EXPECT_EQ(failure(client, get("http://bad host/")).rfind("parse \"http://bad host/\": ", 0), 0u);
  EXPECT_EQ(failure(client, get("ftp://127.0.0.1/x")),
            "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
  HttpRequest smuggled = get("http://127.0.0.1:1/");
  smuggled.headers = {{"x-admin-token", "1234\r\nX-Other: 1"}};
  EXPECT_EQ(failure(client, smuggled),
            "Get \"http://127.0.0.1:1/\": invalid header field value for \"X-Admin-Token\"");
}

}  // namespace
}  // namespace halvo
