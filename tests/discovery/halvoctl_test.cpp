#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/fd.h"
#include "common/json.h"
#include "support/netns.h"
#include "support/test_server.h"
#include "support/wait.h"

namespace halvo {
namespace {

struct Run {
  int exitCode = -1;
  std::string out;
  std::string err;
};

Run halvoctl(const std::string& args) {
  Run r;
  char errPath[] = "/tmp/halvoctl-err-XXXXXX";
  UniqueFd errFile(::mkstemp(errPath));
  const auto command = std::string(HALVOCTL_PATH) + " " + args + " 2>" + errPath;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = ::pclose(p);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream err(errPath);
  r.err.assign(std::istreambuf_iterator<char>(err), {});
  ::unlink(errPath);
  return r;
}

TEST(Halvoctl, RejectsBadArgumentsWithExitCode2) {
  for (auto args : {"", "scan", "discover --seconds", "discover --seconds 0",
                    "discover --seconds abc", "discover --seconds 99999", "discover --fast",
                    "discover --seconds=", "discover --seconds=-1"}) {
    const auto r = halvoctl(args);
    EXPECT_EQ(r.exitCode, 2) << args;
    EXPECT_TRUE(r.out.empty()) << args;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << args << ": " << r.err;
  }
  const auto help = halvoctl("--help");
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("discover [--seconds N]"), std::string::npos);
  const auto commandHelp = halvoctl("discover --help");
  EXPECT_EQ(commandHelp.exitCode, 0);
  EXPECT_NE(commandHelp.out.find("--seconds N"), std::string::npos);
}

TEST(Halvoctl, ATakenDiscoveryPortIsReportedWithItsReason) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  UniqueFd holder(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(41000);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  const auto r = halvoctl("discover " + test::discoveryWindow());
  EXPECT_EQ(r.exitCode, 0);  // the sweep still ran
  EXPECT_EQ(r.err,
            "halvoctl: listen udp 0.0.0.0:41000: bind: address already in use; only the HTTP "
            "sweep can find controllers\n");
}

TEST(Halvoctl, DiscoverListsControllersFromUdpAndTheSweep) {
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

  // Announce while the command runs; it binds its listener within milliseconds of starting.
  std::atomic<bool> running{true};
  std::thread announcer([&] {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(41000);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    const std::string ann =
        R"({"type":"halvo_discovery","chip":"U1","device":"Altar","room":"Temple","ip":"10.77.0.40","chip_rev":2})";
    for (int i = 0; i < 400 && running; ++i) {
      ::sendto(fd.get(), ann.data(), ann.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto r = halvoctl("discover " + test::discoveryWindow());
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
  ASSERT_EQ(devices.size(), 2u) << r.out;
  EXPECT_EQ(devices[0]["id"], "U1|10.77.0.40");  // "Altar" sorts before "Safe"
  EXPECT_EQ(devices[0]["chipRev"], 2);
  EXPECT_EQ(devices[0]["allowCredentialMesh"], true);
  EXPECT_EQ(devices[1]["id"], "S30|10.77.0.30");
  EXPECT_EQ(devices[1]["room"], "Vault");
  for (const auto& d : devices) {
    for (auto key : {"id", "device", "room", "hostname", "ip", "chip", "chipModel", "chipRev",
                     "board", "fw", "allowCredentialMesh", "lastSeenAt"})
      EXPECT_TRUE(d.contains(key)) << key;
  }
}

}  // namespace
}  // namespace halvo
