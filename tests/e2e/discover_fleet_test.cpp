// halvoctl against the simulated demo fleet: the fleet in a network namespace of its own,
// joined by a veth pair to the test's namespace, where halvoctl runs.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "common/json.h"
#include "support/netns.h"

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

class FleetNamespace {
 public:
  FleetNamespace() : name_("halvo-e2e-" + std::to_string(::getpid())) {
    if (!test::networkIsIsolated()) {
      error_ = "not in a private network namespace";
      return;
    }
    made_ = step("ip netns add " + name_);
    step("ip link add hve0 type veth peer name hve1 netns " + name_);
    step("ip addr add 10.77.0.1/24 dev hve0");
    step("ip link set hve0 up");
    step("ip -n " + name_ + " link set lo up");
    std::istringstream addresses(
        output(std::string(HALVO_SIM_PATH) + " --fleet " + HALVO_DEMO_FLEET + " --addresses"));
    for (std::string a; std::getline(addresses, a);)
      step("ip -n " + name_ + " addr add " + a + "/24 dev hve1");
    step("ip -n " + name_ + " link set hve1 up");
  }
  ~FleetNamespace() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (made_) test::run("ip netns del " + name_);
  }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Starts the simulator inside the namespace and waits for its ready line.
  bool startSimulator() {
    int err[2];
    if (::pipe(err) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(err[1], STDERR_FILENO);
      ::close(err[0]);
      ::execlp("ip", "ip", "netns", "exec", name_.c_str(), HALVO_SIM_PATH, "--fleet",
               HALVO_DEMO_FLEET, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(err[1]);
    std::string text;
    pollfd p{err[0], POLLIN, 0};
    while (text.find("halvo-sim: ready") == std::string::npos && ::poll(&p, 1, 10'000) > 0) {
      char buf[512];
      const auto n = ::read(err[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(err[0]);
    return text.find("halvo-sim: ready") != std::string::npos;
  }

 private:
  // Runs one setup command unless an earlier one failed; false once any has.
  bool step(const std::string& command) {
    if (error_.empty()) error_ = test::runError(command);
    return error_.empty();
  }

  std::string name_;
  std::string error_;
  bool made_ = false;
  pid_t pid_ = -1;
};

TEST(DiscoverFleet, HalvoctlFindsTheWholeDemoFleetByUdpAndSweep) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  FleetNamespace fleet;
  if (!fleet.ok())
    HALVO_NETWORK_UNAVAILABLE("cannot create the fleet's network namespace: " + fleet.error());
  ASSERT_TRUE(fleet.startSimulator());

  const auto out = output(std::string(HALVOCTL_PATH) + " discover --seconds 2 2>/dev/null");
  std::map<std::string, json> byName;
  std::vector<std::string> order;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto d = parseOneObject(line);
    ASSERT_TRUE(d) << line;
    order.push_back(asString(*d, "device"));
    byName[order.back()] = *d;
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
