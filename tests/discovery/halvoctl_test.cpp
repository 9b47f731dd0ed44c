#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "common/fd.h"
#include "common/json.h"
#include "testkit/halvoctl_runner.h"
#include "testkit/netns.h"
#include "testkit/silent_listener.h"
#include "testkit/temp_dir.h"
#include "testkit/test_server.h"

namespace halvo {
namespace {

class Halvoctl : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  test::HalvoctlRun halvoctl(const std::string& args) { return test::runHalvoctl(dir_, args); }

  test::TempDir temp_{"halvoctl"};
  std::string dir_ = temp_.path();
};

TEST_F(Halvoctl, RejectsBadArgumentsWithExitCode2) {
  for (auto args : {"", "scan", "discover --seconds", "discover --seconds 0",
                    "discover --seconds abc", "discover --seconds 99999", "discover --fast",
                    "discover --seconds=", "discover --seconds=-1", "discover --csv=yes",
                    "doctor --seconds 0", "doctor now", "doctor --csv"}) {
    const auto r = halvoctl(args);
    EXPECT_EQ(r.exitCode, 2) << args;
    EXPECT_TRUE(r.out.empty()) << args;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << args << ": " << r.err;
  }
  const auto help = halvoctl("--help");
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("discover [--csv] [--seconds N]"), std::string::npos);
  const auto commandHelp = halvoctl("discover --help");
  EXPECT_EQ(commandHelp.exitCode, 0);
  EXPECT_NE(commandHelp.out.find("--seconds N"), std::string::npos);
  const auto doctorHelp = halvoctl("doctor --help");
  EXPECT_EQ(doctorHelp.exitCode, 0);
  EXPECT_NE(doctorHelp.out.find("Usage: halvoctl doctor [--seconds N]"), std::string::npos);
  EXPECT_NE(doctorHelp.out.find("(default 8)"), std::string::npos);
}

TEST_F(Halvoctl, ATakenDiscoveryPortIsReportedWithItsReason) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  const UniqueFd holder = test::holdDiscoveryPort();
  ASSERT_TRUE(holder.valid());
  const auto r = halvoctl("discover --seconds 1");
  EXPECT_EQ(r.exitCode, 0);  // the sweep still ran
  EXPECT_EQ(r.err,
            "halvoctl: listen udp 0.0.0.0:41000: bind: address already in use; only the HTTP "
            "sweep can find controllers\n");
}

TEST_F(Halvoctl, DiscoverListsControllersFromUdpAndTheSweep) {
  test::VethPair veth("hvc0", "hvc1");
  HALVO_REQUIRE_VETH(veth);
  ASSERT_TRUE(veth.addHostAddress("10.77.0.1/24"));
  ASSERT_TRUE(veth.addPeerAddress("10.77.0.30/32"));
  test::TestServer sweepOnly;
  sweepOnly.server().Get("/api/state", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"({"chip":"S30","device":"Safe","room":"Vault","board":"halvo-io","fw":"1.2.0"})",
        "application/json");
  });
  ASSERT_TRUE(sweepOnly.start("10.77.0.30", 80));
  ASSERT_TRUE(test::waitUntilDiscovered(dir_, {"10.77.0.30"}));

  // Announce while the command runs; it binds its listener within milliseconds of starting.
  // From the controller's address: once with an address of its own to use, once with a public
  // one that must not be used; and from loopback, which no controller sends from.
  std::atomic<bool> running{true};
  std::thread announcer([&] {
    UniqueFd fromController(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in own{};
    own.sin_family = AF_INET;
    inet_pton(AF_INET, "10.77.0.30", &own.sin_addr);
    ::bind(fromController.get(), reinterpret_cast<sockaddr*>(&own), sizeof own);
    UniqueFd fromLoopback(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(41000);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    const std::vector<std::pair<int, std::string>> sends = {
        {fromController.get(),
         R"({"type":"halvo_discovery","chip":"U1","device":"Altar","room":"Temple","ip":"10.77.0.40","chip_rev":2})"},
        {fromController.get(),
         R"({"type":"halvo_discovery","chip":"U2","device":"Liar","ip":"198.51.100.7"})"},
        {fromLoopback.get(),
         R"({"type":"halvo_discovery","chip":"U3","device":"Local","ip":"10.77.0.41"})"}};
    for (int i = 0; i < 400 && running; ++i) {
      for (const auto& [fd, ann] : sends)
        ::sendto(fd, ann.data(), ann.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto r = halvoctl("discover --seconds 1");
  running = false;
  announcer.join();

  ASSERT_EQ(r.exitCode, 0);
  std::istringstream lines(r.out);
  std::vector<json> devices;
  for (std::string line; std::getline(lines, line);) {
    auto v = parseOneObject(line);
    ASSERT_TRUE(v) << line;
    devices.push_back(*v);
  }
  ASSERT_EQ(devices.size(), 3u) << r.out;
  EXPECT_EQ(devices[0]["id"], "U1|10.77.0.40");  // "Altar" sorts before "Liar" and "Safe"
  EXPECT_EQ(devices[0]["chipRev"], 2);
  EXPECT_EQ(devices[0]["allowCredentialMesh"], true);
  EXPECT_EQ(devices[1]["id"], "U2|10.77.0.30");  // at the sender, not the public address
  EXPECT_EQ(devices[1]["ip"], "10.77.0.30");
  EXPECT_EQ(devices[2]["id"], "S30|10.77.0.30");
  EXPECT_EQ(devices[2]["room"], "Vault");
  for (const auto& d : devices) {
    for (auto key : {"id", "device", "room", "hostname", "ip", "chip", "chipModel", "chipRev",
                     "board", "fw", "allowCredentialMesh", "lastSeenAt"})
      EXPECT_TRUE(d.contains(key)) << key;
  }
}

}  // namespace
}  // namespace halvo
