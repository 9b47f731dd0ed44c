// Delivery to a real HTTP inbox on loopback, and the local queue under a temporary home.
#include "support/support_delivery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/text.h"
#include "testkit/netns.h"
#include "testkit/temp_dir.h"
#include "testkit/test_files.h"
#include "testkit/test_server.h"
#include "testkit/tls_server.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using test::readAll;
using namespace std::chrono_literals;

// 2026-03-14 09:15:02 UTC in milliseconds, the same moment as collectedAt in attachments().
constexpr int64_t kNowMs = 1773479702000;

// A last line counts with or without its newline, so a test that cares about the ending has to
// look at the raw text.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The mask keeps the permission bits and drops the file type. A file that is missing gives 0,
// which no expected mode equals.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// What one inbox received.
struct Received {
  std::string method;
  std::string path;
  std::string body;
  std::string apiKey;  // "<none>" when the header was absent
  std::string contentType;
};

// A recording HTTP server. Its handlers run on the server's threads while the test reads from its
// own, so seen_ is touched only under mu_. The tests register each path before start() and ask for
// a url() only after it.
class Inbox {
 public:
  explicit Inbox(const std::string& host = "127.0.0.1") : host_(host) {}

  // Every POST to path answers status after recording what came.
  void answer(const std::string& path, int status, std::chrono::milliseconds delay = 0ms) {
    server_.server().Post(path, [this, status, delay](const auto& req, auto& res) {
      // Noted before the delay, so a request whose sender gives up early is still on record;
      // note() has released the lock by the time the handler sleeps.
      note(req);
      if (delay > 0ms) std::this_thread::sleep_for(delay);
      res.status = status;
      res.set_content("{\"ok\":true}", "application/json");
    });
  }
  // Every POST to path answers status with body.
  void answerWith(const std::string& path, int status, const std::string& body) {
    server_.server().Post(path, [this, status, body](const auto& req, auto& res) {
      note(req);
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  // A page that answers GET with 200, and POST with 201 as an inbox.
  void page(const std::string& path) {
    server_.server().Get(path, [this](const auto& req, auto& res) {
      note(req);
      res.set_content("<p>Thank you</p>", "text/html");
    });
    answer(path, 201);
  }
  // The default 307 makes the client repeat the POST with its body; location may be a full URL or
  // just a path.
  void redirect(const std::string& path, const std::string& location, int status = 307) {
    server_.server().Post(path, [this, location, status](const auto& req, auto& res) {
      note(req);
      res.status = status;
      res.set_header("Location", location);
    });
  }
  bool start() { return server_.start(host_); }
  std::string url(const std::string& path) const { return server_.url(path); }
  // Hands out a copy, so the caller can go through it while requests still arrive.
  std::vector<Received> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void note(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    seen_.push_back({req.method, req.path, req.body,
                     req.has_header("X-API-Key") ? req.get_header_value("X-API-Key") : "<none>",
                     req.get_header_value("Content-Type")});
  }

  std::string host_;
  test::TestServer server_;
  mutable std::mutex mu_;
  std::vector<Received> seen_;
};

// Points HOME and XDG_CONFIG_HOME into a temporary folder, so that the queue lands there, and
// fixes time zone and umask so that file modes do not depend on who runs the tests. All of this is
// process-wide: two of these tests must not run at once in one process.
class Delivery : public testing::Test {
 protected:
  void SetUp() override {
    HALVO_REQUIRE_ISOLATED_NETWORK();
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ::umask(022);
    ASSERT_FALSE(dir_.empty());
    ::setenv("HOME", (dir_ + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    // Where the program puts its queue by default; to() leaves queuePath alone, so the tests find
    // the lines here.
    queue_ = dir_ + "/config/HalvoControllerManager/support-messages.ndjson";
  }

  SupportDelivery to(const std::string& endpoint, const std::string& key = "") const {
    SupportDelivery d;
    d.endpoint = endpoint;
    d.apiKey = key;
    // A fixed clock makes the record sent equal, byte for byte, to the one expectedRecord()
    // builds.
    d.now = [] { return kNowMs; };
    return d;
  }

  // The record every path must carry for the message of send().
  static std::string expectedRecord(const std::string& message = "Door stuck") {
    // Name, address, attachments and metadata must stay the same as in send(). The program's own
    // function builds the record, so a comparison shows that it arrived whole, not that its layout
    // is right.
    return buildSupportRecord("Ana", "ana@example.com", message, attachments(), meta(), kNowMs);
  }
  static std::vector<SupportDeviceAttachment> attachments() {
    SupportDeviceAttachment a;
    a.deviceID = "A1|10.0.0.5";
    a.deviceName = "Door";
    a.collectedAt = "2026-03-14T09:15:02Z";
    a.config = "{\"io\": {\"pins\": [1, 2]}}";
    return {a};
  }
  static json meta() { return supportMetadata(2, 1, ""); }

  Result<SupportChannel> send(const SupportDelivery& d, const std::string& message = "Door stuck") {
    return saveSupportMessage(d, "Ana", "ana@example.com", message, attachments(), meta());
  }

  test::TempDir temp_{"support-delivery"};
  // Initialized from temp_, so it has to be declared after it.
  std::string dir_ = temp_.path();
  std::string queue_;
};

TEST_F(Delivery, A2xxIsRemoteWithTheKeyAndTheSameRecord) {
  Inbox inbox;
  inbox.answer("/inbox", 201);
  ASSERT_TRUE(inbox.start());

  // Blanks around the address are trimmed, and below a key of one blank counts as no key, which
  // leaves the header out.
  auto withKey = send(to("  " + inbox.url("/inbox") + " ", "k3y"));
  ASSERT_TRUE(withKey.ok()) << withKey.error();
  EXPECT_EQ(*withKey, SupportChannel::Remote);
  auto withoutKey = send(to(inbox.url("/inbox"), " "));
  ASSERT_TRUE(withoutKey.ok()) << withoutKey.error();
  EXPECT_EQ(*withoutKey, SupportChannel::Remote);

  const auto seen = inbox.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].apiKey, "k3y");
  EXPECT_EQ(seen[1].apiKey, "<none>");
  for (const auto& r : seen) {
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_EQ(r.body, expectedRecord());
    // The configuration travels as a JSON object, not as a string.
    EXPECT_TRUE(json::parse(r.body)["devices"][0]["config"].is_object());
  }
  EXPECT_FALSE(fs::exists(queue_));
}

TEST_F(Delivery, EveryFailureOfTheInboxFallsBackToOneQueueLine) {
  Inbox inbox;
  Inbox elsewhere("127.0.0.2");
  inbox.answer("/404", 404);
  inbox.answer("/500", 500);
  inbox.answer("/401", 401);
  // Five times the 300 ms limit set below, so the answer comes too late even though it is a 201.
  inbox.answer("/slow", 201, 1500ms);
  elsewhere.answer("/broken", 500);
  ASSERT_TRUE(elsewhere.start());
  inbox.redirect("/moved", elsewhere.url("/broken"));
  ASSERT_TRUE(inbox.start());

  struct Case {
    const char* what;
    std::string endpoint;
  };
  const Case cases[] = {
      {"404", inbox.url("/404")},
      {"500", inbox.url("/500")},
      {"401 for a wrong key", inbox.url("/401")},
      {"time-out", inbox.url("/slow")},
      {"redirect to a failure", inbox.url("/moved")},
      {"nobody listening", "http://127.0.0.1:9/inbox"},
      {"not an address", "::not a url::"},
      {"no endpoint at all", ""},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SupportDelivery d = to(c.endpoint, "k3y");
    d.timeLimit = 300ms;
    const std::string message = std::string("Door stuck: ") + c.what;
    auto channel = send(d, message);
    ASSERT_TRUE(channel.ok()) << c.what << ": " << channel.error();
    EXPECT_EQ(*channel, SupportChannel::LocalQueue) << c.what;
    // Grows with the queue: after the third case both hold three records. Comparing the whole list
    // each time shows that earlier lines were neither changed nor repeated.
    expected.push_back(expectedRecord(message));
    // Every queued line is the whole record, in the order sent.
    EXPECT_EQ(linesOf(readAll(queue_)), expected) << c.what;
  }
  // linesOf would hide a missing newline at the end.
  EXPECT_EQ(readAll(queue_).back(), '\n');
  // The redirect was followed, once, and the failure behind it was not retried.
  EXPECT_EQ(elsewhere.seen().size(), 1u);
}

// 301, 302 and 303 would turn the POST into a GET without the record, which a page may well
// answer with 200: that is no delivery. 307 and 308 send the record again.
TEST_F(Delivery, ARedirectThatWouldDropTheRecordQueuesItAndOneThatKeepsItDelivers) {
  Inbox inbox;
  inbox.page("/thanks");
  const struct {
    int status;
    SupportChannel channel;
  } cases[] = {{301, SupportChannel::LocalQueue},
               {302, SupportChannel::LocalQueue},
               {303, SupportChannel::LocalQueue},
               {307, SupportChannel::Remote},
               {308, SupportChannel::Remote}};
  for (const auto& c : cases)
    inbox.redirect("/moved-" + std::to_string(c.status), "/thanks", c.status);
  ASSERT_TRUE(inbox.start());

  std::vector<std::string> queued, delivered;
  for (const auto& c : cases) {
    const std::string message = "Door stuck: " + std::to_string(c.status);
    auto channel = send(to(inbox.url("/moved-" + std::to_string(c.status)), "k3y"), message);
    ASSERT_TRUE(channel.ok()) << c.status << ": " << channel.error();
    EXPECT_EQ(*channel, c.channel) << c.status;
    (c.channel == SupportChannel::Remote ? delivered : queued).push_back(expectedRecord(message));
  }
  EXPECT_EQ(linesOf(readAll(queue_)), queued);
  // The page got the two records that kept their body, each whole, and no request without one.
  std::vector<std::string> atThePage;
  for (const auto& r : inbox.seen()) {
    // The first requests, to the /moved- paths, are in the same list and carry the record too.
    if (r.path != "/thanks") continue;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.apiKey, "k3y");
    atThePage.push_back(r.body);
  }
  // A GET would add an entry with an empty body and break this equality. Expected are the records
  // of 307 and 308, in that order.
  EXPECT_EQ(atThePage, delivered);
}

// A 2xx whose JSON says the message was not taken is no delivery; other bodies do not matter.
TEST_F(Delivery, AnInboxThatSaysItRefusedQueues) {
  Inbox inbox;
  // Every case answers 200, so the body alone decides. "ok":false refuses, and so does a non-empty
  // "error" without any "ok", be it text or an object; null and "" are no error. A body that is
  // not JSON, or no body, counts as taken.
  const struct {
    const char* body;
    SupportChannel channel;
  } cases[] = {
      {R"({"ok":false,"error":"spam filter"})", SupportChannel::LocalQueue},
      {R"({"ok":false})", SupportChannel::LocalQueue},
      {R"({"error":"quota exceeded","id":7})", SupportChannel::LocalQueue},
      {R"({"error":{"code":9}})", SupportChannel::LocalQueue},
      {R"({"ok":true,"id":7})", SupportChannel::Remote},
      {R"({"ok":true,"error":null})", SupportChannel::Remote},
      {R"({"error":""})", SupportChannel::Remote},
      {"<p>Thank you</p>", SupportChannel::Remote},
      {"", SupportChannel::Remote},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    inbox.answerWith("/in-" + std::to_string(i), 200, cases[i].body);
  ASSERT_TRUE(inbox.start());
  std::vector<std::string> queued;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string message = "Door stuck: " + std::string(cases[i].body);
    auto channel = send(to(inbox.url("/in-" + std::to_string(i))), message);
    ASSERT_TRUE(channel.ok()) << cases[i].body << ": " << channel.error();
    EXPECT_EQ(*channel, cases[i].channel) << cases[i].body;
    if (*channel == SupportChannel::LocalQueue) queued.push_back(expectedRecord(message));
  }
  EXPECT_EQ(linesOf(readAll(queue_)), queued);
  // One request for each of the nine cases: a refusal is queued and not tried again.
  EXPECT_EQ(inbox.seen().size(), std::size(cases));
}

// Sent over https, the message is never sent on in clear text, whatever the redirect.
TEST_F(Delivery, AnHttpsInboxRedirectingToHttpQueues) {
  Inbox plain;
  plain.answer("/inbox", 201);
  ASSERT_TRUE(plain.start());
  // Declared after plain, whose address its handlers use, so it is destroyed first.
  test::TlsTestServer tls;
  for (int status : {307, 308}) {
    tls.server().Post("/moved-" + std::to_string(status), [&plain, status](const auto&, auto& res) {
      res.status = status;
      res.set_header("Location", plain.url("/inbox"));
    });
  }
  tls.server().Post("/inbox", [](const auto&, auto& res) { res.status = 201; });
  ASSERT_TRUE(tls.start());

  SupportDelivery d = to(tls.url("/inbox"), "k3y");
  d.caFile = tls.caFile();
  // Shows first that delivery to this TLS server works; otherwise the queued messages below might
  // come from a failed handshake and not from the redirect.
  auto direct = send(d, "Door stuck: over https");
  ASSERT_TRUE(direct.ok()) << direct.error();
  EXPECT_EQ(*direct, SupportChannel::Remote);
  std::vector<std::string> queued;
  for (int status : {307, 308}) {
    d.endpoint = tls.url("/moved-" + std::to_string(status));
    const std::string message = "Door stuck: " + std::to_string(status);
    auto channel = send(d, message);
    ASSERT_TRUE(channel.ok()) << channel.error();
    EXPECT_EQ(*channel, SupportChannel::LocalQueue) << status;
    queued.push_back(expectedRecord(message));
  }
  EXPECT_EQ(linesOf(readAll(queue_)), queued);
  // A queued record alone would leave open whether it had also gone out in clear text, so the
  // plain server must have received no request.
  EXPECT_TRUE(plain.seen().empty());
}

TEST_F(Delivery, TheQueueIsPrivateAndItsFolderIsMadeWhenMissing) {
  ASSERT_TRUE(send(to("")).ok());
  // A file made with 0666 under umask 022 would come out as 0644, so 0600 has to be asked for by
  // the code that creates it.
  EXPECT_EQ(modeOf(queue_), 0600u);
  EXPECT_EQ(modeOf(fs::path(queue_).parent_path().string()), 0755u);
}

TEST_F(Delivery, TheKeyStaysWithItsOriginOnRedirect) {
  Inbox first;
  Inbox otherHost("127.0.0.2");
  otherHost.answer("/taken", 201);
  ASSERT_TRUE(otherHost.start());
  // Same host as first but another port, which already makes it a different origin.
  Inbox otherPort;
  otherPort.answer("/taken", 201);
  ASSERT_TRUE(otherPort.start());
  first.answer("/taken", 201);
  first.redirect("/to-host", otherHost.url("/taken"));
  first.redirect("/to-port", otherPort.url("/taken"));
  first.redirect("/to-path", "/taken", 308);
  ASSERT_TRUE(first.start());

  for (const char* path : {"/to-host", "/to-port", "/to-path"}) {
    auto channel = send(to(first.url(path), "k3y"));
    ASSERT_TRUE(channel.ok()) << channel.error();
    EXPECT_EQ(*channel, SupportChannel::Remote) << path;
  }
  ASSERT_EQ(otherHost.seen().size(), 1u);
  EXPECT_EQ(otherHost.seen()[0].apiKey, "<none>");
  EXPECT_EQ(otherHost.seen()[0].body, expectedRecord());
  ASSERT_EQ(otherPort.seen().size(), 1u);
  EXPECT_EQ(otherPort.seen()[0].apiKey, "<none>");
  // The same origin keeps it.
  const auto seen = first.seen();
  // Three requests to the /to- paths plus the one that /to-path sent back here, which came last
  // and so is seen[3].
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].path, "/taken");
  EXPECT_EQ(seen[3].apiKey, "k3y");
}

// A custom endpoint on plain http gets no key but the key variable's, neither by the choice
// of key nor with the program's own settings.
TEST_F(Delivery, ACustomEndpointGetsOnlyTheKeyOfTheVariable) {
  Inbox inbox;
  inbox.answer("/inbox", 201);
  ASSERT_TRUE(inbox.start());
  const std::string endpoint = inbox.url("/inbox");
  // Sends twice: once with the key that supportAPIKeyFor picks when offered a built-in one, once
  // with a SupportDelivery whose endpoint is left to the environment. The endpoint variable is
  // therefore set before settings is made and removed once it has been sent.
  auto sendBothWays = [&] {
    ASSERT_TRUE(send(to(endpoint, supportAPIKeyFor(endpoint, "built-in-k3y"))).ok());
    ::setenv(kSupportEndpointVariable, endpoint.c_str(), 1);
    SupportDelivery settings;
    settings.now = [] { return kNowMs; };
    ASSERT_TRUE(send(settings).ok());
    ::unsetenv(kSupportEndpointVariable);
  };
  ::unsetenv(kSupportAPIKeyVariable);
  sendBothWays();
  ::setenv(kSupportAPIKeyVariable, "env-k3y", 1);
  sendBothWays();
  ::unsetenv(kSupportAPIKeyVariable);

  std::vector<std::string> keys;
  for (const auto& r : inbox.seen()) keys.push_back(r.apiKey);
  // Two requests from each call: without the key variable the built-in key is held back, with it
  // both carry the variable's value.
  EXPECT_EQ(keys, (std::vector<std::string>{"<none>", "<none>", "env-k3y", "env-k3y"}));
  EXPECT_FALSE(fs::exists(queue_));
}

TEST_F(Delivery, AQueueThatCannotBeWrittenIsTheErrorAndNothingIsClaimed) {
  // A folder where the queue file should be: opening it fails.
  fs::create_directories(queue_);
  auto folderInTheWay = send(to(""));
  ASSERT_FALSE(folderInTheWay.ok());
  EXPECT_EQ(folderInTheWay.error(), "open " + queue_ + ": is a directory");

  // A configuration folder that is a file: the folder cannot be made.
  { std::ofstream(dir_ + "/file") << "x"; }
  ::setenv("XDG_CONFIG_HOME", (dir_ + "/file").c_str(), 1);
  auto noFolder = send(to(""));
  ASSERT_FALSE(noFolder.ok());
  EXPECT_TRUE(noFolder.error().starts_with("mkdir " + dir_ + "/file")) << noFolder.error();

  // A full disk: the line is not written whole.
  SupportDelivery full = to("");
  // /dev/full opens like a file but fails each write with ENOSPC, so this gets past the open that
  // failed above.
  full.queuePath = "/dev/full";
  auto noSpace = send(full);
  ASSERT_FALSE(noSpace.ok());
  EXPECT_TRUE(contains(noSpace.error(), "no space left on device")) << noSpace.error();
}

TEST_F(Delivery, ABlankMessageIsRefusedBeforeAnythingIsSentOrWritten) {
  Inbox inbox;
  inbox.answer("/inbox", 201);
  ASSERT_TRUE(inbox.start());
  // The inbox is up and would answer 201, so only the check of the text can stop this message.
  auto refused = send(to(inbox.url("/inbox")), " \n\t");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "message cannot be empty");
  EXPECT_TRUE(inbox.seen().empty());
  EXPECT_FALSE(fs::exists(queue_));
}

// The queue is only ever appended to: a record cut short by a writer that died stays as it is,
// and the next record starts on a line of its own.
TEST_F(Delivery, AQueuedRecordCutShortStaysAndTheNextStartsOnItsOwnLine) {
  ASSERT_TRUE(send(to(""), "first").ok());
  // Half a record without a newline, as an interrupted append leaves it. The next send therefore
  // has to write a newline first, or "second" would be glued to the torn half and could not be
  // read either.
  const std::string torn = expectedRecord("torn").substr(0, expectedRecord("torn").size() / 2);
  { std::ofstream(queue_, std::ios::app) << torn; }
  ASSERT_TRUE(send(to(""), "second").ok());
  EXPECT_EQ(readAll(queue_),
            expectedRecord("first") + "\n" + torn + "\n" + expectedRecord("second") + "\n");

  // A whole record whose newline an editor took away stays a record.
  fs::resize_file(queue_, fs::file_size(queue_) - 1);
  // Only the newline is gone, so the next append must supply it again; no line may be lost or left
  // empty.
  ASSERT_TRUE(send(to(""), "third").ok());
  EXPECT_EQ(linesOf(readAll(queue_)),
            (std::vector<std::string>{expectedRecord("first"), torn, expectedRecord("second"),
                                      expectedRecord("third")}));
}

TEST_F(Delivery, TwoThreadsQueueingAtOnceGiveTwoWholeLines) {
  // Large enough that a line takes more than one pipe-sized write if it were split.
  const std::string a(3 << 20, 'a');
  const std::string b(3 << 20, 'b');
  std::atomic<int> ready{0};
  // The counter works as a starting gate: each thread adds one and spins until it reads 2, so the
  // two sends overlap as far as possible.
  auto queue = [&](const std::string& message) {
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    auto channel = send(to(""), message);
    EXPECT_TRUE(channel.ok()) << channel.error();
  };
  std::thread first(queue, a);
  std::thread second(queue, b);
  first.join();
  second.join();
  const auto lines = linesOf(readAll(queue_));
  // Records mixed into each other could still contain two newlines, so the count alone is not
  // enough: each line must also parse and carry its message whole.
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> messages;
  for (const auto& line : lines) messages.push_back(json::parse(line)["message"]);
  // Either thread may come first, so the order is taken out of the comparison.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{a, b}));
}

}  // namespace
}  // namespace halvo
