#include <gtest/gtest.h>

#include "sim/sim_process.h"
#include "testkit/netns.h"

namespace halvo::test {
namespace {

struct BadFleet {
  const char* what;
  const char* text;
  const char* error;  // part of the one-line message
};

void PrintTo(const BadFleet& c, std::ostream* os) {
  *os << c.what;
}

class BadFleetFile : public testing::TestWithParam<BadFleet> {};

TEST_P(BadFleetFile, IsRefusedWithAClearErrorAndNoServer) {
  SimProcess dir;  // only for its temporary folder
  const std::string path = writeFile(dir.dir(), "bad.json", GetParam().text);
  const SimRun run = runSim({"--fleet", path});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find(GetParam().error), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("ready"), std::string::npos);
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadFleetFile,
    testing::Values(
        BadFleet{"not_json", "{\"controllers\": [", "not valid JSON"},
        BadFleet{"root_array", "[]", "must be a JSON object"},
        BadFleet{"empty", "{}", "neither controllers nor an enabled cloud side"},
        BadFleet{"no_ip", R"({"controllers":[{"name":"a"}]})", "controllers[0].ip: missing"},
        BadFleet{"bad_ip", R"({"controllers":[{"ip":"10.77.0"}]})",
                 "controllers[0].ip: not a dotted-decimal IPv4 address"},
        BadFleet{"typo", R"({"controllers":[{"ip":"127.0.0.11","adminn_code":"1"}]})",
                 "controllers[0]: unknown key \"adminn_code\""},
        BadFleet{"wrong_type", R"({"controllers":[{"ip":"127.0.0.11","udp":"yes"}]})",
                 "controllers[0].udp: must be true or false"},
        BadFleet{"same_address",
                 R"({"controllers":[{"ip":"127.0.0.11"},{"ip":"127.0.0.11","port":80}]})",
                 "127.0.0.11:80 is used twice"},
        BadFleet{"unknown_fault",
                 R"({"controllers":[{"ip":"127.0.0.11","faults":[{"kind":"explode"}]}]})",
                 "controllers[0].faults[0].kind: unknown fault kind \"explode\""},
        BadFleet{"slow_without_ms",
                 R"({"controllers":[{"ip":"127.0.0.11","faults":[{"kind":"slow"}]}]})",
                 "controllers[0].faults[0].ms: missing"},
        BadFleet{"controller_fault_on_cloud",
                 R"({"cloud":{"ip":"127.0.0.2","faults":[{"kind":"no_return"}]}})",
                 "applies to controllers only"},
        BadFleet{"unsafe_version",
                 R"({"cloud":{"ip":"127.0.0.2","releases":[{"version":"../x","channel":"s"}]}})",
                 "cloud.releases[0].version: may only hold"},
        BadFleet{"unsafe_runs_as",
                 R"({"cloud":{"ip":"127.0.0.2","releases":[{"version":"1","channel":"s",)"
                 R"("runs_as":"1 2"}]}})",
                 "cloud.releases[0].runs_as: may only hold"},
        BadFleet{"made_up_chips_beyond_bound",
                 R"({"controllers":[{"ip":"127.0.0.11","announce_made_up_chips":10001}]})",
                 "controllers[0].announce_made_up_chips: must be from 0 to 10000"},
        BadFleet{"zero_content_length",
                 R"({"cloud":{"ip":"127.0.0.2","releases":[{"version":"1","channel":"s",)"
                 R"("content_length":0}]}})",
                 "cloud.releases[0].content_length: must be from 1"},
        BadFleet{"support_redirect_scheme",
                 R"({"cloud":{"ip":"127.0.0.2","support_redirect":"ftp://127.0.0.3/x"}})",
                 "cloud.support_redirect: must be an http:// or https:// address"},
        BadFleet{"support_redirect_status",
                 R"({"cloud":{"ip":"127.0.0.2","support_redirect_status":305}})",
                 "cloud.support_redirect_status: must be 301, 302, 303, 307 or 308"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(FleetFile, MissingFileIsAnError) {
  const SimRun run = runSim({"--fleet", "/nonexistent/fleet.json"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("cannot read /nonexistent/fleet.json"), std::string::npos) << run.err;
}

TEST(FleetFile, AddressesListsControllersThenCloudOnce) {
  const SimRun demo = runSim({"--fleet", HALVO_SIM_EXAMPLES "/demo-fleet.json", "--addresses"});
  EXPECT_EQ(demo.exitCode, 0) << demo.err;
  EXPECT_EQ(demo.out,
            "10.77.0.11\n10.77.0.12\n10.77.0.13\n10.77.0.14\n10.77.0.15\n10.77.0.16\n"
            "10.77.0.2\n");
  const SimRun loop = runSim({"--fleet", HALVO_SIM_EXAMPLES "/loopback-fleet.json", "--addresses"});
  EXPECT_EQ(loop.exitCode, 0) << loop.err;
  EXPECT_EQ(loop.out, "127.0.0.11\n127.0.0.12\n127.0.0.13\n127.0.0.2\n");
}

TEST(FleetFile, AnAddressNotOnAnyInterfaceStopsTheStartWithOneLine) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  SimProcess sim;
  EXPECT_FALSE(sim.start({{"controllers", json::array({controllerAt("10.99.0.5")})}}));
  EXPECT_EQ(sim.stop(), 1);
  EXPECT_NE(sim.stderrText().find("cannot listen on 10.99.0.5:80: the address is on no interface"),
            std::string::npos)
      << sim.stderrText();
}

TEST(FleetFile, SigtermEndsTheSimulatorCleanly) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  SimProcess sim;
  ASSERT_TRUE(sim.start({{"controllers", json::array({controllerAt("127.0.0.11")})}}));
  auto cli = simClient("127.0.0.11");
  ASSERT_TRUE(cli.Get("/api/state?minimal=1"));
  EXPECT_EQ(sim.stop(), 0);
  EXPECT_NE(sim.stderrText().find("halvo-sim: stopped"), std::string::npos);
  EXPECT_FALSE(simClient("127.0.0.11").Get("/api/state"));
  ASSERT_EQ(sim.record().size(), 1u);
}

}  // namespace
}  // namespace halvo::test
