/*
 * Checks the pure decisions behind a backup: which listed entries are the target controller, which
 * addresses to try for it, and in what order to try admin codes. Entries come from dev() and go
 * straight into the functions, so nothing here opens a connection. The identity rules matter to
 * the address list as well, since an entry that merely shares a name must not add its address.
 */
#include "backup/candidates.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

Device dev(std::string id, std::string name, std::string hostname, std::string ip,
           std::string chip) {
  Device d;
  d.id = std::move(id);
  d.device = std::move(name);
  d.hostname = std::move(hostname);
  d.ip = std::move(ip);
  d.chip = std::move(chip);
  return d;
}

TEST(SameController, IdOrChipDecideAndHostNameOnlyWithoutChipAndNeverTheNameAlone) {
  // Both targets are called "Door" on purpose, so a match on the name alone would show up as a
  // wrong result in either half of the table.
  const Device door = dev("A1|10.0.0.5", "Door", "halvo-a1", "10.0.0.5", "A1");
  const Device chipless = dev("halvo-x|10.0.0.6", "Door", "halvo-x", "10.0.0.6", "");
  const struct {
    const char* what;
    Device target;
    Device other;
    bool same;
  } cases[] = {
      {"same ID", door, dev("A1|10.0.0.5", "", "", "10.0.0.9", "B2"), true},
      {"same chip, new address", door, dev("A1|10.0.0.7", "Other", "h", "10.0.0.7", "A1"), true},
      {"same name only (two props named Door)", door,
       dev("B2|10.0.0.8", "Door", "halvo-b2", "10.0.0.8", "B2"), false},
      {"same host name but another chip", door,
       dev("B2|10.0.0.8", "X", "halvo-a1", "10.0.0.8", "B2"), false},
      {"host name counts for a chip-less target", chipless,
       dev("halvo-x|10.0.0.9", "Y", "halvo-x", "10.0.0.9", ""), true},
      {"chip-less target, same name only", chipless,
       dev("halvo-y|10.0.0.9", "Door", "halvo-y", "10.0.0.9", ""), false},
      {"chip-less target and chip-less other without host names", dev("", "Door", "", "1", ""),
       dev("", "Door", "", "2", ""), false},
      {"matching is exact", door, dev("a1|10.0.0.5", "Door", "HALVO-A1", "10.0.0.5", "a1"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSameController(c.target, c.other), c.same) << c.what;
}

TEST(CandidateAddresses, OwnAddressFirstThenSameControllerEntriesInListingOrderEachOnce) {
  const Device target = dev("A1|10.0.0.5", "Door", "h", " 10.0.0.5 ", "A1");
  const std::vector<Device> listed = {
      dev("B2|10.0.0.4", "Door", "h2", "10.0.0.4", "B2"),  // another Door: never
      dev("A1|10.0.0.9", "Door", "h", "10.0.0.9", "A1"),
      dev("A1|10.0.0.5", "Door", "h", "10.0.0.5", "A1"),  // own address again
      dev("A1|  ", "Door", "h", "  ", "A1"),              // blank address
      dev("A1|10.0.0.3", "Door", "h", "10.0.0.3 ", "A1"),
  };
  EXPECT_EQ(candidateAddresses(target, listed),
            (std::vector<std::string>{"10.0.0.5", "10.0.0.9", "10.0.0.3"}));
  // No address at all gives an empty list, not a list holding one empty address.
  EXPECT_EQ(candidateAddresses(dev("A1|", "Door", "h", "", "A1"), {}), std::vector<std::string>{});
}

TEST(AdminCodesToTry, TrimmedCodeThenNoneOrOnlyNone) {
  // An empty string stands for a try without a code. A blank input therefore gives one entry, not
  // two equal tries.
  EXPECT_EQ(adminCodesToTry(" 1234 "), (std::vector<std::string>{"1234", ""}));
  EXPECT_EQ(adminCodesToTry(" \t"), std::vector<std::string>{""});
  EXPECT_EQ(adminCodesToTry(""), std::vector<std::string>{""});
}

}  // namespace
}  // namespace halvo
