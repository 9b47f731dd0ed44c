// scripts/install-deps for a user who is not root on a system without sudo. It runs with a PATH
// of stubs: a dpkg-query that reports some packages missing, and an apt-get that only says it
// was called, so nothing is installed and nothing reaches the network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "child.h"
#include "testkit/temp_dir.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

class InstallDepsTest : public testing::Test {
 protected:
  void SetUp() override {
#ifndef __linux__
    GTEST_SKIP() << "the script installs with apt-get on Linux only";
#endif
    ASSERT_FALSE(dir_.empty());
    bin_ = dir_ / "bin";
    fs::create_directory(bin_);
    // The script may run as nobody: everything here must be readable by all.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    for (const char* tool : {"bash", "env", "uname", "id", "grep", "cat"}) {
      for (const char* folder : {"/usr/bin/", "/bin/"}) {
        if (fs::exists(std::string(folder) + tool)) {
          fs::create_symlink(std::string(folder) + tool, bin_ / tool);
          break;
        }
      }
    }
    // A copy, since nobody may not be able to read the checkout (a clone in a private home).
    script_ = dir_ / "install-deps";
    fs::copy_file(std::string(HALVO_SCRIPTS_DIR) + "/install-deps", script_);
    fs::permissions(script_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    ASSERT_FALSE(fs::exists(bin_ / "sudo"));
    stub("apt-get", "echo STUB-APT-GET-CALLED \"$@\"; exit 1");
  }

  void stub(const std::string& name, const std::string& body) {
    const auto path = bin_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }

  // dpkg-query -W -f='${Status}' PACKAGE, answering "not installed" for the given packages.
  void reportMissing(const std::set<std::string>& missing) {
    std::string cases;
    for (const auto& p : missing) cases += p + ") echo 'unknown ok not-installed'; exit 1;; ";
    stub("dpkg-query",
         "for p; do :; done\ncase \"$p\" in " + cases + "*) printf 'install ok installed';; esac");
  }

  // The script as a user who is not root: nobody when this test runs as root.
  test::ChildRun runScript(const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv;
    if (::geteuid() == 0)
      argv = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    argv.insert(argv.end(), {"/usr/bin/env", "-i", "PATH=" + bin_.string(), script_.string()});
    argv.insert(argv.end(), options.begin(), options.end());
    return test::runChild(argv, {});
  }

  test::TempDir temp_{"halvo-install-deps"};
  fs::path dir_ = temp_.path();
  fs::path bin_, script_;
};

TEST_F(InstallDepsTest, WithoutSudoItSaysWhatToRunAsRootAndStops) {
  struct Case {
    std::set<std::string> missing;
    std::string packageList;  // as the command to run names them, in the script's order
  } cases[] = {{{"zip"}, "zip"}, {{"zip", "cmake"}, "cmake zip"}};
  for (const auto& c : cases) {
    reportMissing(c.missing);
    const auto run = runScript();
    EXPECT_NE(run.exitCode, 0) << run.output;
    EXPECT_THAT(run.output, Not(HasSubstr("STUB-APT-GET-CALLED")));
    EXPECT_THAT(run.output, Not(HasSubstr("command not found")));
    EXPECT_THAT(run.output,
                HasSubstr("su -c 'apt-get update && apt-get install -y --no-install-recommends " +
                          c.packageList + "'"))
        << run.output;
    EXPECT_THAT(run.output, HasSubstr("run scripts/install-deps as root")) << run.output;
  }
}

TEST_F(InstallDepsTest, NothingMissingNeedsNoRoot) {
  reportMissing({});
  const auto run = runScript();
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.output, "");
}

// The packaging tools come only with --package: the default run, the one scripts/test makes,
// does not need them.
TEST_F(InstallDepsTest, PackagingToolsOnlyWithThePackageOption) {
  reportMissing({"lintian", "desktop-file-utils"});
  const auto plain = runScript();
  EXPECT_EQ(plain.exitCode, 0) << plain.output;
  const auto packaging = runScript({"--package"});
  EXPECT_NE(packaging.exitCode, 0);
  EXPECT_THAT(packaging.output, HasSubstr("--no-install-recommends lintian desktop-file-utils'"))
      << packaging.output;
  const auto both = runScript({"--fuzz", "--package"});
  EXPECT_THAT(both.output, HasSubstr("lintian desktop-file-utils")) << both.output;
  const auto bad = runScript({"--packages"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_THAT(bad.output, HasSubstr("usage: scripts/install-deps")) << bad.output;
}

}  // namespace
}  // namespace halvo
