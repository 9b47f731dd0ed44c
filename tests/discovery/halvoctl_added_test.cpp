// halvoctl at controllers beyond the broadcast domain: a props network behind a router.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/json.h"
#include "sim/sim_process.h"
#include "testkit/halvoctl_runner.h"
#include "testkit/netns.h"
#include "testkit/temp_dir.h"
#include "testkit/test_server.h"

namespace halvo {
namespace {

constexpr const char* kFarController = "10.77.2.20";

class HalvoctlAddedAddresses : public testing::Test {
 protected:
  void SetUp() override {
    HALVO_REQUIRE_ISOLATED_NETWORK();
    if (!routed_.ok())
      HALVO_NETWORK_UNAVAILABLE("cannot build a routed subnet: " + routed_.error());
    ASSERT_FALSE(dir_.empty());
    const json fleet = {
        {"controllers",
         json::array({test::controllerAt(
             kFarController,
             {{"name", "Far Door"}, {"chip", "FAR1"}, {"room", "Annex"}, {"fw", "2.0.3"}})})}};
    ASSERT_TRUE(sim_.start(fleet, routed_.farNamespace())) << sim_.stderrText();
  }
  void TearDown() override { sim_.stop(); }

  test::HalvoctlRun halvoctl(const std::string& args) { return test::runHalvoctl(dir_, args); }

  // The IP addresses that `discover ARGS` lists.
  std::vector<std::string> discovered(const std::string& args) {
    const auto r = halvoctl("discover " + args);
    EXPECT_EQ(r.exitCode, 0) << args << ": " << r.err;
    std::vector<std::string> ips;
    for (const auto& line : r.lines) {
      const auto d = parseOneObject(line);
      if (d) ips.push_back((*d)["ip"].get<std::string>());
    }
    return ips;
  }

  // Runs `discover ARGS` until it lists the far controller, for at most a minute: a simulator
  // just started (above all under a sanitizer) may miss the first 350 ms.
  bool findsFarController(const std::string& args) {
    for (int round = 0; round < 20; ++round) {
      const auto ips = discovered(args);
      if (std::find(ips.begin(), ips.end(), kFarController) != ips.end()) return true;
    }
    return false;
  }

  void writeSettings(const std::string& text) {
    const auto folder = dir_ + "/config/HalvoControllerManager";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/settings.json") << text;
  }

  test::RoutedSubnet routed_{"hvx", "10.77.1.1", kFarController};
  test::SimProcess sim_;
  test::TempDir temp_{"halvoctl-added"};
  std::string dir_ = temp_.path();
};

TEST_F(HalvoctlAddedAddresses, AControllerBehindARouterIsFoundOnlyAtAnAddedAddress) {
  ASSERT_TRUE(findsFarController("--seconds 1 --address 10.77.2.20"));
  // Its unicast query crossed the router too, which no broadcast does.
  EXPECT_FALSE(sim_.waitForRecord([](const json& l) {
                     return l["server"] == "udp" && l["query"] == true &&
                            l["peer"].get<std::string>().starts_with("10.77.1.1:");
                   })
                   .is_null());

  // Without an added address neither the broadcasts nor the sweep of 10.77.1.0/24 reach it.
  EXPECT_TRUE(discovered("--seconds 2").empty());

  EXPECT_TRUE(findsFarController("--seconds 1 --address 10.77.2.16/28"));
  // The manager's own added addresses count as well; other keys of the file stay untouched.
  writeSettings(R"({"backup_root":"/tmp/x","extra_addresses":["8.8.8.8","10.77.2.0/24"]})");
  EXPECT_TRUE(findsFarController("--seconds 1"));
  const auto r = halvoctl("discover --seconds 1");
  EXPECT_NE(r.err.find("halvoctl: settings: extra_addresses: 8.8.8.8: not a private IPv4 address; "
                       "left out\n"),
            std::string::npos)
      << r.err;
}

TEST_F(HalvoctlAddedAddresses, ProbeTellsAControllerANonControllerAndSilentAddresses) {
  test::VethPair veth("hvx0", "hvx1");
  HALVO_REQUIRE_VETH(veth);
  ASSERT_TRUE(veth.addHostAddress("10.77.0.1/24"));
  ASSERT_TRUE(veth.addPeerAddress("10.77.0.31/32"));
  test::TestServer printer;
  printer.server().Get("/api/state", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"model":"LaserJet","pages":1200})", "application/json");
  });
  ASSERT_TRUE(printer.start("10.77.0.31", 80));

  // 10.77.0.32: nobody there; 10.77.2.254: the router, with nothing on port 80.
  const std::string args = "probe 10.77.2.20 10.77.0.31 10.77.0.32 10.77.2.254";
  test::HalvoctlRun r;
  for (int round = 0; round < 20; ++round) {
    r = halvoctl(args);
    if (!r.lines.empty() && r.lines[0].starts_with("controller ")) break;
  }
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 4u) << r.out;
  EXPECT_EQ(r.lines[0],
            "controller 10.77.2.20: Far Door (chip FAR1, fw 2.0.3); http 200; udp answered");
  EXPECT_EQ(r.lines[1],
            "not-a-controller 10.77.0.31: JSON without the keys of a controller's state; http 200; "
            "no udp answer");
  EXPECT_EQ(r.lines[2],
            "silent 10.77.0.32: no HTTP answer: context deadline exceeded (request limit of 350ms "
            "ran out while connecting); no udp answer");
  EXPECT_EQ(r.lines[3],
            "silent 10.77.2.254: no HTTP answer: dial tcp 10.77.2.254:80: connect: connection "
            "refused; no udp answer");

  // No controller among them: exit 1, the lines all the same.
  const auto none = halvoctl("probe 10.77.0.31 10.77.0.32");
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.lines.size(), 2u);
}

TEST_F(HalvoctlAddedAddresses, RefusedEntriesAreBadArguments) {
  struct Case {
    const char* args;
    std::vector<std::string> errLines;
  } cases[] = {
      {"probe", {"halvoctl: probe needs an ADDRESS (see halvoctl --help)"}},
      {"probe 10.77.2.20 8.8.8.8 10.0.0.0/16 10.0.0.x",
       {"halvoctl: 8.8.8.8: not a private IPv4 address",
        "halvoctl: 10.0.0.0/16: ranges may span at most /22 (1024 addresses)",
        "halvoctl: 10.0.0.x: not an IPv4 address or CIDR range"}},
      {"probe --seconds 1 10.77.2.20",
       {"halvoctl: unexpected argument '--seconds' (see halvoctl --help)"}},
      {"discover --address 172.32.0.1",
       {"halvoctl: --address 172.32.0.1: not a private IPv4 address (see halvoctl --help)"}},
      {"backup --all --address 10.77.0.0/21",
       {"halvoctl: --address 10.77.0.0/21: ranges may span at most /22 (1024 addresses) (see "
        "halvoctl --help)"}},
      {"discover --address", {"halvoctl: --address needs a value (see halvoctl --help)"}},
  };
  for (const auto& c : cases) {
    const auto r = halvoctl(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.args;
    EXPECT_TRUE(r.out.empty()) << c.args;
    EXPECT_EQ(r.errLines, c.errLines) << c.args;
  }
  // Nothing was asked.
  EXPECT_TRUE(sim_.record().empty());
  for (auto command : {"discover", "backup", "update", "push", "support"}) {
    const auto help = halvoctl(std::string(command) + " --help");
    EXPECT_NE(help.out.find("--address A"), std::string::npos) << command;
  }
}

}  // namespace
}  // namespace halvo
