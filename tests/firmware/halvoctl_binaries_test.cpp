// `halvoctl install TARGET APP.bin FS.bin` with binaries that cannot both be installed: each is
// checked before the safety backup, so that nothing reaches the controller.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <tuple>

#include "common/digest.h"
#include "common/json.h"
#include "sim/sim_process.h"
#include "testkit/halvoctl_runner.h"
#include "testkit/netns.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

// Runs the real install command from one end of a veth pair against a simulated controller in the
// namespace at the other end. The test hands install() pairs with one bad image, then compares the
// simulator's request record and the backup folder with their state before. At the end the good
// pair goes through the same setup, which proves that the silence before came from the refusals
// and not from a dead link.
class HalvoctlBinaries : public testing::Test {
 protected:
  void SetUp() override {
    HALVO_REQUIRE_VETH(pair_);
    ASSERT_TRUE(pair_.addHostAddress("10.9.6.1/24"));
    ASSERT_TRUE(pair_.addPeerAddress("10.9.6.11/24"));
    // The admin_code here and HALVO_ADMIN_CODE in install() are the same value and have to change
    // together.
    const json fleet = {
        {"controllers", json::array({test::controllerAt("10.9.6.11", {{"name", "Vault Door"},
                                                                      {"fw", "2.0.3"},
                                                                      {"admin_code", "1234"},
                                                                      {"reboot_ms", 300}})})}};
    ASSERT_TRUE(sim_.start(fleet, pair_.peerNamespace())) << sim_.stderrText();
    ASSERT_TRUE(test::waitUntilDiscovered(dir(), {"10.9.6.11"}));
  }

  std::string dir() const { return sim_.dir(); }

  // Both paths stand in single quotes on the command line, so neither may contain one.
  test::HalvoctlRun install(const std::string& app, const std::string& filesystem) const {
    return test::runHalvoctl(dir(),
                             "install 10.9.6.11 '" + app + "' '" + filesystem + "' --seconds 1",
                             "HALVO_ADMIN_CODE=1234");
  }

  // A file of this size as `truncate` makes it: sparse, so the test's disk stays empty.
  std::string sized(const std::string& name, const std::string& size) const {
    const std::string path = dir() + "/" + name;
    // The size goes to truncate as written, so "200M" and a plain byte count both work.
    EXPECT_EQ(test::runError("truncate -s " + size + " '" + path + "'"), "");
    return path;
  }

  // Declared before sim_, so it is destroyed after it: the simulator ends before its network goes.
  test::VethPair pair_{"hvbn0", "hvbn1", test::PeerEnd::OwnNamespace};
  test::SimProcess sim_;
};

TEST_F(HalvoctlBinaries, AnImageThatCannotBeInstalledStopsBothBeforeTheBackup) {
  // Each good file is the partner of the bad ones below, so a refusal can only be about the other
  // half.
  const std::string app = test::writeFile(dir(), "firmware.bin", std::string(4000, 'a'));
  const std::string filesystem = test::writeFile(dir(), "littlefs.bin", std::string(2000, 'f'));
  const std::string folder = dir() + "/build";
  fs::create_directory(folder);
  const std::string fifo = dir() + "/pipe.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // 80 MiB is 83,886,080 bytes. Messages print decimal megabytes, so one byte more reads 83.9 MB
  // and 200M reads 209.7 MB.
  const std::string limit = " a firmware image can be at most 80 MiB";
  const std::tuple<std::string, std::string, std::string> cases[] = {
      // The controller takes at most 96 MiB: its filesystem would be replaced, its app refused.
      {sized("APP.bin", "200M"), filesystem, "firmware app image APP.bin is 209.7 MB;" + limit},
      {app, sized("FS.bin", std::to_string(80 * 1024 * 1024 + 1)),
       "firmware filesystem image FS.bin is 83.9 MB;" + limit},
      {app, sized("empty.bin", "0"), "firmware filesystem image empty.bin is empty"},
      {app, "/dev/zero", "firmware filesystem image /dev/zero is not a regular file"},
      {fifo, filesystem, "firmware app image " + fifo + " is not a regular file"},
      {folder, filesystem, "firmware app image " + folder + " is not a regular file"},
  };
  // Taken after discovery, so requests made during SetUp don't count.
  const size_t before = sim_.record().size();
  for (const auto& [appPath, fsPath, reason] : cases) {
    const auto r = install(appPath, fsPath);
    EXPECT_EQ(r.exitCode, 1) << reason << r.err;
    EXPECT_EQ(r.lines, std::vector<std::string>{"failed 10.9.6.11: " + reason});
  }
  // No backup and no upload: not one request reached the controller.
  EXPECT_EQ(sim_.record().size(), before);
  EXPECT_FALSE(fs::exists(dir() + "/home/HalvoControllerManagerBackups"));

  // The good pair goes out byte for byte.
  const auto good = install(app, filesystem);
  EXPECT_EQ(good.exitCode, 0) << good.err;
  std::vector<std::string> uploads;
  for (const auto& r : sim_.record()) {
    if (r.value("path", "") != "/api/ota/upload") continue;
    const json u = r["upload"];
    uploads.push_back(u.value("target", "") + " " + u.value("file_name", "") + " " +
                      std::to_string(u.value("firmware_bytes", 0)) + " " +
                      u.value("firmware_sha256", ""));
  }
  // The filesystem goes out first although the command line names the app first.
  EXPECT_EQ(uploads, (std::vector<std::string>{
                         "fs littlefs.bin 2000 " + sha256Hex(std::string(2000, 'f')),
                         "app firmware.bin 4000 " + sha256Hex(std::string(4000, 'a'))}));
}

}  // namespace
}  // namespace halvo
