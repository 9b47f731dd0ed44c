// `halvoctl support` on a computer without a desktop: controllers found by discovery on a
// veth pair, the simulator's support inbox up or down.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/json.h"
#include "common/version.h"
#include "sim/sim_process.h"
#include "testkit/halvoctl_runner.h"
#include "testkit/netns.h"
#include "testkit/temp_dir.h"
#include "testkit/test_files.h"
#include "testkit/wait.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using test::readAll;

constexpr const char* kInbox = "http://10.9.4.2:8080/wp-json/zvk/v1/support/messages";

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(HalvoctlSupport, BadArgumentsAndInvalidFormsExitWith2) {
  const test::TempDir temp("halvoctl-support");
  ASSERT_FALSE(temp.path().empty());
  const std::string dir = temp.path();
  for (auto args : {"support", "support --name A --email a@b.c",
                    "support --name A --email a@b.c --message x --message-file f",
                    "support --name A --email a@b.c --message x --attach",
                    "support --name A --email a@b.c --message x --seconds 0",
                    "support --name A --email a@b.c --message x door",
                    "support --name A --name B --email a@b.c --message x",
                    "support --name A --email a@b.c --message-file missing.txt",
                    "support --send-queued --message x", "support --send-queued --attach door"}) {
    const auto r = test::runHalvoctl(dir, args);
    EXPECT_EQ(r.exitCode, 2) << args;
    EXPECT_TRUE(r.lines.empty()) << args;
    EXPECT_EQ(r.errLines.size(), 1u) << args;
  }
  // A message file that is a device, or a log picked by mistake, is refused unread.
  std::filesystem::resize_file(test::writeFile(dir, "big.log", ""), 3'400'000);
  for (const auto& [file, error] : std::vector<std::pair<std::string, std::string>>{
           {"/dev/zero",
            "halvoctl: message file /dev/zero is not a regular file (see halvoctl --help)"},
           {dir + "/big.log",
            "halvoctl: message file is 3.4 MB; a message can be at most 1 MiB (see halvoctl "
            "--help)"}}) {
    const auto r = test::runHalvoctl(dir, "support --name A --email a@b.c --message-file " + file);
    EXPECT_EQ(r.exitCode, 2) << file;
    EXPECT_TRUE(r.lines.empty()) << file;
    EXPECT_EQ(r.errLines, std::vector<std::string>{error}) << file;
  }
  const auto invalid = test::runHalvoctl(dir, "support --name ' ' --email nobody --message ''");
  EXPECT_EQ(invalid.exitCode, 2);
  EXPECT_TRUE(invalid.lines.empty());
  EXPECT_EQ(invalid.errLines,
            (std::vector<std::string>{"halvoctl: name is required", "halvoctl: enter a valid email",
                                      "halvoctl: message is required"}));
  EXPECT_FALSE(fs::exists(dir + "/config/HalvoControllerManager/support-messages.ndjson"));

  const auto help = test::runHalvoctl(dir, "--help");
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(std::find(help.lines.begin(), help.lines.end(),
                      "  halvoctl support --name NAME --email EMAIL (--message TEXT | "
                      "--message-file FILE) [--attach TARGET]... [--seconds N] [--address A]..."),
            help.lines.end());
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
        {"cloud", {{"ip", "10.9.4.2"}, {"enabled", inbox}, {"support_api_key", "k3y"}}}};
    fleet["cloud"].update(cloudExtra);
    ASSERT_TRUE(sim_.start(fleet, pair_.peerNamespace())) << sim_.stderrText();
    ASSERT_TRUE(test::waitUntilDiscovered(dir(), {"10.9.4.11", "10.9.4.12", "10.9.4.13"}));
  }

  std::string dir() const { return sim_.dir(); }
  std::string queue() const {
    return dir() + "/config/HalvoControllerManager/support-messages.ndjson";
  }
  test::HalvoctlRun send(const std::string& extraEnv = "") {
    std::ofstream(dir() + "/message.txt") << "  The vault door sticks.\n";
    return test::runHalvoctl(
        dir(),
        "support --name ' Ana ' --email ana@example.com --message-file message.txt "
        "--attach 'vault door' --attach 10.9.4.13 --attach 10.9.4.99 --seconds 1",
        std::string("HALVO_ADMIN_CODE=1234 HALVO_SUPPORT_API_KEY=k3y ") +
            "HALVO_SUPPORT_ENDPOINT=" + kInbox + " " + extraEnv);
  }

  // The message as it arrived (inbox up) or as queued (inbox down), checked alike.
  void expectMessage(const json& record) {
    EXPECT_EQ(record["name"], "Ana");
    EXPECT_EQ(record["message"], "The vault door sticks.");
    EXPECT_EQ(record["source"], "halvo-controller-manager");
    const json& meta = record["meta"];
    EXPECT_EQ(meta["app_version"], kVersion);  // the program's own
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

  void expectOutput(const test::HalvoctlRun& r, const std::string& channel) {
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[0], "sent (" + channel + ")");
    EXPECT_TRUE(r.lines[1].starts_with("attachment Safe Dial: config:http_401")) << r.lines[1];
    EXPECT_NE(
        std::find(r.errLines.begin(), r.errLines.end(), "halvoctl: attach 10.9.4.99: not found"),
        r.errLines.end());
  }

  test::VethPair pair_{"hvsp0", "hvsp1", test::PeerEnd::OwnNamespace};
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
  const auto failed = test::runHalvoctl(dir(), "support --name Ana --email a@b.c --message hi",
                                        std::string("HALVO_SUPPORT_ENDPOINT=") + kInbox);
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_TRUE(failed.lines.empty());
  EXPECT_EQ(failed.errLines,
            (std::vector<std::string>{"halvoctl: sending the message",
                                      "halvoctl: error: open " + queue() + ": is a directory"}));
}

TEST_F(HalvoctlSupportFleet, ARedirectToAFailureQueues) {
  startFleet(true, {{"support_redirect", "http://10.9.4.2:9/gone"}});
  const auto redirected = send();
  expectOutput(redirected, "local queue");
  EXPECT_TRUE(
      sim_.waitForRecord([](const json& l) { return l.contains("redirected_to"); }).is_object());
  EXPECT_EQ(linesOf(readAll(queue())).size(), 1u);
}

// A 302 would turn the POST into a GET without the message, which the page answers with 200.
TEST_F(HalvoctlSupportFleet, ARedirectThatWouldDropTheMessageQueues) {
  startFleet(true,
             {{"support_redirect", "http://10.9.4.2:8080/"}, {"support_redirect_status", 302}});
  const auto redirected = send();
  expectOutput(redirected, "local queue");
  const auto lines = linesOf(readAll(queue()));
  ASSERT_EQ(lines.size(), 1u);
  expectMessage(json::parse(lines[0]));
}

// A 200 that says the message was not taken is no delivery.
TEST_F(HalvoctlSupportFleet, AnInboxThatSaysItRefusedQueues) {
  startFleet(true, {{"faults", json::array({{{"kind", "reject"},
                                             {"body", R"({"ok":false,"error":"spam filter"})"},
                                             {"paths", {"/wp-json/zvk/v1/support/messages"}}}})}});
  const auto refused = send();
  expectOutput(refused, "local queue");
  const auto lines = linesOf(readAll(queue()));
  ASSERT_EQ(lines.size(), 1u);
  expectMessage(json::parse(lines[0]));
}

TEST_F(HalvoctlSupportFleet, AnInboxThatHangsPastTheLimitQueues) {
  // Answers after 9 seconds, past the whole exchange's limit of 8.
  startFleet(true, {{"faults", json::array({{{"kind", "slow"},
                                             {"ms", 9000},
                                             {"paths", {"/wp-json/zvk/v1/support/messages"}}}})}});
  const auto hung = test::runHalvoctl(dir(), "support --name Ana --email a@b.c --message hi",
                                      std::string("HALVO_SUPPORT_ENDPOINT=") + kInbox);
  EXPECT_EQ(hung.exitCode, 0);
  EXPECT_EQ(hung.lines, std::vector<std::string>{"sent (local queue)"});
  EXPECT_EQ(json::parse(readAll(queue()))["message"], "hi");
  // The inbox did get the request, and held it past the limit.
  const json seen = sim_.waitForRecord(
      [](const json& l) { return l.value("path", "") == "/wp-json/zvk/v1/support/messages"; });
  EXPECT_EQ(seen.value("fault", json()), "slow") << seen;
}

// The queue's messages as halvoctl wrote them while the inbox refused, with a line that holds
// no message after them, as an editor may leave.
class HalvoctlSendQueued : public HalvoctlSupportFleet {
 protected:
  static constexpr const char* kUnreadable = "{\"message\": \"half a record";
  static json supportFault(json fault) {
    fault["paths"] = {"/wp-json/zvk/v1/support/messages"};
    return fault;
  }
  // The inbox refuses the first `refused` messages and holds the one after `held` taken ones.
  void startInbox(int refused, int held = -1) {
    json faults = {supportFault({{"kind", "http_error"}, {"status", 503}, {"count", refused}})};
    if (held >= 0)
      faults.push_back(
          supportFault({{"kind", "slow"}, {"ms", 600000}, {"skip", refused + held}, {"count", 1}}));
    startFleet(true, {{"faults", faults}});
  }
  std::string env() const {
    return std::string("HALVO_SUPPORT_API_KEY=k3y HALVO_SUPPORT_ENDPOINT=") + kInbox;
  }
  void queueMessages(const std::vector<std::string>& messages) {
    for (const auto& m : messages) {
      const auto r =
          test::runHalvoctl(dir(), "support --name Ana --email a@b.c --message " + m, env());
      ASSERT_EQ(r.lines, std::vector<std::string>{"sent (local queue)"}) << r.err;
    }
    std::ofstream(queue(), std::ios::app) << kUnreadable << "\n";
  }
  std::vector<std::string> taken() const {
    std::vector<std::string> out;
    for (const auto& l : sim_.record())
      if (l.contains("support_record") && l.value("status", 0) == 201)
        out.push_back(l["support_record"]["message"]);
    return out;
  }
  test::HalvoctlRun sendQueued() {
    return test::runHalvoctl(dir(), "support --send-queued", env());
  }
};

TEST_F(HalvoctlSendQueued, KeepsWhatTheInboxRefusesAndSendsItInOrderLater) {
  startInbox(4);
  queueMessages({"one", "two"});
  const std::string before = readAll(queue());

  const auto refused = sendQueued();
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.lines,
            std::vector<std::string>(2, "kept: the support inbox answered HTTP 503"));
  EXPECT_EQ(readAll(queue()), before);

  const auto sent = sendQueued();
  EXPECT_EQ(sent.exitCode, 0);
  EXPECT_EQ(sent.lines, std::vector<std::string>(2, "sent (remote)"));
  EXPECT_EQ(readAll(queue()), std::string(kUnreadable) + "\n");
  EXPECT_EQ(taken(), (std::vector<std::string>{"one", "two"}));

  const auto none = sendQueued();
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_TRUE(none.lines.empty());
  EXPECT_EQ(none.errLines, std::vector<std::string>{"halvoctl: no support messages waiting"});
}

// Killed while the inbox holds the second message: the first, taken, is gone from the file, and
// nothing else is lost or doubled.
TEST_F(HalvoctlSendQueued, AKilledSendKeepsExactlyTheMessagesNotYetTaken) {
  startInbox(3, 1);
  queueMessages({"one", "two", "three"});
  const std::string before = readAll(queue());
  const auto lines = linesOf(before);
  ASSERT_EQ(lines.size(), 4u);

  test::HalvoctlChild child(
      dir(), {"support", "--send-queued"},
      {"HALVO_SUPPORT_API_KEY=k3y", std::string("HALVO_SUPPORT_ENDPOINT=") + kInbox});
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(test::waitFor([&] { return readAll(queue()) != before; }, std::chrono::seconds(60)));
  ASSERT_TRUE(child.signal(SIGKILL));
  (void)child.wait();
  EXPECT_EQ(readAll(queue()), lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\n");
  EXPECT_EQ(taken(), std::vector<std::string>{"one"});
}

}  // namespace
}  // namespace halvo
