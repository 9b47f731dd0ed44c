// `halvoctl push`, `reset` and `standard` as a script runs them: no display, the admin code
// only in the environment, controllers found by discovery on a veth pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/json.h"
#include "sim/sim_process.h"
#include "testkit/halvoctl_runner.h"
#include "testkit/netns.h"
#include "testkit/test_files.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kManifestURL = "http://10.9.4.2:8080/api/firmware/manifest";

test::HalvoctlRun halvoctl(const std::string& dir, const std::string& args,
                           const std::string& code = "1234") {
  return test::runHalvoctl(dir, args,
                           std::string("HALVO_CLOUD_MANIFEST_URL=") + kManifestURL +
                               (code.empty() ? "" : " HALVO_ADMIN_CODE=" + code));
}

class HalvoctlMaintenanceFleet : public testing::Test {
 protected:
  void SetUp() override {
    HALVO_REQUIRE_VETH(pair_);
    ASSERT_TRUE(pair_.addHostAddress("10.9.4.1/24"));
    for (auto a : {"10.9.4.2/24", "10.9.4.11/24", "10.9.4.12/24", "10.9.4.13/24", "10.9.4.14/24",
                   "10.9.4.15/24"})
      ASSERT_TRUE(pair_.addPeerAddress(a));
    const auto at = [](const char* ip, json extra) {
      json c = test::controllerAt(ip, {{"fw", "2.0.3"},
                                       {"board", "halvo-main-eth"},
                                       {"admin_code", "1234"},
                                       {"reboot_ms", 300}});
      c.update(extra);
      return c;
    };
    const json fleet = {
        {"controllers",
         json::array(
             {// Two props named alike in two rooms are two controllers.
              at("10.9.4.11", {{"name", "Door"}, {"room", "Crypt"}, {"chip", "AA01"}}),
              at("10.9.4.12", {{"name", "Door"}, {"room", "Vault"}, {"chip", "AA02"}}),
              at("10.9.4.13", {{"name", "Safe Dial"}, {"chip", "AA03"}}),
              at("10.9.4.14", {{"name", "Old Lamp"}, {"chip", "AA04"}, {"ota_system", false}}),
              // Says 200 while it refuses, and sends its keep-network reset elsewhere.
              at("10.9.4.15",
                 {{"name", "Liar Door"},
                  {"chip", "AA05"},
                  {"faults",
                   {{{"kind", "reject"},
                     {"body", "ERROR: reset refused"},
                     {"paths", {"/api/device/neuralyze"}}},
                    {{"kind", "redirect"},
                     {"location", "http://10.9.4.2:8080/api/factory_reset_keep_network"},
                     {"paths", {"/api/factory_reset_keep_network"}}}}}})})},
        {"cloud",
         {{"ip", "10.9.4.2"},
          {"port", 8080},
          {"releases",
           {{{"version", "2.1.0"},
             {"channel", "stable-eth"},
             {"default", true},
             {"boards", {"halvo-main-eth"}},
             {"app_bytes", 30'000},
             {"fs_bytes", 10'000}}}}}}};
    ASSERT_TRUE(sim_.start(fleet, pair_.peerNamespace())) << sim_.stderrText();
    ASSERT_TRUE(test::waitUntilDiscovered(
        dir(), {"10.9.4.11", "10.9.4.12", "10.9.4.13", "10.9.4.14", "10.9.4.15"}));
  }

  std::string dir() const { return sim_.dir(); }

  // The write requests a controller received, as "METHOD /path".
  std::vector<std::string> writesTo(const std::string& ip) const {
    std::vector<std::string> out;
    for (const auto& r : sim_.record()) {
      if (r.value("server", "") != "controller" || r.value("method", "") != "POST") continue;
      if (!r.value("address", "").starts_with(ip + ":")) continue;
      out.push_back("POST " + r.value("path", ""));
    }
    return out;
  }

  // Every request a controller received, reads and safety backups included.
  size_t requestsTo(const std::string& ip) const {
    size_t n = 0;
    for (const auto& r : sim_.record())
      n += r.value("server", "") == "controller" && r.value("address", "").starts_with(ip + ":");
    return n;
  }

  // Runs a Python program in the test's folder, as the tools that write such files would.
  void python(const std::string& code) const {
    const std::string script = test::writeFile(dir(), "make.py", code);
    ASSERT_EQ(test::runError("cd '" + dir() + "' && python3 " + script), "");
  }

  std::vector<std::string> backupsUnder(const std::string& root) const {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.path().filename() == "config.json") out.push_back(e.path().parent_path().string());
    return out;
  }

  test::VethPair pair_{"hvmt0", "hvmt1", test::PeerEnd::OwnNamespace};
  test::SimProcess sim_;
};

TEST_F(HalvoctlMaintenanceFleet, PushBacksUpThenSendsTheFileAndRestartsForIO) {
  const std::string file =
      test::writeFile(dir(), "room.json", R"({"io":{"relay":1},"game":{"mode":"x"}})");
  const auto r = halvoctl(dir(), "push 10.9.4.13 " + file + " --root pushed --seconds 1");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.lines, std::vector<std::string>{"pushed Safe Dial"});
  EXPECT_EQ(writesTo("10.9.4.13"),
            (std::vector<std::string>{"POST /api/config", "POST /api/device/reboot"}));
  const auto backups = backupsUnder(dir() + "/pushed");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(backups[0].ends_with("-config_push")) << backups[0];

  // Not an object: nothing is looked for or sent.
  const std::string bad = test::writeFile(dir(), "list.json", "[1,2]");
  const auto refused = halvoctl(dir(), "push 10.9.4.13 " + bad + " --seconds 1");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.lines,
            std::vector<std::string>{"failed 10.9.4.13: config JSON must be an object at the "
                                     "top level"});
  // One object, then bytes the JSON reader would stop before: none of it is sent.
  const std::string tail =
      test::writeFile(dir(), "tail.json", std::string("{\"io\":1}\0garbage", 16));
  const auto cut = halvoctl(dir(), "push 10.9.4.13 " + tail + " --seconds 1");
  EXPECT_EQ(cut.exitCode, 1);
  EXPECT_EQ(cut.lines,
            std::vector<std::string>{"failed 10.9.4.13: invalid JSON: NUL byte at offset 8"});
  EXPECT_EQ(writesTo("10.9.4.13").size(), 2u);
}

TEST_F(HalvoctlMaintenanceFleet, ANameThatMatchesSeveralControllersChangesNone) {
  const std::string file = test::writeFile(dir(), "c.json", R"({"game":{"mode":"y"}})");
  for (const std::string& args :
       {"push door " + file, std::string("reset Door --keep-network --confirm KEEP_NET"),
        std::string("standard DOOR")}) {
    const auto r = halvoctl(dir(), args + " --seconds 1");
    EXPECT_EQ(r.exitCode, 1) << args;
    ASSERT_EQ(r.lines.size(), 1u) << args;
    EXPECT_TRUE(r.lines[0].ends_with(": matches 2 controllers; name one by ID or IP"))
        << r.lines[0];
  }
  EXPECT_TRUE(writesTo("10.9.4.11").empty());
  EXPECT_TRUE(writesTo("10.9.4.12").empty());
  EXPECT_TRUE(backupsUnder(dir() + "/home/HalvoControllerManagerBackups").empty());

  // By its address the same name is one controller.
  const auto one = halvoctl(dir(), "reset 10.9.4.12 --keep-network --confirm keep-net --seconds 1");
  EXPECT_EQ(one.exitCode, 0) << one.err;
  EXPECT_EQ(one.lines, std::vector<std::string>{"reset Door"});
  EXPECT_EQ(writesTo("10.9.4.12"),
            std::vector<std::string>{"POST /api/factory_reset_keep_network"});
  EXPECT_TRUE(writesTo("10.9.4.11").empty());
}

TEST_F(HalvoctlMaintenanceFleet, AResetNeedsItsOwnWordAndSendsNothingWithoutIt) {
  for (auto args : {"reset 10.9.4.13 --factory", "reset 10.9.4.13 --factory --confirm KEEP_NET",
                    "reset 10.9.4.13 --keep-network --confirm NEURALYZE",
                    "reset 10.9.4.13 --factory --keep-network --confirm NEURALYZE",
                    "reset 10.9.4.13 --confirm NEURALYZE", "reset --factory --confirm NEURALYZE"}) {
    const auto r = halvoctl(dir(), std::string(args) + " --seconds 1");
    EXPECT_EQ(r.exitCode, 2) << args;
    EXPECT_TRUE(r.lines.empty()) << args;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << args << ": " << r.err;
  }
  EXPECT_TRUE(writesTo("10.9.4.13").empty());

  const auto r = halvoctl(
      dir(), "reset 'safe dial' --factory --confirm ' neura_lyze ' --root wiped --seconds 1");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.lines, std::vector<std::string>{"reset Safe Dial"});
  EXPECT_EQ(writesTo("10.9.4.13"), std::vector<std::string>{"POST /api/device/neuralyze"});
  const auto backups = backupsUnder(dir() + "/wiped");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(backups[0].ends_with("-neuralyze_full_reset")) << backups[0];
}

TEST_F(HalvoctlMaintenanceFleet, AResetThatTheControllerRefusesOrRedirectsFails) {
  const auto refused =
      halvoctl(dir(), "reset 'liar door' --factory --confirm NEURALYZE --seconds 1");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.lines,
            std::vector<std::string>{
                R"(failed Liar Door: the controller answered "ERROR: reset refused")"});
  const auto redirected =
      halvoctl(dir(), "reset 10.9.4.15 --keep-network --confirm KEEP_NET --seconds 1");
  EXPECT_EQ(redirected.exitCode, 1);
  EXPECT_EQ(redirected.lines,
            std::vector<std::string>{
                "failed Liar Door: the controller answered 307, redirecting to "
                "http://10.9.4.2:8080/api/factory_reset_keep_network; controllers are not "
                "redirected"});
  // The cloud side at the redirect's target heard nothing.
  for (const auto& r : sim_.record())
    EXPECT_FALSE(r.value("address", "").starts_with("10.9.4.2:")) << r.dump();
}

TEST_F(HalvoctlMaintenanceFleet, StandardRequestsTheUpdateOrInstallsItForAControllerWithout) {
  const auto asked = halvoctl(dir(), "standard 10.9.4.13 --seconds 1");
  EXPECT_EQ(asked.exitCode, 0) << asked.err;
  EXPECT_EQ(asked.lines, std::vector<std::string>{"requested Safe Dial"});
  EXPECT_EQ(writesTo("10.9.4.13"), std::vector<std::string>{"POST /api/ota/apply"});

  const auto installed = halvoctl(dir(), "standard 'old lamp' --seconds 1");
  EXPECT_EQ(installed.exitCode, 0) << installed.err;
  EXPECT_EQ(installed.lines, std::vector<std::string>{"installed Old Lamp"});
  const auto writes = writesTo("10.9.4.14");
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.front(), "POST /api/ota/apply");
  EXPECT_EQ(std::count(writes.begin(), writes.end(), "POST /api/ota/upload"), 2);

  const auto refused = halvoctl(dir(), "standard 10.9.4.13 --seconds 1", "9999");
  EXPECT_EQ(refused.exitCode, 1);
  ASSERT_EQ(refused.lines.size(), 1u);
  EXPECT_TRUE(refused.lines[0].starts_with("failed Safe Dial: ")) << refused.lines[0];
}

// Controllers that lie, found by discovery: one answers its configuration routes with an error
// in a 200; one resets the connection on /api/config while another address claims its chip.
class HalvoctlHostilePeers : public testing::Test {
 protected:
  void SetUp() override {
    HALVO_REQUIRE_VETH(pair_);
    ASSERT_TRUE(pair_.addHostAddress("10.9.8.1/24"));
    for (auto a : {"10.9.8.11/24", "10.9.8.12/24", "10.9.8.13/24"})
      ASSERT_TRUE(pair_.addPeerAddress(a));
    const auto at = [](const char* ip, json extra) {
      json c = test::controllerAt(ip, {{"fw", "2.0.3"}, {"admin_code", "1234"}});
      c.update(extra);
      return c;
    };
    const json fleet = {
        {"controllers",
         json::array(
             {at("10.9.8.11", {{"name", "Vault Door"},
                               {"chip", "C0DE0011"},
                               {"faults", {{{"kind", "reset"}, {"paths", {"/api/config"}}}}}}),
              at("10.9.8.12", {{"name", "Safe Dial"}, {"chip", "C0DE0011"}}),
              at("10.9.8.13", {{"name", "Busy Lid"},
                               {"chip", "C0DE0013"},
                               {"faults",
                                {{{"kind", "reject"},
                                  {"body", R"({"error":"device busy"})"},
                                  {"paths", {"/api/config", "/api/config_snapshot"}}}}}})})}};
    ASSERT_TRUE(sim_.start(fleet, pair_.peerNamespace())) << sim_.stderrText();
    ASSERT_TRUE(test::waitUntilDiscovered(dir(), {"10.9.8.11", "10.9.8.12", "10.9.8.13"}));
  }

  std::string dir() const { return sim_.dir(); }

  test::VethPair pair_{"hvhp0", "hvhp1", test::PeerEnd::OwnNamespace};
  test::SimProcess sim_;
};

TEST_F(HalvoctlHostilePeers, NoChangeGoesOutWithoutABackupOfItsOwnController) {
  const std::string file = test::writeFile(dir(), "lid.json", R"({"game":{"mode":"x"}})");
  const std::string busy =
      "failed Busy Lid: backup fetch failed: the controller answered an error instead of its "
      "configuration: device busy";
  const std::string reset =
      "failed Vault Door: backup fetch failed: Get \"http://10.9.8.11/api/config\": ";
  const struct {
    std::string args;
    std::string line;
  } cases[] = {
      {"reset 10.9.8.13 --factory --confirm NEURALYZE", busy},
      {"reset 10.9.8.13 --keep-network --confirm KEEP_NET", busy},
      {"push 10.9.8.13 " + file, busy},
      {"backup 10.9.8.13", busy},
      {"reset 10.9.8.11 --factory --confirm NEURALYZE", reset},
      {"push 10.9.8.11 " + file, reset},
      {"backup 10.9.8.11", reset},
  };
  for (const auto& c : cases) {
    const auto r = halvoctl(dir(), c.args + " --root saved --seconds 1");
    EXPECT_EQ(r.exitCode, 1) << c.args << ": " << r.err;
    ASSERT_EQ(r.lines.size(), 1u) << c.args;
    EXPECT_TRUE(r.lines[0].starts_with(c.line)) << c.args << ": " << r.lines[0];
  }
  for (const auto& r : sim_.record()) {
    if (r.value("server", "") != "controller") continue;
    EXPECT_NE(r.value("method", ""), "POST") << r;
    // The chip's other claimant was never read, only looked at.
    if (r.value("address", "").starts_with("10.9.8.12:")) {
      EXPECT_EQ(r["path"], "/api/state") << r;
    }
  }
  if (fs::exists(dir() + "/saved")) {
    for (const auto& e : fs::recursive_directory_iterator(dir() + "/saved"))
      EXPECT_FALSE(e.is_regular_file()) << e.path();
  }
}

bool isUtf8(const std::string& s) {
  size_t subpart = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t n = wellFormedLength(s, i, subpart);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

TEST_F(HalvoctlMaintenanceFleet, FilesFromWindowsEditorsAreRefusedWithTheirReasonAndNothingIsSent) {
  // One configuration, saved as the editors' encodings save it.
  const std::string text = "{\n  \"game\": {\"title\": \"Caf\u00e9 Noir\", \"mode\": \"x\"}\n}\n";
  test::writeFile(dir(), "utf8.json", text);
  python(R"(src = open("utf8.json", encoding="utf-8").read()
for name, encoding in [("notepad-unicode.json", "utf-16"), ("utf16le.json", "utf-16-le"),
                       ("utf16be.json", "utf-16-be"), ("ansi.json", "cp1252"),
                       ("bom.json", "utf-8-sig")]:
    with open(name, "w", encoding=encoding, newline="\r\n") as f:
        f.write(src)
with open("misplaced.json", "w", encoding="utf-8") as f:
    f.write('{"game": \u00e9}')
)");
  const std::string utf16 = "the file is UTF-16; save it as UTF-8";
  const std::pair<const char*, std::string> cases[] = {
      {"notepad-unicode.json", utf16},
      {"utf16le.json", utf16},
      {"utf16be.json", utf16},
      // A CRLF file: the offset is that of the byte in the file.
      {"ansi.json", "the file is not valid UTF-8 at offset 27 (byte 0xE9); save it as UTF-8"},
      {"bom.json", "the file starts with a UTF-8 byte-order mark; save it without one"},
  };
  const size_t before = requestsTo("10.9.4.13");
  for (const auto& [name, reason] : cases) {
    const auto r = halvoctl(dir(), "push 10.9.4.13 " + dir() + "/" + name + " --seconds 1");
    EXPECT_EQ(r.exitCode, 1) << name;
    EXPECT_EQ(r.lines, std::vector<std::string>{"failed 10.9.4.13: " + reason}) << name;
  }
  // The parser's own words quote what it read last, which here ends inside a character.
  const auto misplaced = halvoctl(dir(), "push 10.9.4.13 " + dir() + "/misplaced.json");
  EXPECT_EQ(misplaced.exitCode, 1);
  ASSERT_EQ(misplaced.lines.size(), 1u);
  EXPECT_TRUE(misplaced.lines[0].starts_with("failed 10.9.4.13: invalid JSON: "))
      << misplaced.lines[0];
  EXPECT_TRUE(isUtf8(misplaced.out)) << misplaced.out;
  EXPECT_EQ(requestsTo("10.9.4.13"), before);

  // The same configuration in UTF-8 goes out as it is in the file.
  const auto pushed = halvoctl(dir(), "push 10.9.4.13 " + dir() + "/utf8.json --seconds 1");
  EXPECT_EQ(pushed.exitCode, 0) << pushed.err;
  EXPECT_EQ(pushed.lines, std::vector<std::string>{"pushed Safe Dial"});
  std::vector<std::string> bodies;
  for (const auto& r : sim_.record())
    if (r.value("method", "") == "POST" && r.value("path", "") == "/api/config")
      bodies.push_back(r.value("body", ""));
  EXPECT_EQ(bodies, std::vector<std::string>{text});
}

TEST_F(HalvoctlMaintenanceFleet, AConfigurationThatABackupCannotReadBackIsNotSent) {
  // Compact JSON of an exact size, as a generator script writes it.
  python(R"(import sys
for name, size in [("big.json", 3400000), ("over.json", 2 * 1024 * 1024 + 1),
                   ("limit.json", 2 * 1024 * 1024)]:
    head, tail = '{"game":{"notes":"', '"}}'
    with open(name, "w") as f:
        f.write(head + "x" * (size - len(head) - len(tail)) + tail)
)");
  const size_t before = requestsTo("10.9.4.13");
  const std::pair<const char*, std::string> cases[] = {
      {"big.json",
       "configuration file is 3.4 MB; a controller's configuration can be at most 2 MiB"},
      {"over.json",
       "configuration file is 2.1 MB; a controller's configuration can be at most 2 MiB"},
      {"/dev/zero", "configuration file /dev/zero is not a regular file"},
  };
  for (const auto& [name, reason] : cases) {
    const std::string path = name[0] == '/' ? name : dir() + "/" + name;
    const auto r = halvoctl(dir(), "push 10.9.4.13 " + path + " --seconds 1");
    EXPECT_EQ(r.exitCode, 1) << name;
    EXPECT_EQ(r.lines, std::vector<std::string>{"failed 10.9.4.13: " + reason}) << name;
  }
  EXPECT_EQ(requestsTo("10.9.4.13"), before);
  EXPECT_TRUE(backupsUnder(dir() + "/home/HalvoControllerManagerBackups").empty());

  // One at the limit is pushed whole, and a backup still reads it back.
  const auto pushed = halvoctl(dir(), "push 10.9.4.13 " + dir() + "/limit.json --seconds 1");
  EXPECT_EQ(pushed.exitCode, 0) << pushed.err;
  std::vector<int64_t> sizes;
  for (const auto& r : sim_.record())
    if (r.value("method", "") == "POST" && r.value("path", "") == "/api/config")
      sizes.push_back(r.value("body_bytes", int64_t{-1}));
  EXPECT_EQ(sizes, std::vector<int64_t>{2 * 1024 * 1024});
  const auto backup = halvoctl(dir(), "backup 10.9.4.13 --root " + dir() + "/after --seconds 1");
  EXPECT_EQ(backup.exitCode, 0) << backup.err;
  const auto saved = backupsUnder(dir() + "/after");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(fs::file_size(saved[0] + "/config.json"), 2u * 1024 * 1024);
}

}  // namespace
}  // namespace halvo
