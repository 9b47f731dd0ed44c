// halvoctl doctor against simulated networks: the fleet in a network namespace of its own,
// joined by a veth pair to the test's namespace, where halvoctl runs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "common/fd.h"
#include "common/json.h"
#include "sim/sim_process.h"
#include "testkit/halvoctl_runner.h"
#include "testkit/netns.h"
#include "testkit/silent_listener.h"
#include "testkit/temp_dir.h"

namespace halvo {
namespace {

struct Doctor {
  int exitCode = -1;
  std::string out;
};

Doctor doctor(const std::string& args) {
  Doctor d;
  FILE* p = ::popen((std::string(HALVOCTL_PATH) + " doctor " + args + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return d;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) d.out.append(buf, n);
  const int status = ::pclose(p);
  d.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return d;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A run sweeps each address once, 350 ms each; on a loaded machine (a sanitizer build, parallel
// tests) an answer can come later than that, so a few runs at most, each with the product's own
// limits, until the sweep has heard what the test is about.
Doctor doctorUntilSwept(const std::string& args, const std::vector<std::string>& parts) {
  Doctor r;
  for (int run = 0; run < 4; ++run) {
    r = doctor(args);
    if (std::all_of(parts.begin(), parts.end(), [&](const auto& p) { return has(r.out, p); }))
      break;
  }
  return r;
}

constexpr const char* kSweepOnlyHint = "Found only by the HTTP sweep, never heard over UDP";
constexpr const char* kNotControllerHint = "answers HTTP but not as a controller";
constexpr const char* kSilentHint = "Nothing heard on hvd0";
constexpr const char* kDiffersHint = "announces the address";

class DoctorTest : public testing::Test {
 protected:
  // A fleet on the peer end of a veth pair, this computer at 10.77.0.1/24.
  void startFleet(const json& fleet) {
    pair_ = std::make_unique<test::VethPair>("hvd0", "hvd1", test::PeerEnd::OwnNamespace);
    HALVO_REQUIRE_VETH(*pair_);
    ASSERT_TRUE(pair_->addHostAddress("10.77.0.1/24"));
    if (fleet.is_null()) return;
    for (const auto& c : fleet["controllers"])
      ASSERT_TRUE(pair_->addPeerAddress(c["ip"].get<std::string>() + "/24"));
    ASSERT_TRUE(sim_.start(fleet, pair_->peerNamespace())) << sim_.stderrText();
  }

  std::unique_ptr<test::VethPair> pair_;
  test::SimProcess sim_;
};

bool anyByte(const std::string& text, std::initializer_list<const char*> bytes) {
  return std::any_of(bytes.begin(), bytes.end(), [&](const char* b) { return has(text, b); });
}

TEST_F(DoctorTest, UdpDroppedButHttpPassingIsHinted) {
  startFleet({{"controllers",
               {test::controllerAt("10.77.0.11", {{"name", "Vault Door"}}),
                test::controllerAt("10.77.0.12", {{"name", "Safe Dial"}})}},
              {"udp", {{"enabled", false}}}});
  if (HasFatalFailure() || IsSkipped()) return;
  const auto r = doctorUntilSwept("--seconds 2", {"Controllers found: 2"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(has(r.out,
                  "hvd0 10.77.0.1/24 broadcast 10.77.0.255: swept 10.77.0.1-254, "
                  "broadcast on 10.77.0.255"))
      << r.out;
  EXPECT_TRUE(has(r.out, "Port: UDP 41000: bound, listening\nReceive buffer: ")) << r.out;
  EXPECT_TRUE(has(r.out, " (4 MiB asked for), no datagram dropped\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Controllers found: 2")) << r.out;
  EXPECT_TRUE(has(r.out, "Vault Door (10.77.0.11)")) << r.out;
  EXPECT_TRUE(has(r.out, "found by sweep, heard by sweep")) << r.out;
  EXPECT_TRUE(has(r.out, std::string(kSweepOnlyHint) +
                             ": Safe Dial (10.77.0.12), Vault Door (10.77.0.11). UDP is dropped"))
      << r.out;
  for (auto absent : {kNotControllerHint, kSilentHint, kDiffersHint})
    EXPECT_FALSE(has(r.out, absent)) << absent << "\n" << r.out;
}

TEST_F(DoctorTest, AnAddressAnsweringHttpAsSomethingElseIsHinted) {
  startFleet({{"controllers",
               {test::controllerAt("10.77.0.11", {{"name", "Vault Door"}}),
                test::controllerAt(
                    "10.77.0.12", {{"name", "Candle"}, {"announce_patch", {{"ip", "10.77.0.99"}}}}),
                test::controllerAt("10.77.0.20", {{"faults", {{{"kind", "wled"}}}}})}}});
  if (HasFatalFailure() || IsSkipped()) return;
  const auto r =
      doctorUntilSwept("--seconds 2", {"HTTP from 10.77.0.20 (sweep)", "Candle (10.77.0.12)"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(has(r.out, "10.77.0.20 " + std::string(kNotControllerHint) +
                             " (a WLED device, not a controller)"))
      << r.out;
  EXPECT_TRUE(has(r.out, "HTTP from 10.77.0.20 (sweep): a WLED device, not a controller")) << r.out;
  EXPECT_TRUE(has(r.out,
                  "Candle (10.77.0.99) announces the address 10.77.0.99 but its datagrams "
                  "come from 10.77.0.12"))
      << r.out;
  // Vault Door answered the query, so UDP reaches this computer: no sweep-only hint, also not
  // for Candle's entry from the sweep, whose announcements came under another address.
  EXPECT_TRUE(has(r.out, "Vault Door (10.77.0.11)")) << r.out;
  EXPECT_TRUE(has(r.out, "query answer")) << r.out;
  for (auto absent : {kSweepOnlyHint, kSilentHint}) EXPECT_FALSE(has(r.out, absent)) << r.out;
}

TEST_F(DoctorTest, ASweptInterfaceWhereNothingAnswersIsHintedAndExitsOne) {
  startFleet(nullptr);
  if (HasFatalFailure() || IsSkipped()) return;
  const auto r = doctor("--seconds 1");
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_TRUE(has(r.out, "Controllers found: 0")) << r.out;
  EXPECT_TRUE(has(r.out, "253 addresses probed (10.77.0.2-254), 0 answered")) << r.out;
  EXPECT_TRUE(has(r.out, std::string(kSilentHint) + " (10.77.0.1/24) although 10.77.0.1-254 "
                                                    "was swept"))
      << r.out;
  EXPECT_TRUE(has(r.out,
                  "lo 127.0.0.1/8 broadcast 127.255.255.255: not swept (loopback), not "
                  "broadcast on (loopback)"))
      << r.out;
  for (auto absent : {kSweepOnlyHint, kNotControllerHint, kDiffersHint, "could not be bound"})
    EXPECT_FALSE(has(r.out, absent)) << absent << "\n" << r.out;
}

TEST_F(DoctorTest, ATakenPortIsShownWithItsReason) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  const UniqueFd holder = test::holdDiscoveryPort();
  ASSERT_TRUE(holder.valid());
  const auto r = doctor("--seconds 1");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(has(r.out,
                  "Port: UDP 41000: not bound: listen udp 0.0.0.0:41000: bind: address "
                  "already in use"))
      << r.out;
  EXPECT_TRUE(has(r.out, "UDP port 41000 could not be bound")) << r.out;
  EXPECT_FALSE(has(r.out, kSweepOnlyHint)) << r.out;
}

// Controllers that announce an address no controller may have: public, loopback, broadcast,
// multicast. Each is listed at the address its datagrams come from, and the report says why.
TEST_F(DoctorTest, AnnouncedAddressesThatNoControllerHasAreRefusedAndHinted) {
  const std::vector<std::pair<std::string, std::string>> announced = {
      {"10.77.0.11", "198.51.100.7"},
      {"10.77.0.12", "127.0.0.1"},
      {"10.77.0.13", "255.255.255.255"},
      {"10.77.0.14", "224.0.0.1"}};
  json controllers = json::array();
  for (const auto& [at, ip] : announced)
    controllers.push_back(test::controllerAt(
        at, {{"name", "Liar " + at.substr(8)}, {"announce_patch", {{"ip", ip}}}}));
  startFleet({{"controllers", controllers}});
  if (HasFatalFailure() || IsSkipped()) return;
  const auto r = doctorUntilSwept("--seconds 2", {"Liar 11 (10.77.0.11)", "Liar 14 (10.77.0.14)"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(has(r.out, "Controllers found: 4")) << r.out;
  const std::vector<std::string> kinds = {"a public address", "a loopback address",
                                          "the broadcast address", "a multicast address"};
  for (size_t i = 0; i < announced.size(); ++i) {
    const auto& [at, ip] = announced[i];
    EXPECT_TRUE(has(r.out, "Liar " + at.substr(8) + " (" + at + ") announces the address " + ip +
                               ", " + kinds[i] + ": it is not used, requests go to " + at +
                               ", where its datagrams come from."))
        << r.out;
    EXPECT_FALSE(has(r.out, "|" + ip + "]")) << r.out;  // no device ID at the announced address
  }
  EXPECT_FALSE(has(r.out, "but its datagrams come from")) << r.out;  // used nowhere
}

// A name with a line feed, ESC sequences, BEL, a C1 control and DEL, from the network.
constexpr const char* kHostileName =
    "Vault\nupdated Vault Door 2.1.0\x1b[2J\x1b]0;owned\x07 \xc2\x9b"
    "6n\x7f";
constexpr const char* kEscapedName =
    "Vault\\nupdated Vault Door 2.1.0\\x1b[2J\\x1b]0;owned\\x07 \\x9b6n\\x7f";

TEST_F(DoctorTest, ControlCharactersFromTheNetworkAreEscapedInTheReportAndTheResultLines) {
  startFleet({{"controllers",
               {test::controllerAt("10.77.0.11", {{"name", kHostileName}, {"admin_code", "1234"}}),
                test::controllerAt("10.77.0.12", {{"name", "Bell"}})}}});
  if (HasFatalFailure() || IsSkipped()) return;
  const auto r = doctorUntilSwept("--seconds 2", {"(10.77.0.11) [", "Bell (10.77.0.12)"});
  EXPECT_TRUE(has(r.out, std::string("  ") + kEscapedName + " (10.77.0.11) [")) << r.out;
  EXPECT_FALSE(anyByte(r.out, {"\x1b", "\x07", "\x7f", "\xc2\x9b", "\r"})) << r.out;
  EXPECT_FALSE(has(r.out, "\nupdated")) << r.out;

  // A command's result lines and its progress on stderr.
  const test::TempDir home("halvo-doctor");
  ASSERT_FALSE(home.path().empty());
  const auto backup =
      test::runHalvoctl(home.path(), "backup --all --seconds 2", "HALVO_ADMIN_CODE=1234");
  EXPECT_EQ(backup.exitCode, 0) << backup.out << backup.err;
  ASSERT_EQ(backup.lines.size(), 2u) << backup.out;
  EXPECT_TRUE(backup.lines[0].starts_with("ok Bell "));
  EXPECT_TRUE(backup.lines[1].starts_with(std::string("ok ") + kEscapedName + " ")) << backup.out;
  for (const auto& text : {backup.out, backup.err})
    EXPECT_FALSE(anyByte(text, {"\x1b", "\x07", "\x7f", "\xc2\x9b", "\r"})) << text;
  EXPECT_TRUE(has(backup.err, std::string("Backing up ") + kEscapedName)) << backup.err;
}

// A controller that announces thousands of made-up chips a second: the list keeps the 4096 heard
// most recently, and the report and its hint say how many were dropped.
TEST_F(DoctorTest, AFloodOfMadeUpChipsStaysWithinTheListsCap) {
  startFleet(
      {{"controllers",
        {test::controllerAt("10.77.0.11", {{"name", "Flood"}, {"announce_made_up_chips", 600}})}},
       {"udp", {{"announce_every_ms", 100}, {"announce_to", {"10.77.0.1"}}}}});
  if (HasFatalFailure() || IsSkipped()) return;
  const auto r = doctor("--seconds 3");
  const std::string head = r.out.substr(0, 3000);
  EXPECT_EQ(r.exitCode, 0) << head;
  EXPECT_TRUE(has(r.out, "Controllers found: 4096\n")) << head;
  EXPECT_TRUE(has(r.out, "Controller list: at most 4096 controllers, ")) << head;
  EXPECT_TRUE(has(r.out, " dropped, the least recently heard first (last ")) << head;
  EXPECT_TRUE(has(r.out, "The controller list was full: it holds at most 4096 controllers, and "))
      << head;
}

// An added address alone is shown as itself, not as the block of 254 around it.
TEST_F(DoctorTest, TheSweepLineShowsTheAddressesSwept) {
  startFleet(nullptr);
  if (HasFatalFailure() || IsSkipped()) return;
  const auto r = doctor("--seconds 1 --address 10.79.1.5 --address 10.79.2.8/30");
  EXPECT_TRUE(has(r.out, "256 addresses probed (10.77.0.2-254, 10.79.1.5, 10.79.2.9-10)")) << r.out;
  EXPECT_FALSE(has(r.out, "10.79.1.1-254")) << r.out;
}

}  // namespace
}  // namespace halvo
