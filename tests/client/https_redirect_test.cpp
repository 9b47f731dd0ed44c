// A request made over https never follows a redirect to plain http, against a real TLS server on
// loopback whose certificate the client is given to trust.
#include <gtest/gtest.h>

#include <atomic>

#include "client/device_client.h"
#include "testkit/netns.h"
#include "testkit/test_server.h"
#include "testkit/tls_server.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;

class HttpsRedirects : public testing::Test {
 protected:
  void SetUp() override {
    HALVO_REQUIRE_ISOLATED_NETWORK();
    plain_.server().Get("/manifest.json", [this](const auto&, auto& res) {
      ++plainSeen_;
      res.set_content(R"({"version":"6.6.6","sha256":"00"})", "application/json");
    });
    ASSERT_TRUE(plain_.start());
    tls_.server().Get("/manifest.json", [](const auto&, auto& res) {
      res.set_content(R"({"version":"2.1.0"})", "application/json");
    });
    tls_.server().Get("/down", [this](const auto&, auto& res) {
      res.status = 302;
      res.set_header("Location", plain_.url("/manifest.json"));
    });
    tls_.server().Get("/moved", [](const auto&, auto& res) {
      res.status = 302;
      res.set_header("Location", "/manifest.json");
    });
    ASSERT_TRUE(tls_.start());
  }

  DeviceClient client() const {
    HttpClientOptions options;
    options.timeout = 5s;
    options.caFile = tls_.caFile();
    return DeviceClient(options);
  }

  test::TestServer plain_;
  test::TlsTestServer tls_;
  std::atomic<int> plainSeen_{0};
};

TEST_F(HttpsRedirects, AManifestIsNotTakenFromPlainHttp) {
  // Within https the redirect is followed, so the trust and the route are sound.
  const auto kept = client().fetchRemoteJSON(tls_.url("/moved"));
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ((*kept)["version"], "2.1.0");

  const auto down = client().fetchRemoteJSON(tls_.url("/down"));
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error(), "Get \"" + tls_.url("/down") + "\": refused the redirect to " +
                              plain_.url("/manifest.json") +
                              ": a request made over https is not sent on over http");
  EXPECT_EQ(plainSeen_, 0);

  // Over plain http from the start, the same hop is taken.
  const auto plain = client().fetchRemoteJSON(plain_.url("/manifest.json"));
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plainSeen_, 1);
}

}  // namespace
}  // namespace halvo
