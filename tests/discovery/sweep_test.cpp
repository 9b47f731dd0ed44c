#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "discovery/agent.h"
#include "discovery/ipv4.h"
#include "testkit/netns.h"
#include "testkit/test_server.h"

namespace halvo {
namespace {

uint32_t ip(const char* s) {
  return *parseDottedIPv4(s);
}

std::vector<std::string> candidatesFor(std::vector<NetInterface> nics) {
  Agent agent{AgentOptions{systemClock(), [=] { return nics; }}};
  return agent.localIPv4Candidates();
}

std::vector<std::string> block(const std::string& prefix, std::initializer_list<int> skip = {}) {
  std::vector<std::string> out;
  for (int h = 1; h <= 254; ++h)
    if (std::find(skip.begin(), skip.end(), h) == skip.end())
      out.push_back(prefix + std::to_string(h));
  return out;
}

TEST(Candidates, OneBlockPerPrivateAddressAroundTheAddressItself) {
  struct Case {
    const char* addr;
    const char* mask;
    std::vector<std::string> expected;
  } cases[] = {
      {"192.168.1.37", "255.255.255.0", block("192.168.1.", {37})},
      {"192.168.1.37", "255.255.255.192", block("192.168.1.", {37})},
      {"192.168.5.10", "255.255.0.0", block("192.168.5.", {10})},
      {"10.4.0.8", "255.0.0.0", block("10.4.0.", {8})},
      {"172.20.37.9", "255.255.240.0", block("172.20.37.", {9})},
      {"172.32.0.5", "255.255.255.0", {}},
      {"169.254.3.3", "255.255.0.0", {}},
      {"100.64.0.1", "255.192.0.0", {}},
      {"8.8.4.4", "255.255.255.0", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(candidatesFor({{"eth0", true, false, {{ip(c.addr), ip(c.mask)}}}}), c.expected)
        << c.addr << "/" << c.mask;
  }
}

TEST(Candidates, InterfaceLayouts) {
  const IPv4Address a10{ip("192.168.1.10"), ip("255.255.255.0")};
  const IPv4Address a20{ip("192.168.1.20"), ip("255.255.255.0")};
  // Each address is skipped only in its own interface's pass, so the other pass adds it.
  auto both = block("192.168.1.", {10});
  both.push_back("192.168.1.10");
  EXPECT_EQ(candidatesFor({{"eth0", true, false, {a10}}, {"wlan0", true, false, {a20}}}), both);
  EXPECT_TRUE(candidatesFor({{"eth0", false, false, {a10}}, {"lo", true, true, {a20}}}).empty());
  // A point-to-point link needs no broadcast flag.
  EXPECT_EQ(candidatesFor({{"tun0", true, false, {{ip("10.8.0.6"), ip("255.255.255.255")}}}}),
            block("10.8.0.", {6}));
  auto two = candidatesFor({{"eth0", true, false, {a10, {ip("10.1.2.3"), ip("255.255.255.0")}}},
                            {"eth1", true, false, {a10}}});
  // No repeats; the shared address is skipped by both interfaces' own passes.
  EXPECT_EQ(two.size(), 253u + 253u);
  EXPECT_EQ(two.front(), "192.168.1.1");
  EXPECT_EQ(two[253], "10.1.2.1");
  EXPECT_EQ(std::count(two.begin(), two.end(), "192.168.1.10"), 0);
}

// Devices answering the state probe on addresses of a veth pair inside the test's own
// network. Every other address of the /24 stays silent, so the sweep also meets time-outs.
struct SweepTest : testing::Test {
  test::VethPair veth{"hvs0", "hvs1"};
  std::vector<std::unique_ptr<test::TestServer>> servers;

  void serve(const std::string& addr, httplib::Server::Handler handler) {
    ASSERT_TRUE(veth.addPeerAddress(addr + "/32"));
    auto s = std::make_unique<test::TestServer>();
    s->server().Get("/api/state", std::move(handler));
    ASSERT_TRUE(s->start(addr, 80)) << addr;
    servers.push_back(std::move(s));
  }

  static httplib::Server::Handler reply(int status, std::string body) {
    return [=](const httplib::Request& req, httplib::Response& res) {
      EXPECT_EQ(req.get_param_value("minimal"), "1");
      EXPECT_FALSE(req.has_header("X-Admin-Token"));
      res.status = status;
      if (!body.empty()) res.set_content(body, "application/json");
    };
  }
};

TEST_F(SweepTest, AddsOnlyControllersThatAnswerInTime) {
  HALVO_REQUIRE_VETH(veth);
  ASSERT_TRUE(veth.addHostAddress("10.77.0.1/24"));
  const std::string controller =
      R"({"chip":"C10","device":"Door","board":"halvo-io","fw":"1.4.0"})";
  serve("10.77.0.10", reply(200, controller));
  serve(
      "10.77.0.11",
      reply(200,
            R"({"device":"WLED-Strip","board":"esp32","fw":"0.14","allow_credential_mesh":true})"));
  serve("10.77.0.12", reply(204, ""));
  serve("10.77.0.13", reply(200, "[" + controller + "]"));
  serve("10.77.0.14",
        reply(200, R"({"chip":"big","device":"Halvo","pad":")" + std::string(40'000, 'x') + "\"}"));
  serve("10.77.0.15", [&](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    res.set_content(R"({"chip":"slow","device":"Halvo Slow"})", "application/json");
  });
  serve("10.77.0.16", reply(500, controller));
  serve("10.77.0.17", reply(200, R"({"hostname":"halvo-lamp"}   )"));

  Agent agent{AgentOptions{systemClock(), [&] {
                             return std::vector<NetInterface>{
                                 {"hvs0", true, false, {{ip("10.77.0.1"), ip("255.255.255.0")}}}};
                           }}};
  // An instrumented build on a loaded machine may answer late in one sweep; the others can
  // never answer in time or as a controller, however many sweeps there are.
  for (int sweep = 0; sweep < 5 && agent.listDevices().size() < 2; ++sweep) agent.httpSweep();

  std::vector<std::string> ids;
  for (const auto& d : agent.listDevices()) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"C10|10.77.0.10", "halvo-lamp|10.77.0.17"}));
}

TEST_F(SweepTest, BodyCutAt32KiBStillParsesWhenTheObjectEndsInside) {
  HALVO_REQUIRE_VETH(veth);
  // The object closes within the first 32 KiB; the white space after it is never read.
  serve("10.77.0.20", reply(200, R"({"chip":"pad","device":"Halvo"})" + std::string(40'000, ' ')));
  Agent agent;
  agent.probeDeviceByHTTP("10.77.0.20");
  ASSERT_EQ(agent.listDevices().size(), 1u);
  EXPECT_EQ(agent.listDevices()[0].id, "pad|10.77.0.20");
}

}  // namespace
}  // namespace halvo
