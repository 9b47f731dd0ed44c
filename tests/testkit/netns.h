#pragma once

#include <string>
#include <vector>

namespace halvo::test {

// Moves the calling process (before it starts threads) into a fresh network namespace with
// loopback up. False when the system does not allow it (not root, no namespaces, not Linux).
bool enterPrivateNetwork();

// True when no packet sent here can leave the machine: this process runs in a namespace of
// its own, or the namespace it runs in has no interface but loopback.
bool networkIsIsolated();

// True when HALVO_TEST_REQUIRE_NETNS is set (scripts/test sets it): a test that cannot have
// its private network then fails instead of skipping, so a suite run can never pass while
// its network tests did not run.
bool privateNetworkRequired();

// Empty when this test may send: the network is isolated and, where a private network is
// required, this program has the namespace of its own that its main() asked for. Otherwise why not.
std::string isolationProblem();

// Runs a shell command; true when it exits 0.
bool run(const std::string& command);

// Runs a shell command; empty when it exits 0, else the command and the first line it printed.
std::string runError(const std::string& command);

// Where a veth pair's second end lives.
enum class PeerEnd {
  Here,          // beside the first end, in the current namespace
  OwnNamespace,  // in a named namespace of its own, so a simulator there can bind UDP 41000
                 // beside a manager here and answer its broadcasts as a LAN would
};

// A veth pair inside the current (private) namespace. The first end carries the
// "computer's" address; extra addresses on the second end stand for controllers. Packets
// to other addresses of the subnet find nobody, as on a quiet LAN.
class VethPair {
 public:
  VethPair(std::string hostEnd, std::string peerEnd, PeerEnd where = PeerEnd::Here);
  ~VethPair();
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;

  bool ok() const { return error_.empty(); }
  // Why the pair could not be made; empty when it was.
  const std::string& error() const { return error_; }
  bool addHostAddress(const std::string& cidr);
  bool addPeerAddress(const std::string& cidr);
  // The second end's namespace; empty for PeerEnd::Here.
  const std::string& peerNamespace() const { return namespace_; }

 private:
  std::string peerCommand(const std::string& args) const;

  std::string host_, peer_;
  std::string namespace_;
  std::string error_;
  bool made_ = false;
};

// A subnet behind a router, as a venue's props network: this namespace's link (tag + "h",
// nearAddress/24) leads to a router namespace (the .254 of both subnets, forwarding), whose
// second link leads to a far namespace holding farAddress/24. Routes go both ways between the
// two /24s and nowhere else. The destructor removes all of it.
class RoutedSubnet {
 public:
  // e.g. RoutedSubnet("hvr", "10.77.1.1", "10.77.2.20")
  RoutedSubnet(const std::string& tag, const std::string& nearAddress,
               const std::string& farAddress);
  ~RoutedSubnet();
  RoutedSubnet(const RoutedSubnet&) = delete;
  RoutedSubnet& operator=(const RoutedSubnet&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The namespace behind the router, where a simulator runs.
  const std::string& farNamespace() const { return far_; }
  // Another address for the far namespace (a further controller).
  bool addFarAddress(const std::string& address);

 private:
  void step(const std::string& command);

  std::string tag_, router_, far_, farLink_;
  std::vector<std::string> namespaces_;
  bool linked_ = false;
  std::string error_;
};

}  // namespace halvo::test

// The current test cannot have the network it needs: a skip when run by hand, a failure
// where a private network is required (scripts/test), as a skip there would hide a test that
// never ran.
#define HALVO_NETWORK_UNAVAILABLE(reason)                                  \
  do {                                                                     \
    if (::halvo::test::privateNetworkRequired()) GTEST_FAIL() << (reason); \
    GTEST_SKIP() << (reason);                                              \
  } while (0)

// Skips (or fails, see above) the current test when its traffic could leave the machine.
#define HALVO_REQUIRE_ISOLATED_NETWORK()                                                  \
  do {                                                                                    \
    const std::string halvoIsolationProblem = ::halvo::test::isolationProblem();          \
    if (!halvoIsolationProblem.empty()) HALVO_NETWORK_UNAVAILABLE(halvoIsolationProblem); \
  } while (0)

// Skips (or fails) the current test when veth pairs cannot be made here.
#define HALVO_REQUIRE_VETH(pair)                                                      \
  do {                                                                                \
    HALVO_REQUIRE_ISOLATED_NETWORK();                                                 \
    if (!(pair).ok())                                                                 \
      HALVO_NETWORK_UNAVAILABLE("cannot create a veth pair here: " + (pair).error()); \
  } while (0)
