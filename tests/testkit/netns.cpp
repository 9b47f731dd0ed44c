/*
 * Gives network tests a place where they can change links and routes without touching the host's
 * network. The process first moves into a network namespace of its own, or is found to have only
 * loopback interfaces; the virtual links and the routed subnet refuse to be built otherwise. Both
 * build their setup with a chain of `ip` commands that stops at the first failure and keeps its
 * text as the error. They note what was really created, so that the destructors remove just that.
 */
#include "testkit/netns.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/socket.h"
#include "discovery/interfaces.h"

#ifdef __linux__
#include <sched.h>
#endif

namespace halvo::test {
namespace {

// Stays true for the rest of the process, which lets repeated calls of enterPrivateNetwork return
// at once instead of making another namespace.
bool gOwnNamespace = false;
// Why enterPrivateNetwork failed; empty when it worked or was never called.
std::string gEnterError;

#ifdef __linux__
bool setLoopbackUp() {
  const UniqueFd fd = openSocket(AF_INET, SOCK_DGRAM);
  if (!fd.valid()) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &req) != 0) return false;
  // Added to the flags just read, because SIOCSIFFLAGS sets the whole set.
  req.ifr_flags |= IFF_UP;
  return ::ioctl(fd.get(), SIOCSIFFLAGS, &req) == 0;
}
#endif

}  // namespace

bool enterPrivateNetwork() {
  if (gOwnNamespace) return true;
#ifdef __linux__
  // unshare moves only the calling thread, and threads started later inherit its namespace. Call
  // this before other threads exist.
  if (::unshare(CLONE_NEWNET) != 0) {
    gEnterError = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  gOwnNamespace = setLoopbackUp();
  gEnterError = gOwnNamespace ? "" : std::string("loopback up: ") + std::strerror(errno);
#else
  gEnterError = "network namespaces exist only on Linux";
#endif
  return gOwnNamespace;
}

bool networkIsIsolated() {
  if (gOwnNamespace) return true;
  // Without a namespace made here, a single interface that is not loopback is enough to count as
  // shared. This accepts a process that was started in an empty namespace.
  for (const auto& nic : systemInterfaces()) {
    if (!nic.loopback) return false;
  }
  return true;
}

bool privateNetworkRequired() {
  // Unset, empty and "0" all mean not required.
  const char* v = std::getenv("HALVO_TEST_REQUIRE_NETNS");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

std::string isolationProblem() {
  // Comes before the isolation check: when a private namespace is demanded, a failed attempt is a
  // problem even if the network looks isolated.
  if (privateNetworkRequired() && !gEnterError.empty())
    return "cannot make this test program's network namespace (" + gEnterError + ")";
  if (networkIsIsolated()) return "";
  std::string why = "not in a private network namespace";
  if (!gEnterError.empty()) why += " (" + gEnterError + ")";
  return why + "; run via scripts/test";
}

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Returns an empty string on success, else the command with the first line it printed. Standard
// error is merged in, since that is where `ip` reports its failures.
std::string runError(const std::string& command) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return "`" + command + "` did not start: " + std::strerror(errno);
  std::string printed;
  char buf[512];
  // Reads to the end although only the first piece is kept; closing the pipe early could end a
  // command that is still writing.
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    if (printed.empty()) printed = buf;
  }
  if (::pclose(p) == 0) return "";
  while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r')) printed.pop_back();
  return "`" + command + "` failed" + (printed.empty() ? "" : ": " + printed);
}

// Each step runs only while error_ is empty, so the error is that of the first step that failed.
VethPair::VethPair(std::string hostEnd, std::string peerEnd, PeerEnd where)
    : host_(std::move(hostEnd)), peer_(std::move(peerEnd)) {
  // Never on a shared network: the pair would bridge nothing, but its addresses would.
  if (!networkIsIsolated()) {
    error_ = "not in a private network namespace";
    return;
  }
  std::string peerIn;
  if (where == PeerEnd::OwnNamespace) {
    // Named per process: tests of one run each have a namespace of their own to start from.
    const std::string name = "halvo-" + peer_ + "-" + std::to_string(::getpid());
    error_ = runError("ip netns add " + name);
    if (!error_.empty()) return;
    // Set only once the namespace exists, so the destructor never deletes one that this pair
    // failed to add.
    namespace_ = name;
    peerIn = " netns " + name;
  }
  error_ = runError("ip link add " + host_ + " type veth peer name " + peer_ + peerIn);
  // Noted before the links are brought up: if that fails, the pair still exists and has to be
  // deleted.
  made_ = error_.empty();
  if (error_.empty()) error_ = runError("ip link set " + host_ + " up");
  if (error_.empty()) error_ = runError(peerCommand("link set " + peer_ + " up"));
  if (error_.empty() && !namespace_.empty()) error_ = runError(peerCommand("link set lo up"));
}

VethPair::~VethPair() {
  if (made_) run("ip link del " + host_);
  if (!namespace_.empty()) run("ip netns del " + namespace_);
}

std::string VethPair::peerCommand(const std::string& args) const {
  // `ip -n NAME` acts inside that namespace; without one the peer is in the current namespace and
  // plain `ip` reaches it.
  return (namespace_.empty() ? "ip " : "ip -n " + namespace_ + " ") + args;
}

bool VethPair::addHostAddress(const std::string& cidr) {
  return ok() && run("ip addr add " + cidr + " dev " + host_);
}

bool VethPair::addPeerAddress(const std::string& cidr) {
  return ok() && run(peerCommand("addr add " + cidr + " dev " + peer_));
}

namespace {

// The first three octets of a dotted address, with the dot: "10.77.1.1" -> "10.77.1.".
std::string blockOf(const std::string& address) {
  return address.substr(0, address.rfind('.') + 1);
}

}  // namespace

RoutedSubnet::RoutedSubnet(const std::string& tag, const std::string& nearAddress,
                           const std::string& farAddress)
    : tag_(tag) {
  if (!networkIsIsolated()) {
    error_ = "not in a private network namespace";
    return;
  }
  const std::string pid = std::to_string(::getpid());
  router_ = "halvo-" + tag + "-router-" + pid;
  far_ = "halvo-" + tag + "-far-" + pid;
  farLink_ = tag + "c";
  const std::string nearBlock = blockOf(nearAddress), farBlock = blockOf(farAddress);
  for (const auto& ns : {router_, far_}) {
    step("ip netns add " + ns);
    // After a failure the second pass skips its command and records nothing.
    if (error_.empty()) namespaces_.push_back(ns);
  }
  step("ip link add " + tag + "h type veth peer name " + tag + "r netns " + router_);
  linked_ = error_.empty();
  step("ip addr add " + nearAddress + "/24 dev " + tag + "h");
  step("ip link set " + tag + "h up");
  const std::string inRouter = "ip -n " + router_ + " ";
  step(inRouter + "link set lo up");
  step(inRouter + "addr add " + nearBlock + "254/24 dev " + tag + "r");
  step(inRouter + "link set " + tag + "r up");
  step(inRouter + "link add " + tag + "f type veth peer name " + farLink_ + " netns " + far_);
  step(inRouter + "addr add " + farBlock + "254/24 dev " + tag + "f");
  step(inRouter + "link set " + tag + "f up");
  // Forwarding is a setting of each namespace; without it the router would drop packets between
  // its two links.
  step("ip netns exec " + router_ + " sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'");
  const std::string inFar = "ip -n " + far_ + " ";
  step(inFar + "link set lo up");
  step(inFar + "addr add " + farAddress + "/24 dev " + farLink_);
  step(inFar + "link set " + farLink_ + " up");
  // The far end needs its own route back, or requests would arrive and their replies would have no
  // way home.
  step(inFar + "route add " + nearBlock + "0/24 via " + farBlock + "254");
  step("ip route add " + farBlock + "0/24 via " + nearBlock + "254");
}

RoutedSubnet::~RoutedSubnet() {
  // Removing a namespace removes its links, and a veth pair goes with either end.
  if (linked_) run("ip link del " + tag_ + "h");
  for (const auto& ns : namespaces_) run("ip netns del " + ns);
}

void RoutedSubnet::step(const std::string& command) {
  // Later steps do nothing after a failure, so the constructor can list them without checks and
  // the first error is kept.
  if (error_.empty()) error_ = runError(command);
}

bool RoutedSubnet::addFarAddress(const std::string& address) {
  return ok() && run("ip -n " + far_ + " addr add " + address + "/24 dev " + farLink_);
}

}  // namespace halvo::test
