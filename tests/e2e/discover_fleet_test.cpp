// halvoctl against the simulated demo fleet: the fleet in a network namespace of its own,
// joined by a veth pair to the test's namespace, where halvoctl runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "common/json.h"
#include "sim/sim_process.h"
#include "testkit/netns.h"
#include "testkit/test_files.h"

namespace halvo {
namespace {

std::string output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(DiscoverFleet, HalvoctlFindsTheWholeDemoFleetByUdpAndSweep) {
  test::VethPair pair("hve0", "hve1", test::PeerEnd::OwnNamespace);
  HALVO_REQUIRE_VETH(pair);
  ASSERT_TRUE(pair.addHostAddress("10.77.0.1/24"));
  std::istringstream addresses(
      output(std::string(HALVO_SIM_PATH) + " --fleet " + HALVO_DEMO_FLEET + " --addresses"));
  for (std::string a; std::getline(addresses, a);) ASSERT_TRUE(pair.addPeerAddress(a + "/24"));
  test::SimProcess sim;
  ASSERT_TRUE(sim.start(json::parse(test::readAll(HALVO_DEMO_FLEET)), pair.peerNamespace()))
      << sim.stderrText();

  // Laser Grid answers only the sweep, whose probes have 350 ms each; on a loaded machine (a
  // sanitizer build, parallel tests) its answer can come later than that, so a few runs, each
  // with the product's own limits, may be needed before it is in.
  std::string out;
  std::map<std::string, json> byName;
  std::vector<std::string> order;
  for (int run = 0; run < 4 && !byName.contains("Laser Grid"); ++run) {
    out = output(std::string(HALVOCTL_PATH) + " discover --seconds 2 2>/dev/null");
    byName.clear();
    order.clear();
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      auto d = parseOneObject(line);
      ASSERT_TRUE(d) << line;
      order.push_back(asString(*d, "device"));
      byName[order.back()] = *d;
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Bookshelf Lock", "Candle Puzzle", "Laser Grid",
                                             "Safe Dial", "Vault Door", "Virtual Door"}))
      << out;
  EXPECT_EQ(byName["Vault Door"]["id"], "24A16013C0A1|10.77.0.11");
  EXPECT_EQ(byName["Vault Door"]["room"], "Vault");
  EXPECT_EQ(byName["Bookshelf Lock"]["fw"], "1.5.0-beta2");
  // Found only by the sweep: the HTTP path never takes the credential-mesh flag.
  EXPECT_EQ(byName["Laser Grid"]["ip"], "10.77.0.16");
  EXPECT_EQ(byName["Laser Grid"]["allowCredentialMesh"], false);
  EXPECT_EQ(byName["Safe Dial"]["allowCredentialMesh"], true);
}

}  // namespace
}  // namespace halvo
