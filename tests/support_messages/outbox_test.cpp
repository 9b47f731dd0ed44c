// Sending the local queue again to a real HTTP inbox on loopback.
#include "support/outbox.h"

#include <gtest/gtest.h>

#include <mutex>

#include "common/files.h"
#include "testkit/netns.h"
#include "testkit/temp_dir.h"
#include "testkit/test_files.h"
#include "testkit/test_server.h"

namespace halvo {
namespace {

using test::readAll;

constexpr const char* kPath = "/wp-json/zvk/v1/support/messages";
const std::string kOne = R"({"message":"one","source":"halvo-controller-manager"})";
const std::string kTwo = R"({"message":"two","source":"halvo-controller-manager"})";
const std::string kUnreadable = "{\"message\": \"half a rec";
// An object, but no message of this program's.
const std::string kNote = R"({"note":"call the maker on Monday"})";

class Outbox : public testing::Test {
 protected:
  void SetUp() override {
    HALVO_REQUIRE_ISOLATED_NETWORK();
    ASSERT_FALSE(temp_.path().empty());
    queue_ = temp_.path() + "/support-messages.ndjson";
  }

  SupportDelivery to(const std::string& endpoint) const {
    SupportDelivery d;
    d.endpoint = endpoint;
    d.apiKey = "";
    d.queuePath = queue_;
    return d;
  }
  void queue(const std::string& bytes) const { std::ofstream(queue_, std::ios::binary) << bytes; }
  // What the inbox was sent, in order.
  std::vector<std::string> received() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  void answer(
      int status, const std::string& body, const std::function<void()>& meanwhile = [] {}) {
    inbox_.server().Post(kPath, [=, this](const auto& req, auto& res) {
      {
        std::lock_guard lock(mu_);
        bodies_.push_back(req.body);
      }
      meanwhile();
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  test::TempDir temp_{"halvo-outbox"};
  std::string queue_;
  test::TestServer inbox_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

// Each of these keeps every message where it was, with the reason.
TEST_F(Outbox, WhatIsNoDeliveryKeepsTheQueueAsItWas) {
  struct Case {
    int status;
    std::string body;
    std::string endpoint;  // "inbox": the test's inbox
    std::string kept;
  };
  const std::vector<Case> cases = {
      {503, R"({"ok":false})", "inbox", "the support inbox answered HTTP 503"},
      {200, R"({"ok":false,"error":"spam filter"})", "inbox",
       "the support inbox refused it: spam filter"},
      {201, "", "", "no support inbox is set"},
  };
  for (const auto& c : cases) {
    test::TestServer server;
    server.server().Post(kPath, [&c](const auto&, auto& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    ASSERT_TRUE(server.start());
    const std::string bytes = kOne + "\n" + kUnreadable + "\n" + kNote + "\n" + kTwo + "\n";
    queue(bytes);
    const auto run = sendQueuedMessages(to(c.endpoint.empty() ? "" : server.url(kPath)));
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->attempts.size(), 2u) << c.kept;
    for (const auto& a : run->attempts) {
      EXPECT_FALSE(a.sent);
      EXPECT_EQ(a.error.text, c.kept);
    }
    EXPECT_EQ(run->waiting, 2u);
    EXPECT_EQ(readAll(queue_), bytes) << c.kept;
  }
}

// Taken messages leave the file in the order sent; a line that holds none stays byte for byte,
// and a message queued while the send runs waits for the next one.
TEST_F(Outbox, TakenMessagesLeaveAndEverythingElseStays) {
  const std::string queuedLater = R"({"message":"later","source":"halvo-controller-manager"})";
  bool once = false;
  answer(201, R"({"ok":true})", [&] {
    if (!std::exchange(once, true)) {
      ASSERT_TRUE(appendLine(queue_, queuedLater, 0600));
    }
  });
  ASSERT_TRUE(inbox_.start());
  queue(kOne + "\n" + kUnreadable + "\n" + kNote + "\n\n" + kTwo);
  const auto run = sendQueuedMessages(to(inbox_.url(kPath)));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->sent(), 2u);
  EXPECT_EQ(run->kept(), 0u);
  EXPECT_EQ(received(), (std::vector<std::string>{kOne, kTwo}));
  EXPECT_EQ(readAll(queue_), kUnreadable + "\n" + kNote + "\n\n" + queuedLater + "\n");
  EXPECT_EQ(run->waiting, 1u);
  EXPECT_EQ(queuedMessageCount(queue_), 1u);
  EXPECT_EQ(queuedMessageCount(queue_ + ".missing"), 0u);
}

}  // namespace
}  // namespace halvo
