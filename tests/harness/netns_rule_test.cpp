// The rule of tests/testkit/netns.h: a test that cannot have its network is skipped when run by
// hand and fails where HALVO_TEST_REQUIRE_NETNS is set (scripts/test), with the reason.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "child.h"
#include "testkit/netns.h"

namespace halvo {
namespace {

using testing::ContainsRegex;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kRequired = "HALVO_TEST_REQUIRE_NETNS";

test::ChildRun probe(const std::string& testName, std::optional<std::string> required,
                     std::vector<std::string> prefix = {}) {
  prefix.push_back(NETNS_PROBE_PATH);
  prefix.push_back("--gtest_filter=Probe." + testName);
  return test::runChild(prefix, {{kRequired, required}});
}

TEST(NetnsRule, VethThatCannotBeMadeSkipsByHandAndFailsWhereRequired) {
  struct Case {
    std::optional<std::string> required;
    bool fails;
  } cases[] = {{std::nullopt, false}, {"", false}, {"0", false}, {"1", true}};
  for (const auto& c : cases) {
    const auto label = c.required ? "'" + *c.required + "'" : "unset";
    const auto run = probe("VethThatCannotBeMade", c.required);
    EXPECT_THAT(run.output, Not(HasSubstr("probe: went on"))) << label;
    EXPECT_THAT(run.output,
                ContainsRegex("cannot create a veth pair here|not in a private network namespace"))
        << label;
    if (c.fails) {
      EXPECT_EQ(run.exitCode, 1) << label << "\n" << run.output;
      EXPECT_THAT(run.output, HasSubstr("[  FAILED  ] Probe.VethThatCannotBeMade")) << label;
    } else {
      EXPECT_EQ(run.exitCode, 0) << label << "\n" << run.output;
      EXPECT_THAT(run.output, HasSubstr("[  SKIPPED ] Probe.VethThatCannotBeMade")) << label;
    }
  }
}

// Without the rights to make its own namespace, a test program in an isolated network runs its
// tests when started by hand, and fails them where its own namespace is required.
TEST(NetnsRule, ProgramWithoutItsOwnNamespaceFailsOnlyWhereRequired) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv to run the probe as nobody";
  const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=nobody",
                                             "--regid=nogroup", "--clear-groups"};

  const auto byHand = probe("IsolatedNetwork", std::nullopt, asNobody);
  EXPECT_EQ(byHand.exitCode, 0) << byHand.output;
  EXPECT_THAT(byHand.output, HasSubstr("probe: went on"));

  const auto required = probe("IsolatedNetwork", "1", asNobody);
  EXPECT_EQ(required.exitCode, 1) << required.output;
  EXPECT_THAT(required.output, Not(HasSubstr("probe: went on")));
  EXPECT_THAT(required.output, HasSubstr("cannot make this test program's network namespace "
                                         "(unshare(CLONE_NEWNET): Operation not permitted)"));
}

}  // namespace
}  // namespace halvo
