// The support record's bytes, the form checks and the endpoint settings, without a network.
#include "support/support_record.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ctime>

#include "common/clock.h"
#include "common/version.h"
#include "support/support_delivery.h"
#include "support/support_validation.h"

namespace halvo {
namespace {

// 2026-03-14 09:15:02 UTC.
constexpr int64_t kNowMs = 1773479702000;

// Holds the process-wide time zone for one scope. The destructor sets UTC instead of restoring the
// earlier value, so code that runs after a LocalZone sees UTC. Two alive at once would overwrite
// each other.
class LocalZone {
 public:
  // setenv alone changes only the environment; tzset makes the C library take the new zone into
  // use.
  explicit LocalZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// An attachment with text in each field the expected record lists, so the long record case shows
// the name and place of every key.
SupportDeviceAttachment door() {
  SupportDeviceAttachment a;
  a.deviceID = "A1|10.0.0.5";
  a.deviceName = "Door";
  a.ip = "10.0.0.5";
  a.board = "halvo-main-eth";
  a.firmware = "2.0.3";
  a.collectedAt = "2026-03-14T09:15:02Z";
  // Blanks, a tab and line ends stand between the tokens, and "z" comes before "a". The record
  // must drop that whitespace, keep the member order, and leave the blanks inside the string
  // alone.
  a.config = "{ \"z\": 1,\n  \"a\": [1, 2],\t\"s\": \"x <y> & z\" }\n";
  a.eventLog = "[ ]";
  // Unlike config and eventLog, this goes into the record as a JSON string: its quotes and its
  // final line end come out escaped.
  a.persistentEventsNDJSON = "{\"seq\":1}\n";
  a.collectionErrors = "events:http_404:not found";
  return a;
}

// One message and the whole record expected for it; what only labels a failure.
struct RecordCase {
  const char* what;
  std::string name, email, message;
  std::vector<SupportDeviceAttachment> devices;
  json meta;
  std::string expected;
};

// Compares whole records byte for byte, so key order and escaping count as well. Top-level keys
// come in alphabetical order, from devices to ts, while the keys within a device keep a fixed
// field order of their own.
TEST(SupportRecord, BytesForEachShapeOfMessage) {
  LocalZone utc("UTC");
  // Has only its collection time, so its entry must shrink to that single key, with no empty
  // strings for the rest.
  SupportDeviceAttachment bare;
  bare.collectedAt = "2026-03-14T09:15:03Z";
  // "source" and "ts" sort after every other key, so all cases can share this ending. Its time is
  // kNowMs as the UTC zone above shows it; another zone would change the bytes.
  const std::string tail = R"(,"source":"halvo-controller-manager","ts":"2026-03-14T09:15:02Z"})";
  const RecordCase cases[] = {
      {"five keys only",
       "Ana",
       "ana@example.com",
       "Door stuck",
       {},
       json::object(),
       R"({"email":"ana@example.com","message":"Door stuck","name":"Ana")" + tail},
      {"metadata that is not an object counts as none",
       "Ana",
       "a@b.c",
       "x",
       {},
       nullptr,
       R"({"email":"a@b.c","message":"x","name":"Ana")" + tail},
      {"metadata in key order",
       "Ana",
       "a@b.c",
       "x",
       {},
       json{{"selected_device_cnt", 1}, {"app_version", "1.0"}, {"discovered_device_cnt", 3}},
       R"({"email":"a@b.c","message":"x","meta":{"app_version":"1.0","discovered_device_cnt":3,)"
       R"("selected_device_cnt":1},"name":"Ana")" +
           tail},
      {"characters that need escapes",
       "Bo \"B\"",
       "a@b.c",
       "a<b>&c\\\n\t\x01",
       {},
       json::object(),
       R"({"email":"a@b.c","message":"a\u003cb\u003e\u0026c\\\n\t\u0001","name":"Bo \"B\"")" +
           tail},
      {"invalid UTF-8 becomes U+FFFD",
       "Caf\xC3",
       "a@b.c",
       "T\xFCr \xE2\x82",
       {},
       json::object(),
       "{\"email\":\"a@b.c\",\"message\":\"T\xEF\xBF\xBDr "
       "\xEF\xBF\xBD\",\"name\":\"Caf\xEF\xBF\xBD\"" +
           tail},
      {"attachments in field order, raw JSON embedded, empty fields left out",
       "Ana",
       "a@b.c",
       "x",
       {door(), bare},
       json::object(),
       R"({"devices":[{"device_id":"A1|10.0.0.5","device":"Door","ip":"10.0.0.5",)"
       R"("board":"halvo-main-eth","fw":"2.0.3","collected_at":"2026-03-14T09:15:02Z",)"
       R"("config":{"z":1,"a":[1,2],"s":"x \u003cy\u003e \u0026 z"},"event_log":[],)"
       R"("persistent_events_ndjson":"{\"seq\":1}\n","error":"events:http_404:not found"},)"
       R"({"collected_at":"2026-03-14T09:15:03Z"}],"email":"a@b.c","message":"x","name":"Ana")" +
           tail},
  };
  for (const auto& c : cases) {
    const std::string record =
        buildSupportRecord(c.name, c.email, c.message, c.devices, c.meta, kNowMs);
    EXPECT_EQ(record, c.expected) << c.what;
    // Checked apart from the bytes, so that a slip in an expected text cannot make broken JSON
    // pass.
    EXPECT_TRUE(json::accept(record)) << c.what;
  }
}

// Text that is one JSON value loses only its outer whitespace and keeps its order and its escapes.
// Anything else becomes one JSON string: "{} {}" holds two values, so it is quoted whole.
TEST(SupportRecord, RawJSONKeepsMemberOrderAndNeverLosesWhatIsNotJSON) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"{\"b\" : {\"y\":1, \"x\" : [ true , null ]} ,\"a\":\"two  words\"}",
       R"({"b":{"y":1,"x":[true,null]},"a":"two  words"})"},
      {"\"escaped \\\" quote and \\u003c\"", R"("escaped \" quote and \u003c")"},
      {"{\"name\":\"Caf\xC3\"}", "{\"name\":\"Caf\xEF\xBF\xBD\"}"},
      {"{\"name\":\"T\xC3\xBCr \xF0\x9F\x94\x92\"}", "{\"name\":\"T\xC3\xBCr \xF0\x9F\x94\x92\"}"},
      {"not json <at> all", R"("not json \u003cat\u003e all")"},
      {"{} {}", R"("{} {}")"},
      // A lone surrogate escape would leave the record readable only by a lenient parser.
      {R"(["a\ud800b","\udc00","\uD800\u0041"])",
       "[\"a" + fffd + "b\",\"" + fffd + "\",\"" + fffd + "\\u0041\"]"},
      {R"("\uD83D\uDE00 \u00e9")", R"("\uD83D\uDE00 \u00e9")"},
  };
  for (const auto& [raw, expected] : cases) {
    EXPECT_EQ(compactRawJSON(raw), expected) << raw;
    EXPECT_TRUE(json::accept(compactRawJSON(raw))) << raw;
  }
}

// POSIX zone strings count hours west of Greenwich, so their sign is the reverse of the one
// printed: "XST-2" is two hours east and turns 09:15:02 UTC into 11:15:02+02:00, and "EST5" gives
// 04:15:02-05:00. Only a zero offset is written as Z.
TEST(SupportRecord, TimestampCarriesTheLocalOffsetOrZ) {
  const std::pair<const char*, const char*> cases[] = {
      {"UTC", "2026-03-14T09:15:02Z"},
      {"XST-2", "2026-03-14T11:15:02+02:00"},
      {"IST-5:30", "2026-03-14T14:45:02+05:30"},
      {"EST5", "2026-03-14T04:15:02-05:00"},
  };
  for (const auto& [tz, expected] : cases) {
    LocalZone zone(tz);
    EXPECT_EQ(localRFC3339(kNowMs), expected) << tz;
  }
}

// The escaped text comes back without enclosing quotes, so the caller has to supply them.
TEST(SupportRecord, MockEscapesAndMetadata) {
  EXPECT_EQ(jsonEscapeForMock("Door \"A\" <1> & \\"),
            "Door \\\"A\\\" \\u003c1\\u003e \\u0026 \\\\");
  EXPECT_EQ(jsonEscapeForMock(""), "");

  // The first number is the discovered count and the second the selected one. A directory of
  // blanks counts as none, so its key is missing here.
  EXPECT_EQ(dumpCompact(supportMetadata(3, 1, "  ")),
            std::string(R"({"app_version":")") + kVersion +
                R"(","discovered_device_cnt":3,"selected_device_cnt":1})");
  EXPECT_EQ(supportMetadata(0, 0, "/b/support-attachments/x")["local_attachments_dir"],
            "/b/support-attachments/x");

  // Three devices, but only one failure: the second has nothing but whitespace as its error and
  // the third has an empty one.
  std::vector<SupportDeviceAttachment> devices(3);
  devices[0].collectionErrors = "config:x";
  devices[1].collectionErrors = " \n";
  EXPECT_EQ(countFetchFailures(devices), 1);
}

// A blank field gives only its "required" problem, never the email format one too. The format
// check is loose: it wants an "@" and a dot, in any order, so "a.b@example" passes and
// "ana@example" does not. The ideographic space U+3000 counts as blank.
TEST(SupportForm, ProblemsInOrderWithTheirTexts) {
  struct Case {
    const char* name;
    const char* email;
    const char* message;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"", "", "", {"name is required", "email is required", "message is required"}},
      {" \t", " ", "\n", {"name is required", "email is required", "message is required"}},
      {"Ana", "ana@example", "hi", {"enter a valid email"}},
      {"Ana", "ana.example", "hi", {"enter a valid email"}},
      {"Ana", "a.b@example", "hi", {}},
      {"Ana", " @. ", "hi", {}},
      {"Ana", "ana@example.com", " \u3000", {"message is required"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(supportMessageProblems(c.name, c.email, c.message), c.problems)
        << c.name << "|" << c.email << "|" << c.message;
  }
}

TEST(SupportSettings, EnvironmentTrimmedElseTheDeploymentDefaults) {
  ::setenv(kSupportEndpointVariable, " \t ", 1);
  ::unsetenv(kSupportAPIKeyVariable);
  // A variable that is set but holds only whitespace counts as unset.
  EXPECT_EQ(supportEndpoint(), defaultSupportEndpoint());
  EXPECT_TRUE(defaultSupportEndpoint().starts_with("https://"));
  EXPECT_TRUE(defaultSupportEndpoint().ends_with("/wp-json/zvk/v1/support/messages"));

  ::setenv(kSupportEndpointVariable, "  http://127.0.0.1:9/inbox?x=1 \n", 1);
  ::setenv(kSupportAPIKeyVariable, "  k3y  ", 1);
  EXPECT_EQ(supportEndpoint(), "http://127.0.0.1:9/inbox?x=1");
  EXPECT_EQ(supportAPIKey(), "k3y");
  // Its defaults come from the environment at construction, so it has to be made after the
  // variables are set.
  const SupportDelivery settings;
  EXPECT_EQ(settings.endpoint, "http://127.0.0.1:9/inbox?x=1");
  EXPECT_EQ(settings.apiKey, "k3y");
  EXPECT_EQ(settings.timeLimit, std::chrono::seconds(8));
  ::unsetenv(kSupportEndpointVariable);
  ::unsetenv(kSupportAPIKeyVariable);
}

// The built-in key goes only to the built-in endpoint's scheme, host and port; the key
// variable goes wherever the endpoint is.
TEST(SupportSettings, TheBuiltInKeyGoesOnlyToTheBuiltInOrigin) {
  const std::string builtIn = defaultSupportEndpoint();
  ASSERT_TRUE(builtIn.starts_with("https://")) << builtIn;
  const std::string host = builtIn.substr(8, builtIn.find('/', 8) - 8);
  std::string upper = host;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Letter case, the explicit default port 443, path and query don't change the origin; another
  // scheme, port or host does. Two cases carry the built-in host as the start of a longer name or
  // inside the path, where a plain text search would wrongly match.
  const struct {
    std::string endpoint;
    bool builtInOrigin;
  } cases[] = {
      {builtIn, true},
      {" " + builtIn + "\n", true},
      {"https://" + upper + ":443/other?x=1", true},
      {"http://" + host + "/wp-json/zvk/v1/support/messages", false},
      {"https://" + host + ":8443/wp-json/zvk/v1/support/messages", false},
      {"https://" + host + ".elsewhere.example/wp-json/zvk/v1/support/messages", false},
      {"https://user@elsewhere.example/" + host, false},
      {"http://127.0.0.1:9/inbox", false},
      {"::not a url::", false},
      {"", false},
  };
  ::unsetenv(kSupportAPIKeyVariable);
  for (const auto& c : cases) {
    EXPECT_EQ(supportAPIKeyFor(c.endpoint, "built-in"), c.builtInOrigin ? "built-in" : "")
        << c.endpoint;
    // With no built-in key there is nothing to send, even to the built-in origin.
    EXPECT_EQ(supportAPIKeyFor(c.endpoint, ""), "") << c.endpoint;
  }
  ::setenv(kSupportAPIKeyVariable, " k3y ", 1);
  // A key from the variable wins over the built-in one for every case, including the malformed and
  // the empty endpoint.
  for (const auto& c : cases) EXPECT_EQ(supportAPIKeyFor(c.endpoint, "built-in"), "k3y");
  ::unsetenv(kSupportAPIKeyVariable);
}

}  // namespace
}  // namespace halvo
