#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <map>

#include "common/fd.h"
#include "sim/sim_process.h"
#include "testkit/netns.h"
#include "testkit/wait.h"

namespace halvo::test {
namespace {

sockaddr_in addressOf(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Stands for the manager's listener: port 41000 of 127.0.0.1. It shares the port with the
// simulator's 0.0.0.0:41000 through address reuse, and being the more specific binding it
// receives every datagram sent to 127.0.0.1:41000.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const auto a = addressOf("127.0.0.1", 41000);
    ok_ = ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  bool ok() const { return ok_; }

  // Sends to the simulator through an address only it listens on.
  void send(const std::string& payload) {
    const auto to = addressOf("127.0.0.5", 41000);
    ::sendto(fd_.get(), payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
  }

  // Datagrams until `count` arrived or `waitMs` passed without one; by sender address.
  std::multimap<std::string, std::string> receive(size_t count, int waitMs = 1500) {
    std::multimap<std::string, std::string> got;
    while (got.size() < count) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, waitMs) <= 0) break;
      char buf[4096];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) break;
      char ip[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      got.emplace(ip, std::string(buf, static_cast<size_t>(n)));
    }
    return got;
  }

 private:
  UniqueFd fd_;
  bool ok_ = false;
};

json fleetWithUdp(json udp) {
  return {{"controllers",
           json::array(
               {controllerAt("127.0.0.11", {{"name", "Vault Door"},
                                            {"chip", "C1"},
                                            {"fw", "2.0.3"},
                                            {"chip_rev", 3},
                                            {"reboot_ms", 3000}}),
                controllerAt("127.0.0.12", {{"name", "Safe"},
                                            {"allow_credential_mesh", false},
                                            {"announce_patch", {{"room", "Patched"}}}}),
                controllerAt("127.0.0.13", {{"name", "Laser Grid"}, {"udp", false}}),
                controllerAt("127.0.0.14", {{"name", "Lamp"}, {"faults", {{{"kind", "wled"}}}}})})},
          {"udp", udp}};
}

TEST(Udp, EachQueryGetsOneAnnouncementPerAnnouncingController) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  SimProcess sim;
  ASSERT_TRUE(sim.start(fleetWithUdp(json::object()))) << sim.stderrText();
  Listener listener;
  ASSERT_TRUE(listener.ok());

  listener.send("HV_DISCOVERY_QUERY");
  auto got = listener.receive(3, 1000);
  ASSERT_EQ(got.size(), 2u);
  const json vault = parseOneObject(got.find("127.0.0.11")->second).value();
  EXPECT_EQ(vault, json({{"type", "halvo_discovery"},
                         {"ip", "127.0.0.11"},
                         {"chip", "C1"},
                         {"device", "Vault Door"},
                         {"room", ""},
                         {"hostname", "halvo-c1"},
                         {"chip_model", "ESP32-S3"},
                         {"chip_rev", 3},
                         {"board", "halvo-main-eth"},
                         {"fw", "2.0.3"},
                         {"allow_credential_mesh", true}}));
  const json safe = parseOneObject(got.find("127.0.0.12")->second).value();
  EXPECT_EQ(safe["room"], "Patched");
  EXPECT_EQ(safe["allow_credential_mesh"], false);

  const json line = sim.waitForRecord([](const json& l) { return l["server"] == "udp"; });
  EXPECT_EQ(line["query"], true);
  EXPECT_EQ(line["peer"], "127.0.0.1:41000");
  EXPECT_EQ(line["announced"], json::array({"Vault Door", "Safe"}));

  // Anything but the query is not answered; a line end after it is tolerated.
  listener.send("{\"type\":\"halvo_discovery\"}");
  EXPECT_TRUE(listener.receive(1, 300).empty());
  listener.send("HV_DISCOVERY_QUERY\n");
  EXPECT_EQ(listener.receive(2).size(), 2u);

  // A controller that is restarting stays silent.
  ASSERT_EQ(simClient("127.0.0.11").Post("/api/device/reboot", "{}", "application/json")->status,
            200);
  ASSERT_TRUE(waitFor([] { return !simClient("127.0.0.11").Get("/api/state"); }));
  listener.send("HV_DISCOVERY_QUERY");
  got = listener.receive(2, 500);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.begin()->first, "127.0.0.12");
}

TEST(Udp, PeriodicAnnouncementsNeedNoQuery) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  SimProcess sim;
  ASSERT_TRUE(sim.start(fleetWithUdp({{"announce_every_ms", 100}, {"announce_to", {"127.0.0.1"}}})))
      << sim.stderrText();
  Listener listener;
  ASSERT_TRUE(listener.ok());
  const auto got = listener.receive(6);
  EXPECT_EQ(got.size(), 6u);
  EXPECT_EQ(got.count("127.0.0.13") + got.count("127.0.0.14"), 0u);
}

TEST(Udp, APortHeldWithoutReuseLeavesTheSimulatorWithoutUdp) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  // The manager binds 0.0.0.0:41000 without any reuse option.
  UniqueFd manager(::socket(AF_INET, SOCK_DGRAM, 0));
  const auto any = addressOf("0.0.0.0", 41000);
  ASSERT_EQ(::bind(manager.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  SimProcess sim;
  ASSERT_TRUE(sim.start(fleetWithUdp(json::object()))) << sim.stderrText();
  EXPECT_NE(sim.stderrText().find("UDP port 41000 cannot be bound"), std::string::npos);
  EXPECT_NE(sim.stderrText().find("going on without UDP"), std::string::npos);
  EXPECT_EQ(simClient("127.0.0.11").Get("/api/state")->status, 200);
}

}  // namespace
}  // namespace halvo::test
