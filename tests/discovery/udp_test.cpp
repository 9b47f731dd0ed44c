#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include "common/fd.h"
#include "discovery/agent.h"
#include "discovery/discovery_report.h"
#include "testkit/netns.h"
#include "testkit/wait.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;

sockaddr_in address(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// The address the listener tests send from: a controller's, on loopback of the test's own
// network, since no announcement from a loopback address is taken.
constexpr const char* kSender = "10.79.5.1";

// From `from` (bound) or, when empty, from whatever address the system picks.
void sendDatagram(const std::string& payload, const std::string& to = kSender,
                  const std::string& from = kSender) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  if (!from.empty()) {
    auto own = address(from, 0);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&own), sizeof own);
  }
  auto a = address(to, kDiscoveryPort);
  ::sendto(fd.get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

std::string announcementText(const std::string& chip, const std::string& extra = "") {
  return R"({"type":"halvo_discovery","chip":")" + chip + R"(","device":"Door")" + extra + "}";
}

struct ListenerTest : testing::Test {
  void SetUp() override {
    HALVO_REQUIRE_ISOLATED_NETWORK();
    ASSERT_TRUE(test::run(std::string("ip addr add ") + kSender + "/32 dev lo"));
    ASSERT_TRUE(agent->startListener().ok());
    ASSERT_TRUE(test::waitFor([this] { return agent->isListening(); }));
  }
  std::unique_ptr<Agent> agent = std::make_unique<Agent>(
      AgentOptions{systemClock(), [] { return std::vector<NetInterface>{}; }});

  // A valid announcement sent last acts as a barrier: once it is listed, every datagram sent
  // before it has been handled.
  std::vector<Device> listAfterBarrier() {
    sendDatagram(announcementText("barrier"));
    EXPECT_TRUE(test::waitFor([&] {
      for (const auto& d : agent->listDevices())
        if (d.chip == "barrier") return true;
      return false;
    }));
    std::vector<Device> out;
    for (auto& d : agent->listDevices())
      if (d.chip != "barrier") out.push_back(d);
    return out;
  }
};

TEST_F(ListenerTest, AcceptsAnnouncementsFromTheSender) {
  sendDatagram(announcementText("A1", R"(,"chip_rev":"r2","ip":"0.0.0.0")"));
  const auto list = listAfterBarrier();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, std::string("A1|") + kSender);
  EXPECT_EQ(list[0].chipRev, json("r2"));
}

TEST_F(ListenerTest, DropsEverythingThatIsNotOneAnnouncementObject) {
  std::string oversize = announcementText("big", R"(,"pad":")" + std::string(5000, 'x') + "\"");
  const std::string bad[] = {
      "HV_DISCOVERY_QUERY",
      R"([{"type":"halvo_discovery","chip":"arr"}])",
      R"("halvo_discovery")",
      announcementText("trail") + " x",
      announcementText("two") + announcementText("two"),
      R"({"type":"HALVO_DISCOVERY","chip":"caps"})",
      R"({"type":" halvo_discovery","chip":"space"})",
      oversize,
      "null",
      "",
      std::string("{\"type\":\"halvo_discovery\",\"chip\":\"nul\"}\0x", 40),
  };
  for (const auto& b : bad) sendDatagram(b);
  EXPECT_TRUE(listAfterBarrier().empty());
}

TEST_F(ListenerTest, AnnouncementWithIllFormedTextIsListedWithReplacementCharacters) {
  sendDatagram(announcementText("latin1", ",\"room\":\"T\xFCr \\ud800\""));
  const auto list = listAfterBarrier();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].room, "T\uFFFDr \uFFFD");
}

TEST_F(ListenerTest, AnnouncementOfExactly4096BytesIsRead) {
  std::string text = announcementText("edge", R"(,"pad":")");
  text += std::string(4096 - text.size() - 2, 'x') + "\"}";
  ASSERT_EQ(text.size(), 4096u);
  sendDatagram(text);
  EXPECT_EQ(listAfterBarrier().size(), 1u);
}

TEST_F(ListenerTest, UnsafeAnnouncedAddressesFallBackToTheSender) {
  // Not dotted decimal, or no controller's: public, loopback, link-local, broadcast, multicast,
  // reserved, shared (carrier-grade NAT).
  const std::vector<std::string> ips = {
      "evil.example", "127.0.0.1:8080", "127.0.0.1/x",     "1.2.3.4 ",   "198.51.100.7",
      "127.0.0.1",    "169.254.10.20",  "255.255.255.255", "224.0.0.1",  "239.255.0.1",
      "0.1.2.3",      "240.0.0.1",      "100.64.0.1",      "172.32.0.1", "192.169.0.1"};
  for (const auto& ip : ips) sendDatagram(announcementText("c-" + ip, R"(,"ip":")" + ip + "\""));
  const auto list = listAfterBarrier();
  EXPECT_EQ(list.size(), ips.size());
  for (const auto& d : list) EXPECT_EQ(d.ip, kSender) << d.chip;
  for (const auto& d : list) EXPECT_EQ(d.id, d.chip + "|" + kSender);
}

TEST_F(ListenerTest, PrivateAnnouncedAddressesAreUsed) {
  for (std::string ip : {"10.0.0.9", "172.16.4.5", "172.31.255.254", "192.168.7.8"})
    sendDatagram(announcementText("c-" + ip, R"(,"ip":")" + ip + "\""));
  for (const auto& d : listAfterBarrier()) EXPECT_EQ(d.chip, "c-" + d.ip);
}

TEST_F(ListenerTest, AnnouncementsFromALoopbackSenderAreNotListedAndTheReportSaysWhy) {
  // From 127.0.0.1, with and without an address of its own: the sender would be the fallback.
  sendDatagram(announcementText("local"), "127.0.0.1", "");
  sendDatagram(announcementText("local-ip", R"(,"ip":"10.79.5.9")"), "127.0.0.1", "");
  sendDatagram(announcementText("public", R"(,"ip":"198.51.100.7")"));
  EXPECT_EQ(listAfterBarrier().size(), 1u);
  for (const auto& d : agent->listDevices()) EXPECT_NE(d.chip.rfind("local", 0), 0u) << d.id;

  const auto report = discoveryReport(agent->discoverySnapshot());
  EXPECT_NE(report.find("UDP from 127.0.0.1 (datagram): sent from an address that cannot be a "
                        "controller's (a loopback address) (2 times"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("Announcements from 127.0.0.1 are not listed: it is a loopback address, "
                        "not a controller's. Controllers are taken only at private IPv4 "
                        "addresses (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16)."),
            std::string::npos)
      << report;
  // Announcements after the refused one (the barrier) do not hide it.
  EXPECT_NE(report.find("Door (10.79.5.1) announces the address 198.51.100.7, a public address: "
                        "it is not used, requests go to 10.79.5.1, where its datagrams come "
                        "from."),
            std::string::npos)
      << report;
}

// 300 announcements with chips of their own, over real UDP, into a registry capped at 16.
TEST(Listener, AFloodOfMadeUpChipsStaysWithinTheRegistryCap) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  ASSERT_TRUE(test::run(std::string("ip addr add ") + kSender + "/32 dev lo"));
  AgentOptions options{systemClock(), [] { return std::vector<NetInterface>{}; }};
  options.registryCap = 16;
  Agent agent(options);
  ASSERT_TRUE(agent.startListener().ok());
  ASSERT_TRUE(test::waitFor([&] { return agent.isListening(); }));
  for (int i = 0; i < 300; ++i) {
    sendDatagram(announcementText("flood-" + std::to_string(i)));
    if (i % 50 == 49) std::this_thread::sleep_for(5ms);  // within the socket's buffer
  }
  sendDatagram(announcementText("barrier"));
  ASSERT_TRUE(test::waitFor([&] {
    for (const auto& d : agent.listDevices())
      if (d.chip == "barrier") return true;
    return false;
  }));
  EXPECT_EQ(agent.registrySize(), 16u);
  const auto s = agent.discoverySnapshot();
  uint32_t accepted = 0;
  for (const auto& x : s.senders) accepted += x.accepted;
  EXPECT_GT(accepted, 16u);
  EXPECT_EQ(s.registryDropped, accepted - 16u);
  EXPECT_NE(discoveryReport(s).find("The controller list was full: it holds at most 16 "
                                    "controllers, and " +
                                    std::to_string(accepted - 16) + " heard least recently"),
            std::string::npos);
}

int sysctlValue(const char* path) {
  std::ifstream in(path);
  int value = 0;
  in >> value;
  return value;
}

// The system doubles what it grants for its own bookkeeping, up to net.core.rmem_max.
TEST_F(ListenerTest, AsksForAReceiveBufferOfAFewMiB) {
  const auto b = agent->discoverySnapshot().receiveBuffer;
  EXPECT_EQ(b.asked, 4 << 20);
  EXPECT_EQ(b.granted, 2 * std::min(4 << 20, sysctlValue("/proc/sys/net/core/rmem_max")));
}

// A burst of real datagrams into a tiny receive buffer: the system drops some, and the report
// puts it on the buffer, not on the network between here and the controllers.
TEST(Listener, ABurstBeyondTheReceiveBufferIsPutOnTheBufferNotOnTheNetwork) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  ASSERT_TRUE(test::run(std::string("ip addr add ") + kSender + "/32 dev lo"));
  AgentOptions options{systemClock(), [] { return std::vector<NetInterface>{}; }};
  options.receiveBuffer = 4096;
  Agent agent(options);
  ASSERT_TRUE(agent.startListener().ok());
  ASSERT_TRUE(test::waitFor([&] { return agent.isListening(); }));
  agent.sendProbe();
  // Found by the sweep alone, as the controllers whose answers were dropped are.
  agent.acceptProbeAnswer("10.79.5.9", 200,
                          R"({"type":"halvo_discovery","chip":"L","device":"Lost"})");

  UniqueFd out(::socket(AF_INET, SOCK_DGRAM, 0));
  auto own = address(kSender, 0);
  ::bind(out.get(), reinterpret_cast<sockaddr*>(&own), sizeof own);
  auto to = address(kSender, kDiscoveryPort);
  for (int i = 0; i < 500; ++i) {
    const auto text = announcementText("burst-" + std::to_string(i));
    ::sendto(out.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The drop count comes with the next datagram taken; one may be dropped as well.
  ASSERT_TRUE(test::waitFor([&] {
    sendDatagram(announcementText("barrier"));
    return !agent.listDevicesWhere([](const Device& d) { return d.chip == "barrier"; }).empty();
  }));

  const auto s = agent.discoverySnapshot();
  const auto& b = s.receiveBuffer;
  EXPECT_EQ(b.asked, 4096);
  ASSERT_GT(b.granted, 0);
  EXPECT_LT(b.granted, 64 * 1024);
  ASSERT_GT(b.dropped, 0u);
  const auto report = discoveryReport(s);
  EXPECT_NE(report.find("Receive buffer: " + std::to_string(b.granted / 1024) +
                        " KiB (4 KiB asked for), " + std::to_string(b.dropped) +
                        " datagrams dropped (last "),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("The receive buffer of UDP port 41000 overflowed: it holds " +
                        std::to_string(b.granted / 1024) + " KiB, and this computer dropped " +
                        std::to_string(b.dropped) + " datagrams (last "),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("answers were lost on this computer, not on the network; found only by "
                        "the HTTP sweep: Lost (10.79.5.9). The size granted is limited by "
                        "net.core.rmem_max"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("Wi-Fi client isolation"), std::string::npos) << report;
}

TEST(Listener, ATakenPortIsAnErrorWithTheSystemsReason) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  UniqueFd holder(::socket(AF_INET, SOCK_DGRAM, 0));
  auto a = address("0.0.0.0", kDiscoveryPort);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Agent agent;
  EXPECT_EQ(agent.listenDiscovery({}).error(),
            "listen udp 0.0.0.0:41000: bind: address already in use");
  EXPECT_EQ(agent.startDiscovery().error(),
            "listen udp 0.0.0.0:41000: bind: address already in use");
  EXPECT_FALSE(agent.isListening());
  agent.stopDiscovery();  // the prober and the sweeper started all the same, and end
}

TEST(Listener, StopsOnRequestAndFreesThePort) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  for (int round = 0; round < 2; ++round) {
    Agent agent{AgentOptions{systemClock(), [] { return std::vector<NetInterface>{}; }}};
    ASSERT_TRUE(agent.startDiscovery().ok()) << "round " << round;
    ASSERT_TRUE(test::waitFor([&] { return agent.isListening(); }));
    const auto t0 = std::chrono::steady_clock::now();
    agent.stopDiscovery();
    EXPECT_FALSE(agent.isListening());
    // Neither the 3 s prober nor the 20 s sweeper may hold the stop up.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  }
}

TEST(Listener, ADescriptorThatCannotReceiveEndsTheListenerInsteadOfSpinning) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd writeEnd(fds[1]);
  ASSERT_EQ(::write(writeEnd.get(), "x", 1), 1);  // readable, but no socket
  Agent agent;
  std::stop_source never;
  const auto ended = agent.serveDiscovery(UniqueFd(fds[0]), never.get_token());
  EXPECT_EQ(ended.error().rfind("discovery listener: receive: ", 0), 0u) << ended.error();
  EXPECT_FALSE(agent.isListening());
}

TEST(Broadcasts, OnePerSubnetAfterTheLimitedBroadcast) {
  auto ip = [](const char* s) { return static_cast<uint32_t>(ntohl(inet_addr(s))); };
  const std::vector<NetInterface> nics = {
      {"lo", true, true, {{ip("127.0.0.1"), ip("255.0.0.0")}}},
      {"eth0", true, false, {{ip("192.168.1.37"), ip("255.255.255.0")}}},
      {"eth1", false, false, {{ip("10.4.0.8"), ip("255.255.0.0")}}},  // down still counts
      {"wlan0", true, false, {{ip("192.168.1.99"), ip("255.255.255.0")}}},
      {"tun0", true, false, {{ip("100.64.3.2"), ip("255.255.255.255")}}},
  };
  Agent agent{AgentOptions{systemClock(), [&] { return nics; }}};
  EXPECT_EQ(agent.broadcasts(), (std::vector<std::string>{"255.255.255.255", "192.168.1.255",
                                                          "10.4.255.255", "100.64.3.2"}));
  EXPECT_EQ(agent.probeTargets().front(), "127.0.0.1");
  EXPECT_EQ(agent.probeTargets().size(), 5u);

  Agent lonely{AgentOptions{systemClock(), [&] { return std::vector<NetInterface>{nics[0]}; }}};
  EXPECT_EQ(lonely.probeTargets(), (std::vector<std::string>{"127.0.0.1", "255.255.255.255"}));
}

// What the probe puts on the wire, seen by a socket that records each datagram's destination.
TEST(SendProbe, QueryBytesReachLoopbackAndTheDirectedBroadcast) {
  test::VethPair veth("hvq0", "hvq1");
  HALVO_REQUIRE_VETH(veth);
  ASSERT_TRUE(veth.addHostAddress("10.77.0.1/24"));

  UniqueFd rx(::socket(AF_INET, SOCK_DGRAM, 0));
  const int on = 1;
  ::setsockopt(rx.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  auto a = address("0.0.0.0", kDiscoveryPort);
  ASSERT_EQ(::bind(rx.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const timeval wait{0, 300'000};
  ::setsockopt(rx.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  Agent agent;  // the system's interfaces: lo and the veth end
  agent.sendProbe();

  std::map<std::string, std::string> byDestination;
  for (int i = 0; i < 8; ++i) {
    char buf[64];
    char control[256];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const auto n = ::recvmsg(rx.get(), &msg, 0);
    if (n < 0) break;
    for (auto* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
      const auto* info = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c));
      char dst[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &info->ipi_addr, dst, sizeof dst);
      byDestination[dst] = std::string(buf, static_cast<size_t>(n));
    }
  }
  ASSERT_TRUE(byDestination.count("127.0.0.1"));
  ASSERT_TRUE(byDestination.count("10.77.0.255"));
  for (const auto& [dst, payload] : byDestination) EXPECT_EQ(payload, "HV_DISCOVERY_QUERY") << dst;
}

}  // namespace
}  // namespace halvo
