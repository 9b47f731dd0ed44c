// The discovery journal: what the listener makes of real datagrams, how an answer to our query
// is told from an announcement, and the journal's bounds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

#include "common/fd.h"
#include "discovery/agent.h"
#include "discovery/discovery_report.h"
#include "discovery/ipv4.h"
#include "testkit/netns.h"
#include "testkit/wait.h"

namespace halvo {
namespace {

void sendDatagram(const std::string& from, const std::string& to, const std::string& bytes) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src), 0) << from;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(kDiscoveryPort);
  inet_pton(AF_INET, to.c_str(), &dst.sin_addr);
  ASSERT_GT(::sendto(fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&dst),
                     sizeof dst),
            0);
}

const SenderRow* senderRow(const JournalSnapshot& s, const std::string& ip) {
  for (const auto& r : s.senders)
    if (r.ip == *parseDottedIPv4(ip)) return &r;
  return nullptr;
}

const ControllerRow* controllerRow(const JournalSnapshot& s, const std::string& id) {
  for (const auto& c : s.controllers)
    if (c.id == id) return &c;
  return nullptr;
}

AgentOptions noInterfaces() {
  return {systemClock(), [] { return std::vector<NetInterface>{}; }};
}

// Senders at 10.78.x.y, all local on loopback of the test's own network: announcements from a
// loopback address are refused, as no controller sends from one.
bool addSenders() {
  return test::run("ip addr add 10.78.0.1/16 dev lo");
}

TEST(Journal, EveryDatagramGetsItsVerdict) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  ASSERT_TRUE(addSenders());
  Agent agent(noInterfaces());
  ASSERT_TRUE(agent.startListener());
  ASSERT_TRUE(test::waitFor([&] { return agent.isListening(); }));

  struct Case {
    std::string bytes;
    DatagramVerdict verdict;
  };
  const std::string longObject =
      R"({"type":"halvo_discovery","pad":")" + std::string(5000, 'x') + R"("})";
  const std::vector<Case> cases = {
      {"not json", DatagramVerdict::NotJson},
      {"[1,2]", DatagramVerdict::NotObject},
      {"{} {}", DatagramVerdict::NotJson},
      {"\xEF\xBB\xBF{\"type\":\"halvo_discovery\"}", DatagramVerdict::ByteOrderMark},
      {std::string("{\"type\":\"halvo_discovery\"}\0", 27), DatagramVerdict::NulByte},
      {longObject, DatagramVerdict::TooLong},
      {R"({"device":"Door"})", DatagramVerdict::TypeMissing},
      {R"({"type":7})", DatagramVerdict::TypeMissing},
      {R"({"type":"HALVO_DISCOVERY"})", DatagramVerdict::TypeWrong},
      {"HV_DISCOVERY_QUERY\n", DatagramVerdict::Query},
      {R"({"type":"halvo_discovery","chip":"C9"})", DatagramVerdict::Accepted},
      {R"({"type":"halvo_discovery","chip":"L1","ip":"10.78.9.9"})",
       DatagramVerdict::SenderRefused},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // The last case comes from a loopback address.
    const std::string from =
        (i + 1 < cases.size() ? "10.78.1." : "127.0.1.") + std::to_string(i + 1);
    sendDatagram(from, "127.0.0.1", cases[i].bytes);
    JournalSnapshot s;
    ASSERT_TRUE(test::waitFor([&] {
      s = agent.discoverySnapshot();
      return senderRow(s, from) != nullptr;
    })) << i;
    const auto* row = senderRow(s, from);
    EXPECT_EQ(row->last, cases[i].verdict) << i << ": " << datagramVerdictText(row->last);
    EXPECT_EQ(row->rejected, isRejection(cases[i].verdict) ? 1u : 0u) << i;
  }
  const auto report = discoveryReport(agent.discoverySnapshot());
  EXPECT_NE(report.find("UDP from 10.78.1.6 (datagram): too long: cut at 4096 bytes"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("UDP from 127.0.1.12 (datagram): sent from an address that cannot be a "
                        "controller's (a loopback address)"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("Rejected answers: 10"), std::string::npos) << report;
  EXPECT_TRUE(agent.listDevices().size() == 1u && agent.listDevices()[0].chip == "C9");
}

TEST(Journal, AnnouncedAddressesAreNotedAgainstTheSender) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  ASSERT_TRUE(addSenders());
  Agent agent(noInterfaces());
  ASSERT_TRUE(agent.startListener());
  ASSERT_TRUE(test::waitFor([&] { return agent.isListening(); }));
  struct Case {
    const char* ip;  // the announced "ip", as JSON
    AnnouncedIp noted;
    const char* id;
  };
  const std::vector<Case> cases = {
      {R"("")", AnnouncedIp::Sender, "A1|10.78.2.1"},
      {R"("10.78.2.2")", AnnouncedIp::Same, "A2|10.78.2.2"},
      {R"("10.0.0.9")", AnnouncedIp::Differs, "A3|10.0.0.9"},
      {R"("10.0.0.09")", AnnouncedIp::NotDotted, "A4|10.78.2.4"},
      {R"("198.51.100.7")", AnnouncedIp::Refused, "A5|10.78.2.5"},
      {R"("127.0.0.1")", AnnouncedIp::Refused, "A6|10.78.2.6"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string from = "10.78.2." + std::to_string(i + 1);
    sendDatagram(from, "127.0.0.1",
                 std::string(R"({"type":"halvo_discovery","chip":"A)") + std::to_string(i + 1) +
                     R"(","ip":)" + cases[i].ip + "}");
    JournalSnapshot s;
    ASSERT_TRUE(test::waitFor([&] {
      s = agent.discoverySnapshot();
      return senderRow(s, from) != nullptr;
    }));
    EXPECT_EQ(senderRow(s, from)->announced, cases[i].noted) << i;
    EXPECT_NE(controllerRow(s, cases[i].id), nullptr) << cases[i].id;
  }
  const auto hints = discoveryHints(agent.discoverySnapshot());
  ASSERT_EQ(hints.size(), 4u);
  EXPECT_EQ(hints[0].kind, Hint::Kind::AddressDiffers);
  EXPECT_NE(hints[0].text.find("10.0.0.9 announces the address 10.0.0.9 but its datagrams come "
                               "from 10.78.2.3"),
            std::string::npos)
      << hints[0].text;
  const std::vector<std::string> refused = {
      "10.78.2.4 announces an \"ip\" that is not a dotted-decimal IPv4 address: it is not used, "
      "requests go to 10.78.2.4, where its datagrams come from.",
      "10.78.2.5 announces the address 198.51.100.7, a public address: it is not used, requests "
      "go to 10.78.2.5, where its datagrams come from.",
      "10.78.2.6 announces the address 127.0.0.1, a loopback address: it is not used, requests "
      "go to 10.78.2.6, where its datagrams come from."};
  for (size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(hints[i + 1].kind, Hint::Kind::AddressRefused);
    EXPECT_EQ(hints[i + 1].text.rfind(refused[i], 0), 0u) << hints[i + 1].text;
  }
}

TEST(Journal, AUnicastDatagramRightAfterOurQueryIsItsAnswer) {
  test::VethPair veth("hvj0", "hvj1");
  HALVO_REQUIRE_VETH(veth);
  ASSERT_TRUE(veth.addHostAddress("10.81.0.1/24"));
  Agent agent(noInterfaces());
  ASSERT_TRUE(agent.startListener());
  ASSERT_TRUE(test::waitFor([&] { return agent.isListening(); }));
  const auto heardAs = [&](const std::string& id) -> std::optional<FoundBy> {
    std::optional<FoundBy> how;
    test::waitFor([&] {
      const auto s = agent.discoverySnapshot();
      if (const auto* c = controllerRow(s, id)) how = c->lastBy;
      return how.has_value();
    });
    return how;
  };
  // No query of ours yet: a datagram to us is an announcement of its own.
  sendDatagram("10.81.0.1", "10.81.0.1", R"({"type":"halvo_discovery","chip":"U1"})");
  EXPECT_EQ(heardAs("U1|10.81.0.1"), FoundBy::Announcement);
  agent.sendProbe();
  sendDatagram("10.81.0.1", "10.81.0.1", R"({"type":"halvo_discovery","chip":"U2"})");
  EXPECT_EQ(heardAs("U2|10.81.0.1"), FoundBy::QueryAnswer);
  // A broadcast is an announcement, query or not.
  sendDatagram("10.81.0.1", "10.81.0.255", R"({"type":"halvo_discovery","chip":"B1"})");
  EXPECT_EQ(heardAs("B1|10.81.0.1"), FoundBy::Announcement);
  sendDatagram("10.81.0.1", "255.255.255.255", R"({"type":"halvo_discovery","chip":"B2"})");
  EXPECT_EQ(heardAs("B2|10.81.0.1"), FoundBy::Announcement);
}

// How a controller was heard outlives its registry entry by the journal's time, and comes
// together with its hearings after it returns.
TEST(Journal, AControllerKeepsHowItWasHeardAfterItLeavesTheList) {
  std::atomic<int64_t> now{1'700'000'000'000};
  Agent agent({[&] { return now.load(); }, [] { return std::vector<NetInterface>{}; }});
  const json door = {{"type", "halvo_discovery"}, {"chip", "D1"}, {"device", "Door"}};
  agent.upsertDevice(door, "10.0.0.5");
  now += 1000;
  agent.upsertDeviceFromState(*deviceFromState(
      {{"chip", "D1"}, {"device", "Door"}, {"board", "b"}, {"fw", "1"}}, "10.0.0.5"));
  const auto heard = [&] {
    const auto s = agent.discoverySnapshot();
    const auto* row = controllerRow(s, "D1|10.0.0.5");
    return row ? std::optional<ControllerRow>(*row) : std::nullopt;
  };
  auto row = heard();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, "Door");
  EXPECT_EQ(row->firstBy, FoundBy::Announcement);
  EXPECT_EQ(row->lastBy, FoundBy::Sweep);
  EXPECT_EQ(row->heard, 2u);

  now += kDeviceExpiryMs + 1;
  EXPECT_TRUE(agent.listDevices().empty());
  row = heard();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->heard, 2u);
  EXPECT_TRUE(row->heardBy(FoundBy::Announcement) && row->heardBy(FoundBy::Sweep));

  agent.upsertDevice(door, "10.0.0.5");
  EXPECT_EQ(agent.listDevices().size(), 1u);
  row = heard();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->heard, 3u);
  EXPECT_EQ(row->firstBy, FoundBy::Announcement);
  EXPECT_EQ(row->lastBy, FoundBy::Announcement);
  ASSERT_EQ(agent.discoverySnapshot().controllers.size(), 1u);

  now += kJournalKeepMs + 1;
  agent.listDevices();
  EXPECT_FALSE(heard());
}

TEST(Journal, StaysBoundedInTimeAndSize) {
  std::atomic<int64_t> now{1'700'000'000'000};
  DiscoveryJournal journal([&] { return now.load(); });
  for (int i = 0; i < 5000; ++i)
    journal.datagram(static_cast<uint32_t>(i), DatagramVerdict::NotJson);
  auto s = journal.snapshot();
  EXPECT_EQ(s.entries.size(), kJournalMaxEntries);
  EXPECT_EQ(s.entries.back().ip, 4999u);  // the newest kept, the oldest dropped
  EXPECT_EQ(s.entries.front().ip, 1000u);
  EXPECT_EQ(s.senders.size(), 5000u);

  // Controllers that left the registry stay as rows, the least recently heard dropped first.
  for (int i = 0; i < 20'000; ++i) {
    HeardTrack heard;
    heard.note(FoundBy::Announcement, 1, now.load());
    journal.departed({heard.row("C" + std::to_string(i) + "|10.0.0.1", "Prop")});
    now += 1;
  }
  s = journal.snapshot();
  EXPECT_LE(s.controllers.size(), 16384u);
  EXPECT_NE(controllerRow(s, "C19999|10.0.0.1"), nullptr);  // the latest are kept
  EXPECT_EQ(controllerRow(s, "C0|10.0.0.1"), nullptr);

  // Five minutes on, what was heard before is gone.
  now += kJournalKeepMs + 1;
  journal.datagram(7, DatagramVerdict::TypeWrong);
  s = journal.snapshot();
  EXPECT_EQ(s.entries.size(), 1u);
  EXPECT_EQ(s.senders.size(), 1u);
  EXPECT_TRUE(s.controllers.empty());
}

TEST(Journal, AHintNeedsItsEvidence) {
  std::atomic<int64_t> now{1'700'000'000'000};
  DiscoveryJournal journal([&] { return now.load(); });
  const uint32_t host = *parseDottedIPv4("10.82.0.1");
  journal.interfaces({{"eth9", true, false, {{host, 0xFFFFFF00u}}}});
  journal.bindResult(true);
  journal.querySent();
  // Swept interface, but no sweep has finished yet: no silence to speak of.
  journal.sweepStarted({"10.82.0.2", "10.82.0.3"});
  EXPECT_TRUE(discoveryHints(journal.snapshot()).empty());
  journal.probeSilent(*parseDottedIPv4("10.82.0.2"), FoundBy::Sweep, "timed out");
  journal.probeSilent(*parseDottedIPv4("10.82.0.3"), FoundBy::Sweep, "timed out");
  journal.sweepFinished();
  auto hints = discoveryHints(journal.snapshot());
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_EQ(hints[0].kind, Hint::Kind::SilentInterface);

  // An answer from the block ends the silence; a controller heard over UDP too is not
  // "sweep only".
  const uint32_t k = *parseDottedIPv4("10.82.0.2");
  HeardTrack heard;  // as the registry keeps it beside the controller's entry
  const std::string id = "K|10.82.0.2";
  journal.sweepStarted({"10.82.0.2", "10.82.0.3"});
  journal.probeAnswer(k, FoundBy::Sweep, 200, {});
  heard.note(FoundBy::Sweep, k, now.load());
  journal.probeSilent(*parseDottedIPv4("10.82.0.3"), FoundBy::Sweep, "timed out");
  journal.sweepFinished();
  hints = discoveryHints(journal.snapshot({heard.row(id, "K")}));
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_EQ(hints[0].kind, Hint::Kind::SweepOnly);
  journal.announcement(k, id, k, AnnouncedIp::Same, now.load());
  heard.note(FoundBy::Announcement, k, now.load());
  EXPECT_TRUE(discoveryHints(journal.snapshot({heard.row(id, "K")})).empty());
}

// Drop counts are each socket's own, from 0; the hint that blames the buffer holds while the
// journal remembers a drop, and the network's hint comes back after.
TEST(Journal, DropsAddUpOverSocketsAndTheBufferHintLastsTheJournalsTime) {
  std::atomic<int64_t> now{1'700'000'000'000};
  DiscoveryJournal journal([&] { return now.load(); });
  journal.bindResult(true);
  journal.querySent();
  journal.receiveBuffer(4096, 8192);
  journal.socketDrops(5);
  journal.socketDrops(5);             // the same count again, on a later datagram
  journal.receiveBuffer(4096, 8192);  // the listener started again
  journal.socketDrops(3);
  const uint32_t k = *parseDottedIPv4("10.82.0.2");
  HeardTrack heard;
  heard.note(FoundBy::Sweep, k, now.load());
  const auto kinds = [&] {
    std::vector<Hint::Kind> out;
    for (const auto& h : discoveryHints(journal.snapshot({heard.row("K|10.82.0.2", "K")})))
      out.push_back(h.kind);
    return out;
  };
  EXPECT_EQ(journal.snapshot().receiveBuffer.dropped, 8u);
  EXPECT_EQ(kinds(), std::vector<Hint::Kind>{Hint::Kind::ReceiveBufferFull});
  now += kJournalKeepMs + 1;
  heard.note(FoundBy::Sweep, k, now.load());
  EXPECT_EQ(kinds(), std::vector<Hint::Kind>{Hint::Kind::SweepOnly});
}

}  // namespace
}  // namespace halvo
