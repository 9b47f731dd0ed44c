// Run by harness_tests as a child: test cases that meet a network they cannot have.
#include <gtest/gtest.h>

#include <cstdio>

#include "testkit/netns.h"

namespace {

TEST(Probe, VethThatCannotBeMade) {
  // Interface names have at most 15 bytes: ip refuses this one everywhere.
  halvo::test::VethPair veth("hvprobe-name-too-long", "hvprobe1");
  HALVO_REQUIRE_VETH(veth);
  std::puts("probe: went on");
}

TEST(Probe, IsolatedNetwork) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  std::puts("probe: went on");
}

}  // namespace
