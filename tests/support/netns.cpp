#include "support/netns.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/fd.h"
#include "discovery/interfaces.h"

namespace halvo::test {
namespace {

bool gOwnNamespace = false;

bool setLoopbackUp() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  if (!fd.valid()) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &req) != 0) return false;
  req.ifr_flags |= IFF_UP;
  return ::ioctl(fd.get(), SIOCSIFFLAGS, &req) == 0;
}

}  // namespace

bool enterPrivateNetwork() {
  if (gOwnNamespace) return true;
  if (::unshare(CLONE_NEWNET) != 0) return false;
  gOwnNamespace = setLoopbackUp();
  return gOwnNamespace;
}

bool networkIsIsolated() {
  if (gOwnNamespace) return true;
  for (const auto& nic : systemInterfaces()) {
    if (!nic.loopback) return false;
  }
  return true;
}

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

VethPair::VethPair(std::string hostEnd, std::string peerEnd)
    : host_(std::move(hostEnd)), peer_(std::move(peerEnd)) {
  // Never on a shared network: the pair would bridge nothing, but its addresses would.
  if (!networkIsIsolated()) return;
  ok_ = run("ip link add " + host_ + " type veth peer name " + peer_) &&
        run("ip link set " + host_ + " up") && run("ip link set " + peer_ + " up");
}

VethPair::~VethPair() {
  if (ok_) run("ip link del " + host_);
}

bool VethPair::addHostAddress(const std::string& cidr) {
  return ok_ && run("ip addr add " + cidr + " dev " + host_);
}

bool VethPair::addPeerAddress(const std::string& cidr) {
  return ok_ && run("ip addr add " + cidr + " dev " + peer_);
}

}  // namespace halvo::test
