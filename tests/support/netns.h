#pragma once

#include <string>
#include <vector>

namespace halvo::test {

// Moves the calling process (before it starts threads) into a fresh network namespace with
// loopback up. False when the system does not allow it (not root, no namespaces).
bool enterPrivateNetwork();

// True when no packet sent here can leave the machine: this process runs in a namespace of
// its own, or the namespace it runs in has no interface but loopback.
bool networkIsIsolated();

// Runs a shell command; true when it exits 0.
bool run(const std::string& command);

// A veth pair inside the current (private) namespace. The first end carries the
// "computer's" address; extra addresses on the second end stand for controllers. Packets
// to other addresses of the subnet find nobody, as on a quiet LAN.
class VethPair {
 public:
  VethPair(std::string hostEnd, std::string peerEnd);
  ~VethPair();
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;

  bool ok() const { return ok_; }
  bool addHostAddress(const std::string& cidr);
  bool addPeerAddress(const std::string& cidr);

 private:
  std::string host_, peer_;
  bool ok_ = false;
};

}  // namespace halvo::test

// Skips the current test when its traffic could leave the machine.
#define HALVO_REQUIRE_ISOLATED_NETWORK()                                          \
  do {                                                                            \
    if (!::halvo::test::networkIsIsolated())                                      \
      GTEST_SKIP() << "not in a private network namespace; run via scripts/test"; \
  } while (0)

// Skips the current test when veth pairs cannot be made here.
#define HALVO_REQUIRE_VETH(pair)                                        \
  do {                                                                  \
    HALVO_REQUIRE_ISOLATED_NETWORK();                                   \
    if (!(pair).ok()) GTEST_SKIP() << "cannot create a veth pair here"; \
  } while (0)
