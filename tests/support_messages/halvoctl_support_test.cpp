// `halvoctl support` on a computer without a desktop: controllers found by discovery on a
// veth pair, the simulator's support inbox up or down.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/json.h"
#include "sim/sim_process.h"
#include "support/child_env.h"
#include "support/netns.h"
#include "support/test_files.h"
#include "support/wait.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using test::readAll;

constexpr const char* kInbox = "http://10.9.4.2:8080/wp-json/zvk/v1/support/messages";

struct CtlRun {
  int exitCode = -1;
  std::vector<std::string> lines;  // stdout
  std::vector<std::string> err;    // stderr
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Runs halvoctl in dir with a clean environment plus env (NAME=value words).
CtlRun halvoctl(const std::string& dir, const std::string& args, const std::string& env = "") {
  CtlRun r;
  const std::string errPath = dir + "/stderr.txt";
  const std::string command = "cd " + dir + " && env -i HOME=" + dir +
                              "/home XDG_CONFIG_HOME=" + dir + "/config PATH=/usr/bin:/bin " +
                              test::sanitizerEnvWords() + env + " " + HALVOCTL_PATH + " " + args +
                              " 2>" + errPath;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.lines = linesOf(out);
  r.err = linesOf(readAll(errPath));
  return r;
}

TEST(HalvoctlSupport, BadArgumentsAndInvalidFormsExitWith2) {
  char tmpl[] = "/tmp/halvoctl-support-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  for (auto args : {"support", "support --name A --email a@b.c",
                    "support --name A --email a@b.c --message x --message-file f",
                    "support --name A --email a@b.c --message x --attach",
                    "support --name A --email a@b.c --message x --seconds 0",
                    "support --name A --email a@b.c --message x door",
                    "support --name A --name B --email a@b.c --message x",
                    "support --name A --email a@b.c --message-file missing.txt"}) {
    const auto r = halvoctl(dir, args);
    EXPECT_EQ(r.exitCode, 2) << args;
    EXPECT_TRUE(r.lines.empty()) << args;
    EXPECT_EQ(r.err.size(), 1u) << args;
  }
  const auto invalid = halvoctl(dir, "support --name ' ' --email nobody --message ''");
  EXPECT_EQ(invalid.exitCode, 2);
  EXPECT_TRUE(invalid.lines.empty());
  EXPECT_EQ(invalid.err,
            (std::vector<std::string>{"halvoctl: name is required", "halvoctl: enter a valid email",
                                      "halvoctl: message is required"}));
  EXPECT_FALSE(fs::exists(dir + "/config/HalvoControllerManager/support-messages.ndjson"));

  const auto help = halvoctl(dir, "--help");
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(std::find(help.lines.begin(), help.lines.end(),
                      "  halvoctl support --name NAME --email EMAIL (--message TEXT | "
                      "--message-file FILE) [--attach TARGET]... [--seconds N]"),
            help.lines.end());
  fs::remove_all(dir);
}

class HalvoctlSupportFleet : public testing::Test {
 protected:
  void SetUp() override {
    HALVO_REQUIRE_VETH(pair_);
    ASSERT_TRUE(pair_.addHostAddress("10.9.4.1/24"));
    for (auto a : {"10.9.4.2/24", "10.9.4.11/24", "10.9.4.12/24", "10.9.4.13/24"})
      ASSERT_TRUE(pair_.addPeerAddress(a));
  }

  void startFleet(bool inbox, const json& cloudExtra = json::object()) {
    json fleet = {
        {"controllers",
         json::array(
             {test::controllerAt(
                  "10.9.4.11",
                  {{"name", "Vault Door"}, {"admin_code", "1234"}, {"reads_need_admin", true}}),
              test::controllerAt("10.9.4.12", {{"name", "Virtual Door"}, {"chip", "VIRTUAL-01"}}),
              test::controllerAt(
                  "10.9.4.13",
                  {{"name", "Safe Dial"}, {"admin_code", "7777"}, {"reads_need_admin", true}})})},
        {"cloud", {{"ip", "10.9.4.2"}, {"enabled", inbox}, {"support_api_key", "k3y"}}},
        {"udp", {{"enabled", false}}}};
    fleet["cloud"].update(cloudExtra);
    ASSERT_TRUE(sim_.start(fleet)) << sim_.stderrText();
  }

  std::string dir() const { return sim_.dir(); }
  std::string queue() const {
    return dir() + "/config/HalvoControllerManager/support-messages.ndjson";
  }
  CtlRun send(const std::string& extraEnv = "") {
    std::ofstream(dir() + "/message.txt") << "  The vault door sticks.\n";
    return halvoctl(dir(),
                    "support --name ' Ana ' --email ana@example.com --message-file message.txt "
                    "--attach 'vault door' --attach 10.9.4.13 --attach 10.9.4.99 " +
                        test::discoveryWindow(),
                    std::string("HALVO_ADMIN_CODE=1234 HALVO_SUPPORT_API_KEY=k3y ") +
                        "HALVO_SUPPORT_ENDPOINT=" + kInbox + " " + extraEnv);
  }

  // The message as it arrived (inbox up) or as queued (inbox down), checked alike.
  void expectMessage(const json& record) {
    EXPECT_EQ(record["name"], "Ana");
    EXPECT_EQ(record["message"], "The vault door sticks.");
    EXPECT_EQ(record["source"], "halvo-controller-manager");
    const json& meta = record["meta"];
    EXPECT_EQ(meta["app_version"], "1.0");
    EXPECT_EQ(meta["discovered_device_cnt"], 3);
    EXPECT_EQ(meta["selected_device_cnt"], 2);
    const std::string folder = meta.value("local_attachments_dir", "");
    EXPECT_TRUE(folder.starts_with(dir() + "/home/HalvoControllerManagerBackups/"
                                           "support-attachments/"))
        << folder;
    EXPECT_TRUE(fs::exists(folder + "/vault_door__10_9_4_11/config.json"));
    EXPECT_TRUE(fs::exists(folder + "/safe_dial__10_9_4_13/metadata.json"));
    // In the manager's list order, which sorts by name.
    ASSERT_EQ(record["devices"].size(), 2u);
    const json& dial = record["devices"][0];
    const json& door = record["devices"][1];
    EXPECT_EQ(dial["device"], "Safe Dial");
    EXPECT_FALSE(dial.contains("config"));
    EXPECT_TRUE(dial.value("error", "").starts_with("config:http_401")) << dial;
    EXPECT_EQ(door["device"], "Vault Door");
    EXPECT_TRUE(door["config"].is_object());
    EXPECT_FALSE(door.contains("error"));
  }

  void expectOutput(const CtlRun& r, const std::string& channel) {
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[0], "sent (" + channel + ")");
    EXPECT_TRUE(r.lines[1].starts_with("attachment Safe Dial: config:http_401")) << r.lines[1];
    EXPECT_NE(std::find(r.err.begin(), r.err.end(), "halvoctl: attach 10.9.4.99: not found"),
              r.err.end());
  }

  test::VethPair pair_{"hvsp0", "hvsp1"};
  test::SimProcess sim_;
};

TEST_F(HalvoctlSupportFleet, InboxUpTakesTheMessageWithItsKeyAndDiagnostics) {
  startFleet(true);
  const auto r = send();
  expectOutput(r, "remote");
  const json got = sim_.waitForRecord([](const json& l) { return l.contains("support_record"); });
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got["status"], 201);
  EXPECT_EQ(got["api_key"], "ok");
  EXPECT_EQ(got["headers"]["X-Api-Key"], "<redacted>") << got["headers"];
  expectMessage(got["support_record"]);
  EXPECT_FALSE(fs::exists(queue()));
}

TEST_F(HalvoctlSupportFleet, InboxDownQueuesTheSameMessage) {
  startFleet(false);
  const auto r = send();
  expectOutput(r, "local queue");
  const auto lines = linesOf(readAll(queue()));
  ASSERT_EQ(lines.size(), 1u);
  expectMessage(json::parse(lines[0]));

  // Neither sent nor queued: exit 1 and the file system's reason.
  fs::remove(queue());
  fs::create_directories(queue());
  const auto failed = halvoctl(dir(), "support --name Ana --email a@b.c --message hi",
                               std::string("HALVO_SUPPORT_ENDPOINT=") + kInbox);
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_TRUE(failed.lines.empty());
  ASSERT_EQ(failed.err.size(), 1u);
  EXPECT_EQ(failed.err[0], "halvoctl: error: open " + queue() + ": is a directory");
}

TEST_F(HalvoctlSupportFleet, ARedirectToAFailureQueues) {
  startFleet(true, {{"support_redirect", "http://10.9.4.2:9/gone"}});
  const auto redirected = send();
  expectOutput(redirected, "local queue");
  EXPECT_TRUE(
      sim_.waitForRecord([](const json& l) { return l.contains("redirected_to"); }).is_object());
  EXPECT_EQ(linesOf(readAll(queue())).size(), 1u);
}

TEST_F(HalvoctlSupportFleet, AnInboxThatHangsPastTheLimitQueues) {
  // Answers after 9 seconds, past the whole exchange's limit of 8.
  startFleet(true, {{"faults", json::array({{{"kind", "slow"},
                                             {"ms", 9000},
                                             {"paths", {"/wp-json/zvk/v1/support/messages"}}}})}});
  const auto hung = halvoctl(dir(), "support --name Ana --email a@b.c --message hi",
                             std::string("HALVO_SUPPORT_ENDPOINT=") + kInbox);
  EXPECT_EQ(hung.exitCode, 0);
  EXPECT_EQ(hung.lines, std::vector<std::string>{"sent (local queue)"});
  EXPECT_EQ(json::parse(readAll(queue()))["message"], "hi");
  // The inbox did get the request, and held it past the limit.
  const json seen = sim_.waitForRecord(
      [](const json& l) { return l.value("path", "") == "/wp-json/zvk/v1/support/messages"; });
  EXPECT_EQ(seen.value("fault", json()), "slow") << seen;
}

}  // namespace
}  // namespace halvo
