/*
 * Pins down how a backup decides what to contact: whether two device entries are the same
 * controller, which addresses to try for a target, and which admin codes to try there. The address
 * tests build on the identity rule, because a listed entry gives its address only when it matches
 * the target. The same lookup is run over a plain device list and over a live Agent registry, and
 * both must agree. Order matters in the results, so the expected vectors are compared element by
 * element.
 */
#include "backup/candidates.h"

#include <gtest/gtest.h>

#include <atomic>

#include "discovery/agent.h"
#include "testkit/devices.h"

namespace halvo {
namespace {

// An equal ID or an equal chip is enough for a match. An equal host name counts only when the
// target has no chip: door (chip A1) and a B2 entry that also answers to halvo-a1 stay different
// controllers. An equal display name decides nothing, since two props may both be called Door.
TEST(SameController, IdOrChipDecideAndHostNameOnlyWithoutChipAndNeverTheNameAlone) {
  const Device door = test::makeDevice({.id = "A1|10.0.0.5",
                                        .name = "Door",
                                        .hostname = "halvo-a1",
                                        .ip = "10.0.0.5",
                                        .chip = "A1"});
  const Device chipless = test::makeDevice(
      {.id = "halvo-x|10.0.0.6", .name = "Door", .hostname = "halvo-x", .ip = "10.0.0.6"});
  const struct {
    const char* what;
    Device target;
    Device other;
    bool same;
  } cases[] = {
      {"same ID", door, test::makeDevice({.id = "A1|10.0.0.5", .ip = "10.0.0.9", .chip = "B2"}),
       true},
      {"same chip, new address", door,
       test::makeDevice(
           {.id = "A1|10.0.0.7", .name = "Other", .hostname = "h", .ip = "10.0.0.7", .chip = "A1"}),
       true},
      {"same name only (two props named Door)", door,
       test::makeDevice({.id = "B2|10.0.0.8",
                         .name = "Door",
                         .hostname = "halvo-b2",
                         .ip = "10.0.0.8",
                         .chip = "B2"}),
       false},
      {"same host name but another chip", door,
       test::makeDevice({.id = "B2|10.0.0.8",
                         .name = "X",
                         .hostname = "halvo-a1",
                         .ip = "10.0.0.8",
                         .chip = "B2"}),
       false},
      {"host name counts for a chip-less target", chipless,
       test::makeDevice(
           {.id = "halvo-x|10.0.0.9", .name = "Y", .hostname = "halvo-x", .ip = "10.0.0.9"}),
       true},
      {"chip-less target, same name only", chipless,
       test::makeDevice(
           {.id = "halvo-y|10.0.0.9", .name = "Door", .hostname = "halvo-y", .ip = "10.0.0.9"}),
       false},
      {"chip-less target and chip-less other without host names",
       test::makeDevice({.id = "", .name = "Door", .ip = "1"}),
       test::makeDevice({.id = "", .name = "Door", .ip = "2"}), false},
      {"matching is exact", door,
       test::makeDevice({.id = "a1|10.0.0.5",
                         .name = "Door",
                         .hostname = "HALVO-A1",
                         .ip = "10.0.0.5",
                         .chip = "a1"}),
       false},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's text
  // tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(isSameController(c.target, c.other), c.same) << c.what;
}

TEST(CandidateAddresses, OwnAddressFirstThenSameControllerEntriesInListingOrderEachOnce) {
  const Device target = test::makeDevice(
      {.id = "A1|10.0.0.5", .name = "Door", .hostname = "h", .ip = " 10.0.0.5 ", .chip = "A1"});
  const std::vector<Device> listed = {
      test::makeDevice({.id = "B2|10.0.0.4",
                        .name = "Door",
                        .hostname = "h2",
                        .ip = "10.0.0.4",
                        .chip = "B2"}),  // another Door: never
      test::makeDevice(
          {.id = "A1|10.0.0.9", .name = "Door", .hostname = "h", .ip = "10.0.0.9", .chip = "A1"}),
      test::makeDevice({.id = "A1|10.0.0.5",
                        .name = "Door",
                        .hostname = "h",
                        .ip = "10.0.0.5",
                        .chip = "A1"}),  // own address again
      test::makeDevice({.id = "A1|  ",
                        .name = "Door",
                        .hostname = "h",
                        .ip = "  ",
                        .chip = "A1"}),  // blank address
      test::makeDevice(
          {.id = "A1|10.0.0.3", .name = "Door", .hostname = "h", .ip = "10.0.0.3 ", .chip = "A1"}),
  };
  EXPECT_EQ(candidateAddresses(target, listed),
            (std::vector<std::string>{"10.0.0.5", "10.0.0.9", "10.0.0.3"}));
  // Without any usable address the result is an empty list, not a list holding one empty string.
  EXPECT_EQ(
      candidateAddresses(
          test::makeDevice({.id = "A1|", .name = "Door", .hostname = "h", .ip = "", .chip = "A1"}),
          {}),
      std::vector<std::string>{});
}

// Backup All looks the target up in the registry itself: the live entries of the same
// controller, in listing order, and none that has expired.
TEST(CandidateAddresses, FromTheRegistryTheLiveEntriesOfTheSameControllerInListingOrder) {
  std::atomic<int64_t> nowMs{1'700'000'000'000};
  // The agent reads its time through this lambda, so moving nowMs ages the entries without
  // sleeping.
  Agent agent(AgentOptions{[&] { return nowMs.load(); }});
  const auto hear = [&](const std::string& ip, const std::string& chip) {
    agent.upsertDeviceFromState(test::makeDevice({.name = "Door", .ip = ip, .chip = chip}));
  };
  hear("10.0.0.2", "A1");  // gone for longer than 45 s by the lookup
  nowMs += 46'000;
  // Heard in the order .9, .5, .3 but expected as .5, .3, .9: the target's own address leads, and
  // the rest follow the registry's listing order, not the order of arrival.
  for (const auto* ip : {"10.0.0.9", "10.0.0.5", "10.0.0.3"}) hear(ip, "A1");
  hear("10.0.0.4", "B2");
  const Device target = test::makeDevice({.name = "Door", .ip = "10.0.0.5", .chip = "A1"});
  EXPECT_EQ(candidateAddresses(target, agent),
            (std::vector<std::string>{"10.0.0.5", "10.0.0.3", "10.0.0.9"}));
  EXPECT_EQ(candidateAddresses(target, agent), candidateAddresses(target, agent.listDevices()));
}

// The empty string stands for an attempt without a code. It comes last after a real code, and a
// blank input yields it just once, so the list is never empty in these cases.
TEST(AdminCodesToTry, TrimmedCodeThenNoneOrOnlyNone) {
  EXPECT_EQ(adminCodesToTry(" 1234 "), (std::vector<std::string>{"1234", ""}));
  EXPECT_EQ(adminCodesToTry(" \t"), std::vector<std::string>{""});
  EXPECT_EQ(adminCodesToTry(""), std::vector<std::string>{""});
}

}  // namespace
}  // namespace halvo
