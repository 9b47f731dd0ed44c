#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "discovery/agent.h"
#include "discovery/discovery_report.h"

namespace halvo {
namespace {

// A registry with a clock the test moves by hand.
struct RegistryTest : testing::Test {
  std::atomic<int64_t> nowMs{1'700'000'000'000};
  Agent agent{
      AgentOptions{[this] { return nowMs.load(); }, [] { return std::vector<NetInterface>{}; }}};

  Device only() {
    auto list = agent.listDevices();
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? Device{} : list.front();
  }
};

json announcement(json extra = json::object()) {
  json a = {{"type", "halvo_discovery"},
            {"chip", "A1B2"},
            {"device", "Door"},
            {"room", "Vault"},
            {"hostname", "door-1"},
            {"chip_model", "ESP32-S3"},
            {"chip_rev", 3},
            {"board", "halvo-io"},
            {"fw", "1.4.0"}};
  a.update(extra);
  return a;
}

TEST_F(RegistryTest, AnnouncementFillsEveryField) {
  agent.upsertDevice(announcement({{"allow_credential_mesh", false}}), "10.0.0.7");
  const auto d = only();
  EXPECT_EQ(d.id, "A1B2|10.0.0.7");
  EXPECT_EQ(d.device, "Door");
  EXPECT_EQ(d.room, "Vault");
  EXPECT_EQ(d.hostname, "door-1");
  EXPECT_EQ(d.ip, "10.0.0.7");
  EXPECT_EQ(d.chip, "A1B2");
  EXPECT_EQ(d.chipModel, "ESP32-S3");
  EXPECT_EQ(d.chipRev, json(3));
  EXPECT_EQ(d.board, "halvo-io");
  EXPECT_EQ(d.fw, "1.4.0");
  EXPECT_FALSE(d.allowCredentialMesh);
  EXPECT_EQ(d.lastSeenAt, nowMs.load());
}

TEST_F(RegistryTest, AnnouncementTypeMustMatchExactly) {
  for (json type : {json("HALVO_DISCOVERY"), json(" halvo_discovery"), json(1), json(nullptr)}) {
    agent.upsertDevice(announcement({{"type", type}}), "10.0.0.7");
  }
  auto noType = announcement();
  noType.erase("type");
  agent.upsertDevice(noType, "10.0.0.7");
  EXPECT_EQ(agent.registrySize(), 0u);
}

TEST_F(RegistryTest, AnnouncedAddressIsUsedOnlyWhenItIsPlainDottedDecimal) {
  struct Case {
    json ip;
    std::string stored;
  } cases[] = {
      {"192.168.1.50", "192.168.1.50"},
      {"0.0.0.0", "10.0.0.7"},
      {"", "10.0.0.7"},
      {42, "10.0.0.7"},
      {nullptr, "10.0.0.7"},
      {"evil.example", "10.0.0.7"},
      {"192.168.1.50:8080", "10.0.0.7"},
      {"192.168.1.50/api", "10.0.0.7"},
      {" 192.168.1.50", "10.0.0.7"},
      {"192.168.1.050", "10.0.0.7"},
      {"192.168.1.256", "10.0.0.7"},
      {"192.168.1", "10.0.0.7"},
      {"3232235826", "10.0.0.7"},
      {"192.168.1.50.", "10.0.0.7"},
  };
  for (const auto& c : cases) {
    Agent a{AgentOptions{[] { return int64_t{1}; }, [] { return std::vector<NetInterface>{}; }}};
    a.upsertDevice(announcement({{"ip", c.ip}}), "10.0.0.7");
    const auto list = a.listDevices();
    ASSERT_EQ(list.size(), 1u) << c.ip;
    EXPECT_EQ(list[0].ip, c.stored) << c.ip;
    EXPECT_EQ(list[0].id, "A1B2|" + c.stored) << c.ip;
  }
}

TEST_F(RegistryTest, AnnouncedAddressThatNoControllerHasFallsBackToTheSender) {
  for (std::string ip : {"198.51.100.7", "8.8.8.8", "127.0.0.1", "127.9.9.9", "169.254.1.1",
                         "255.255.255.255", "224.0.0.1", "0.0.0.1", "240.0.0.1", "100.64.0.1",
                         "172.15.255.255", "172.32.0.0", "192.167.1.1"}) {
    Agent a{AgentOptions{[] { return int64_t{1}; }, [] { return std::vector<NetInterface>{}; }}};
    a.upsertDevice(announcement({{"ip", ip}}), "10.0.0.7");
    const auto list = a.listDevices();
    ASSERT_EQ(list.size(), 1u) << ip;
    EXPECT_EQ(list[0].id, "A1B2|10.0.0.7") << ip;
  }
}

TEST_F(RegistryTest, ASenderThatNoControllerHasIsNotListed) {
  for (std::string sender : {"127.0.0.1", "198.51.100.7", "169.254.3.4", "0.0.0.0",
                             "255.255.255.255", "224.0.0.1", "not an address"}) {
    Agent a{AgentOptions{[] { return int64_t{1}; }, [] { return std::vector<NetInterface>{}; }}};
    a.upsertDevice(announcement(), sender);
    a.upsertDevice(announcement({{"ip", "10.0.0.8"}}), sender);  // a private "ip" does not help
    EXPECT_EQ(a.registrySize(), 0u) << sender;
  }
}

// A flood of made-up chips cannot grow the registry past its cap; the least recently heard go.
TEST_F(RegistryTest, TheRegistryKeepsTheMostRecentlyHeardUpToItsCap) {
  Agent capped{AgentOptions{[this] { return nowMs.load(); },
                            [] { return std::vector<NetInterface>{}; }, kDeviceClientTimeout, 4}};
  const auto heard = [&](const std::string& chip) {
    ++nowMs;
    capped.upsertDevice(announcement({{"chip", chip}}), "10.0.0.7");
  };
  for (auto chip : {"A", "B", "C", "D"}) heard(chip);
  heard("A");  // heard again: now the most recent
  ++nowMs;
  capped.upsertDeviceFromState(
      *deviceFromState({{"chip", "E"}, {"board", "b"}, {"fw", "1"}, {"device", "E"}}, "10.0.0.9"));
  heard("F");
  std::vector<std::string> chips;
  for (const auto& d : capped.listDevices()) chips.push_back(d.chip);
  std::sort(chips.begin(), chips.end());
  EXPECT_EQ(chips, (std::vector<std::string>{"A", "D", "E", "F"}));  // B and C went, oldest first
  EXPECT_EQ(capped.registrySize(), 4u);

  const auto s = capped.discoverySnapshot();
  EXPECT_EQ(s.registryCap, 4u);
  EXPECT_EQ(s.registryDropped, 2u);
  const auto report = discoveryReport(s);
  EXPECT_NE(report.find("Controller list: at most 4 controllers, 2 dropped, the least recently "
                        "heard first"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("The controller list was full: it holds at most 4 controllers, and 2 "
                        "heard least recently were dropped"),
            std::string::npos)
      << report;

  // Expiry and the cap agree on what is held: the entries expire, and new ones fit again.
  nowMs += kDeviceExpiryMs + 1;
  EXPECT_TRUE(capped.listDevices().empty());
  for (auto chip : {"G", "H", "I", "J"}) heard(chip);
  EXPECT_EQ(capped.listDevices().size(), 4u);
  EXPECT_EQ(capped.discoverySnapshot().registryDropped, 2u);
}

TEST_F(RegistryTest, AnnouncementDefaultsAndCredentialMesh) {
  struct Case {
    json mesh;
    bool stored;
  } cases[] = {{json(), true}, {"no", true}, {0, true}, {false, false}, {true, true}};
  for (const auto& c : cases) {
    Agent a{AgentOptions{[] { return int64_t{1}; }, [] { return std::vector<NetInterface>{}; }}};
    json ann = {{"type", "halvo_discovery"}};
    if (!c.mesh.is_null()) ann["allow_credential_mesh"] = c.mesh;
    a.upsertDevice(ann, "192.168.1.20");
    const auto list = a.listDevices();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].allowCredentialMesh, c.stored) << c.mesh;
    // Without a chip the ID starts with "|"; the UDP path never borrows the host name.
    EXPECT_EQ(list[0].id, "|192.168.1.20");
    EXPECT_EQ(list[0].chipRev, json());
  }
}

TEST_F(RegistryTest, LaterAnnouncementReplacesTheWholeRecord) {
  agent.upsertDevice(announcement(), "10.0.0.7");
  json bare = {{"type", "halvo_discovery"}, {"chip", "A1B2"}};
  agent.upsertDevice(bare, "10.0.0.7");
  const auto d = only();
  EXPECT_EQ(d.device, "");
  EXPECT_EQ(d.fw, "");
  EXPECT_EQ(d.chipRev, json());
}

TEST_F(RegistryTest, StatePayloadKeysAndNameFallback) {
  struct Case {
    json state;
    std::string id, device;
  } cases[] = {
      {{{"type", "Halvo_Discovery"}, {"chip", "C1"}}, "C1|192.168.1.20", ""},
      {{{"type", "halvo_discovery"}, {"hostname", "door-3"}}, "door-3|192.168.1.20", "door-3"},
      {{{"type", "halvo_discovery"}, {"chip", " "}, {"hostname", " "}},
       "192.168.1.20|192.168.1.20",
       " "},
      {{{"type", "halvo_discovery"}, {"device", " "}, {"hostname", "door-3"}},
       "door-3|192.168.1.20",
       " "},
  };
  for (const auto& c : cases) {
    Agent a{AgentOptions{[] { return int64_t{1}; }, [] { return std::vector<NetInterface>{}; }}};
    a.upsertDeviceFromState(c.state, "192.168.1.20");
    const auto list = a.listDevices();
    ASSERT_EQ(list.size(), 1u) << c.state;
    EXPECT_EQ(list[0].id, c.id) << c.state;
    EXPECT_EQ(list[0].device, c.device) << c.state;
  }
}

TEST_F(RegistryTest, SweepKeepsCredentialMeshOfTheUdpRecordAndDefaultsToFalse) {
  agent.upsertDevice(announcement({{"allow_credential_mesh", true}}), "10.0.0.7");
  agent.upsertDeviceFromState({{"chip", "A1B2"}, {"allow_credential_mesh", false}}, "10.0.0.7");
  EXPECT_TRUE(only().allowCredentialMesh);

  Agent sweepOnly{
      AgentOptions{[] { return int64_t{1}; }, [] { return std::vector<NetInterface>{}; }}};
  sweepOnly.upsertDeviceFromState({{"chip", "B"}, {"allow_credential_mesh", true}}, "10.0.0.8");
  EXPECT_FALSE(sweepOnly.listDevices().at(0).allowCredentialMesh);
}

TEST_F(RegistryTest, SameControllerByBothPathsWithoutChipShowsTwice) {
  agent.upsertDevice({{"type", "halvo_discovery"}, {"device", "Door"}}, "192.168.1.20");
  agent.upsertDeviceFromState({{"type", "halvo_discovery"}, {"hostname", "door-3"}},
                              "192.168.1.20");
  const auto list = agent.listDevices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "|192.168.1.20");
  EXPECT_EQ(list[1].id, "door-3|192.168.1.20");
}

TEST_F(RegistryTest, ExpiryHappensAtListingAfterMoreThan45Seconds) {
  agent.upsertDevice(announcement(), "10.0.0.7");
  nowMs += 45'000;
  EXPECT_EQ(agent.listDevices().size(), 1u);
  nowMs += 1;
  EXPECT_EQ(agent.registrySize(), 1u);  // nobody listed yet: still held
  EXPECT_TRUE(agent.listDevices().empty());
  EXPECT_EQ(agent.registrySize(), 0u);
}

TEST_F(RegistryTest, ListingOrdersByNameThenAddressBytewise) {
  const std::pair<std::string, std::string> entries[] = {
      {"alpha", "10.0.0.2"},  {"Zeta", "10.0.0.1"},  {"", "10.0.0.9"},
      {"alpha", "10.0.0.10"}, {"Ärger", "10.0.0.3"}, {"beta", "10.0.0.4"}};
  for (const auto& [name, ip] : entries) {
    agent.upsertDevice({{"type", "halvo_discovery"}, {"chip", ip}, {"device", name}}, ip);
  }
  std::vector<std::string> order;
  for (const auto& d : agent.listDevices()) order.push_back(d.device + "@" + d.ip);
  EXPECT_EQ(order, (std::vector<std::string>{"@10.0.0.9", "Zeta@10.0.0.1", "alpha@10.0.0.10",
                                             "alpha@10.0.0.2", "beta@10.0.0.4", "Ärger@10.0.0.3"}));
}

TEST_F(RegistryTest, ListedRecordsAreCopies) {
  agent.upsertDevice(announcement(), "10.0.0.7");
  auto copy = only();
  copy.device = "changed";
  EXPECT_EQ(only().device, "Door");
}

TEST_F(RegistryTest, ConcurrentIntakeAndListingStayConsistent) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const auto ip = "10.0." + std::to_string(t) + "." + std::to_string(i % 250);
        if (i % 2) {
          agent.upsertDevice(announcement({{"chip", ip}}), ip);
        } else {
          agent.upsertDeviceFromState({{"type", "halvo_discovery"}, {"chip", ip}}, ip);
        }
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    for (const auto& d : agent.listDevices()) ASSERT_EQ(d.id, d.chip + "|" + d.ip);
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(agent.listDevices().size(), 1000u);
}

// A reader that keeps the counter: each step's additions, changes and removals, each once.
TEST(RegistryChanges, EachChangeIsReportedOnceAndARehearingWithNothingNewIsNot) {
  std::atomic<int64_t> nowMs{1'700'000'000'000};
  AgentOptions options{[&] { return nowMs.load(); }, [] { return std::vector<NetInterface>{}; }};
  options.registryCap = 3;
  Agent agent(options);
  const auto hear = [&](const std::string& chip, json extra = json::object()) {
    extra.update({{"chip", chip}, {"device", chip}});
    agent.upsertDevice(announcement(extra), "10.0.0.7");
  };
  const auto id = [](const std::string& chip) { return chip + "|10.0.0.7"; };
  hear("B");
  hear("A");
  auto first = agent.changesSince(0);
  EXPECT_TRUE(first.full);
  ASSERT_EQ(first.changed.size(), 2u);
  EXPECT_EQ(first.changed[0].id, id("A"));

  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> changed, removed;
  } steps[] = {
      {"a new controller", [&] { hear("C"); }, {id("C")}, {}},
      {"all heard again with nothing new",
       [&] {
         nowMs += 1'000;
         for (auto chip : {"A", "B", "C"}) hear(chip);
       },
       {},
       {}},
      {"a new room and a new firmware, listed by name",
       [&] {
         hear("A", {{"fw", "1.5.0"}});
         nowMs += 1'000;
         hear("C", {{"room", "Hall"}});
       },
       {id("A"), id("C")},
       {}},
      {"the credential mesh refused",
       [&] {
         nowMs += 1'000;
         hear("B", {{"allow_credential_mesh", false}});
       },
       {id("B")},
       {}},
      {"a fourth beyond the cap drops the least recently heard",
       [&] { hear("D"); },
       {id("D")},
       {id("A")}},
      {"not heard for 46 s but D",
       [&] {
         nowMs += 46'000;
         hear("D");
       },
       {},
       {id("C"), id("B")}},
      {"expired at another reader's listing, then heard again",
       [&] {
         nowMs += 46'000;
         agent.listDevices();
         hear("D");
       },
       {id("D")},
       {}},
  };
  uint64_t counter = first.counter;
  for (const auto& step : steps) {
    step.act();
    const auto got = agent.changesSince(counter);
    std::vector<std::string> changed;
    for (const auto& d : got.changed) changed.push_back(d.id);
    EXPECT_FALSE(got.full) << step.what;
    EXPECT_EQ(changed, step.changed) << step.what;
    EXPECT_EQ(got.removed, step.removed) << step.what;
    for (const auto& d : got.changed) EXPECT_GT(d.revision, counter) << step.what;
    counter = got.counter;
    const auto again = agent.changesSince(counter);
    EXPECT_TRUE(again.changed.empty() && again.removed.empty()) << step.what;
  }
}

// Removals are remembered only as many as the registry holds.
TEST(RegistryChanges, AReaderFurtherBehindThanTheRememberedRemovalsGetsTheWholeListing) {
  AgentOptions options{[] { return int64_t{1}; }, [] { return std::vector<NetInterface>{}; }};
  options.registryCap = 2;
  Agent agent(options);
  for (auto chip : {"A", "B"}) agent.upsertDevice(announcement({{"chip", chip}}), "10.0.0.7");
  const auto start = agent.changesSince(0).counter;
  agent.upsertDevice(announcement({{"chip", "C"}}), "10.0.0.7");
  EXPECT_EQ(agent.changesSince(start).removed, std::vector<std::string>{"A|10.0.0.7"});
  for (auto chip : {"D", "E"}) agent.upsertDevice(announcement({{"chip", chip}}), "10.0.0.7");
  const auto behind = agent.changesSince(start);
  EXPECT_TRUE(behind.full);
  EXPECT_TRUE(behind.removed.empty());
  EXPECT_EQ(behind.changed, agent.listDevices());
}

TEST(DeviceJson, ChipRevKeepsItsTypeAndKeysAreTheRecordsOwn) {
  Device d;
  d.id = "A|1.2.3.4";
  d.chipRev = "v3";
  d.lastSeenAt = 1700000000123;
  EXPECT_EQ(
      dumpCompact(deviceToJson(d)),
      R"({"allowCredentialMesh":false,"board":"","chip":"","chipModel":"","chipRev":"v3",)"
      R"("device":"","fw":"","hostname":"","id":"A|1.2.3.4","ip":"","lastSeenAt":1700000000123,)"
      R"("room":""})");
  d.chipRev = 3.5;
  EXPECT_EQ(deviceToJson(d)["chipRev"], json(3.5));
}

}  // namespace
}  // namespace halvo
