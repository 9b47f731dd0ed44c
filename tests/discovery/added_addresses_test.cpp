/*
 * Follows addresses a user adds by hand from their written form to the answers they give. The
 * AddressEntries tests need no servers: they check parsing, expansion, and how added addresses
 * join an agent's sweep targets. The AddedAddressServers tests put small HTTP servers on loopback
 * addresses and let an agent sweep or probe them. Agents get their interface list from a lambda,
 * so the targets do not depend on the machine's real interfaces.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "common/fd.h"
#include "discovery/added_addresses.h"
#include "discovery/address_probe.h"
#include "discovery/agent.h"
#include "discovery/ipv4.h"
#include "testkit/netns.h"
#include "testkit/test_server.h"

namespace halvo {
namespace {

// Rows with an error text leave the other fields at their defaults, since a refused entry has no
// hosts to compare.
TEST(AddressEntries, CheckedAndExpanded) {
  struct Case {
    const char* entry;
    const char* error;  // empty when taken
    const char* first = "";
    const char* last = "";
    // Usable hosts, without the network and broadcast addresses: /22 gives 1024 - 2 = 1022 and /30
    // gives 4 - 2 = 2. /31 and /32 keep all their addresses, 2 and 1.
    size_t count = 0;
  } cases[] = {
      {"10.1.2.3", "", "10.1.2.3", "10.1.2.3", 1},
      {" 192.168.7.9\t", "", "192.168.7.9", "192.168.7.9", 1},
      {"10.1.2.3/32", "", "10.1.2.3", "10.1.2.3", 1},
      {"10.1.2.4/31", "", "10.1.2.4", "10.1.2.5", 2},
      {"10.1.2.4/30", "", "10.1.2.5", "10.1.2.6", 2},
      {"10.1.2.0/24", "", "10.1.2.1", "10.1.2.254", 254},
      {"10.1.2.77/24", "", "10.1.2.1", "10.1.2.254", 254},  // host bits cleared
      {"172.16.0.0/22", "", "172.16.0.1", "172.16.3.254", 1022},
      {"172.31.252.0/22", "", "172.31.252.1", "172.31.255.254", 1022},
      {"8.8.8.8", "8.8.8.8: not a private IPv4 address"},
      {"127.0.0.1", "127.0.0.1: not a private IPv4 address"},
      {"169.254.1.1", "169.254.1.1: not a private IPv4 address"},
      {"100.64.0.0/24", "100.64.0.0/24: not a private IPv4 range"},
      {"172.15.252.0/22", "172.15.252.0/22: not a private IPv4 range"},
      {"172.32.0.0/24", "172.32.0.0/24: not a private IPv4 range"},
      {"10.0.0.0/16", "10.0.0.0/16: ranges may span at most /22 (1024 addresses)"},
      {"10.0.0.0/21", "10.0.0.0/21: ranges may span at most /22 (1024 addresses)"},
      {"8.0.0.0/8", "8.0.0.0/8: ranges may span at most /22 (1024 addresses)"},
      {"10.0.0.x", "10.0.0.x: not an IPv4 address or CIDR range"},
      {"10.0.0.0/33", "10.0.0.0/33: not an IPv4 address or CIDR range"},
      {"10.0.0.0/", "10.0.0.0/: not an IPv4 address or CIDR range"},
      {"10.0.0.0/024", "10.0.0.0/024: not an IPv4 address or CIDR range"},
      {"10.0.0.0/2a", "10.0.0.0/2a: not an IPv4 address or CIDR range"},
      {"010.0.0.1", "010.0.0.1: not an IPv4 address or CIDR range"},
      {"10.0.0.1 /32", "10.0.0.1 /32: not an IPv4 address or CIDR range"},
      {"door.local", "door.local: not an IPv4 address or CIDR range"},
      {"", "\"\": not an IPv4 address or CIDR range"},
  };
  for (const auto& c : cases) {
    const auto range = parseAddressEntry(c.entry);
    if (*c.error != '\0') {
      ASSERT_FALSE(range) << c.entry;
      EXPECT_EQ(range.error(), c.error);
      EXPECT_EQ(range.failure().kind, ErrorKind::BadInput);
      continue;
    }
    ASSERT_TRUE(range) << c.entry << ": " << range.error();
    const auto hosts = range->hosts();
    // Must hold before front() and back() are read, which an empty list does not allow.
    ASSERT_EQ(hosts.size(), c.count) << c.entry;
    EXPECT_EQ(formatIPv4(hosts.front()), c.first) << c.entry;
    EXPECT_EQ(formatIPv4(hosts.back()), c.last) << c.entry;
  }
}

TEST(AddressEntries, ExpandKeepsTheOrderWrittenOnceEachAndNamesRefusedEntries) {
  const auto expanded =
      expandAddressEntries({"10.0.0.9", "10.0.0.8/30", "8.8.8.8", "10.0.0.10", "10.0.0.0/8"});
  EXPECT_EQ(expanded.addresses, (std::vector<std::string>{"10.0.0.9", "10.0.0.10"}));
  ASSERT_EQ(expanded.refused.size(), 2u);
  EXPECT_EQ(expanded.refused[0].text, "8.8.8.8: not a private IPv4 address");
  EXPECT_EQ(expanded.refused[1].text, "10.0.0.0/8: ranges may span at most /22 (1024 addresses)");
}

TEST(AddressEntries, SweepAsksLocalCandidatesThenAddedAddressesOnce) {
  const NetInterface eth{"eth0", true, false, {{*parseDottedIPv4("10.5.0.1"), 0xFFFFFF00u}}};
  Agent agent{AgentOptions{systemClock(), [=] { return std::vector<NetInterface>{eth}; }}};
  EXPECT_EQ(agent.sweepTargets().size(), 253u);  // nothing added: the sweep as it was
  agent.setAddedAddresses({"10.5.0.7", "10.9.0.3", "10.5.0.1"});
  const auto targets = agent.sweepTargets();
  ASSERT_EQ(targets.size(), 255u);
  EXPECT_EQ(targets.front(), (SweepTarget{"10.5.0.2", FoundBy::Sweep}));
  // 10.5.0.7 is a local candidate already; the computer's own 10.5.0.1 is not, so it is asked.
  EXPECT_EQ(targets[253], (SweepTarget{"10.9.0.3", FoundBy::AddedAddress}));
  EXPECT_EQ(targets[254], (SweepTarget{"10.5.0.1", FoundBy::AddedAddress}));
}

const char* kControllerState =
    R"({"chip":"AA01","device":"Door","room":"Hall","board":"halvo-io","fw":"2.1.0"})";

// Servers on loopback addresses of their own, port 80 as the sweep asks.
struct AddedAddressServers : testing::Test {
  void SetUp() override {
    HALVO_REQUIRE_ISOLATED_NETWORK();
    // The state is sent only for minimal=1, so a request without that parameter gets no body and
    // the controller would not be recognised.
    controller.server().Get("/api/state", [](const httplib::Request& req, httplib::Response& res) {
      if (req.get_param_value("minimal") == "1")
        res.set_content(kControllerState, "application/json");
    });
    // Valid JSON that lacks a controller's keys: it answers, yet must be rejected.
    printer.server().Get("/api/state", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"name":"printer","toner":40})", "application/json");
    });
    // With no handler for /api/state, this server answers that path with 404, which differs from
    // an address where nothing listens.
    missing.server().Get("/other", [](const httplib::Request&, httplib::Response&) {});
    ASSERT_TRUE(controller.start("127.0.0.21", 80));
    ASSERT_TRUE(printer.start("127.0.0.22", 80));
    ASSERT_TRUE(missing.start("127.0.0.24", 80));
  }

  test::TestServer controller, printer, missing;
};

TEST_F(AddedAddressServers, SweepFindsAControllerAtAnAddedAddressAlone) {
  // Without interfaces there are no local candidates, so the first sweep finds nothing and the
  // device found later can only come from the added addresses.
  Agent agent{AgentOptions{systemClock(), [] { return std::vector<NetInterface>{}; }}};
  agent.httpSweep();
  EXPECT_TRUE(agent.listDevices().empty());
  // One address of each kind: a printer, a controller, and one without a server. These are
  // loopback addresses, which parseAddressEntry refuses; setAddedAddresses is given them directly,
  // without that check.
  agent.setAddedAddresses({"127.0.0.22", "127.0.0.21", "127.0.0.25"});
  agent.httpSweep();
  const auto devices = agent.listDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, "AA01|127.0.0.21");
  EXPECT_EQ(devices[0].room, "Hall");

  // The journal names how it was found, and the sweep's figures count every address it asked.
  const auto s = agent.discoverySnapshot();
  ASSERT_EQ(s.controllers.size(), 1u);
  EXPECT_EQ(s.controllers[0].firstBy, FoundBy::AddedAddress);
  ASSERT_FALSE(s.sweeps.empty());
  const auto& sweep = s.sweeps.back();
  // The figures must add up: 3 probed are 2 answered and 1 silent, and the 2 answered are 1
  // accepted and 1 rejected.
  EXPECT_EQ(sweep.probed, 3u);
  EXPECT_EQ(sweep.answered, 2u);
  EXPECT_EQ(sweep.accepted, 1u);
  EXPECT_EQ(sweep.rejected, 1u);
  EXPECT_EQ(sweep.silent, 1u);
}

TEST_F(AddedAddressServers, ProbeSaysWhatEachAddressIs) {
  Agent agent{AgentOptions{systemClock(), [] { return std::vector<NetInterface>{}; }}};
  // The listener has to be running before the announcements start, or the probe would have no UDP
  // answer to report.
  ASSERT_TRUE(agent.startListener().ok());
  // The controller's announcement, from its own address, while the probe waits for answers.
  std::atomic<bool> probing{true};
  // Sends again every 20 ms, because a single datagram could arrive before the probe begins to
  // wait.
  std::thread announcer([&] {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    // Binding to the controller's address makes it the source of each datagram. Unbound, the
    // socket would send from an address the kernel picks, and the announcement would not match
    // 127.0.0.21.
    inet_pton(AF_INET, "127.0.0.21", &from.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(kDiscoveryPort);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from);
    const std::string ann = R"({"type":"halvo_discovery","chip":"AA01","device":"Door"})";
    while (probing) {
      ::sendto(fd.get(), ann.data(), ann.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto results =
      probeAddresses(agent, {"127.0.0.21", "127.0.0.22", "127.0.0.23", "127.0.0.24", "127.0.0.99"});
  probing = false;
  // Joined before the first ASSERT below: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  announcer.join();

  // Results are read by index below, in the order the addresses were passed.
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0].verdict(), ProbeVerdict::Controller);
  ASSERT_TRUE(results[0].device);
  EXPECT_EQ(results[0].device->id, "AA01|127.0.0.21");
  // The firmware version can only come from the HTTP state, as the announcement carries none; "udp
  // answered" comes from the announcement.
  EXPECT_EQ(probeLine(results[0]),
            "controller 127.0.0.21: Door (chip AA01, fw 2.1.0); http 200; udp answered");
  EXPECT_EQ(probeLine(results[1]),
            "not-a-controller 127.0.0.22: JSON without the keys of a controller's state; http "
            "200; no udp answer");
  EXPECT_EQ(probeLine(results[2]),
            "silent 127.0.0.23: no HTTP answer: dial tcp 127.0.0.23:80: connect: connection "
            "refused; no udp answer");
  // A 404 is still an answer, so the verdict is not-a-controller rather than silent.
  EXPECT_EQ(probeLine(results[3]), "not-a-controller 127.0.0.24: HTTP status 404; no udp answer");
  EXPECT_EQ(results[4].verdict(), ProbeVerdict::Silent);
  // The probe reads answers; it does not put them in the registry (the announcement does).
  for (const auto& d : agent.listDevices()) EXPECT_EQ(d.id, "AA01|127.0.0.21");
}

TEST_F(AddedAddressServers, ProbeOfRefusedEntriesSendsNothing) {
  Agent agent{AgentOptions{systemClock(), [] { return std::vector<NetInterface>{}; }}};
  const auto probed = probeAddressEntries(agent, {"127.0.0.21", "10.0.0.0/20"});
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error(),
            "127.0.0.21: not a private IPv4 address\n"
            "10.0.0.0/20: ranges may span at most /22 (1024 addresses)");
}

}  // namespace
}  // namespace halvo
