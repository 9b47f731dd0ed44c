// What the client puts on the wire, read by raw servers that keep every byte they got.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "client/http_client.h"
#include "common/text.h"
#include "raw_server.h"
#include "support/netns.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using test::httpAnswer;
using test::RecordingServer;
using test::requestLine;

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

// Everything after the colon of each header line with that name, as it was sent.
std::vector<std::string> headerValues(const std::string& request, std::string_view name) {
  std::vector<std::string> values;
  const auto headEnd = request.find("\r\n\r\n");
  size_t at = request.find("\r\n");
  while (at != std::string::npos && at < headEnd) {
    const auto next = request.find("\r\n", at + 2);
    const auto line = request.substr(at + 2, next - at - 2);
    const auto colon = line.find(':');
    if (colon != std::string::npos && equalFold(line.substr(0, colon), name))
      values.push_back(line.substr(colon + 1));
    at = next;
  }
  return values;
}

class RequestWire : public testing::Test {
 protected:
  void SetUp() override { HALVO_REQUIRE_ISOLATED_NETWORK(); }

  // The one request that reached server for a GET of url with the given headers.
  std::string sentFor(RecordingServer& server, const std::string& url, HttpHeaders headers) {
    HttpRequest request = get(url);
    request.headers = std::move(headers);
    auto res = client_.send(request, 1024);
    EXPECT_TRUE(res.ok()) << res.error();
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? std::string() : requests.back();
  }

  HttpClient client_{5s};
};

TEST_F(RequestWire, BlankHeaderValuesAreSentEmpty) {
  // An admin code typed as spaces still goes out, as an empty header.
  for (const std::string blank : {"", " ", "\t", "  \t ", " \v\f"}) {
    RecordingServer server;
    const auto sent = sentFor(server, server.url("/api/device/reboot"),
                              {{"X-Admin-Token", blank}, {"X-Trace", "1"}});
    EXPECT_EQ(headerValues(sent, "X-Admin-Token"), std::vector<std::string>{""})
        << "[" << blank << "]\n"
        << sent;
    EXPECT_EQ(headerValues(sent, "X-Trace"), std::vector<std::string>{" 1"});
  }
}

TEST_F(RequestWire, OrdinaryHeaderValuesAreSentAsGiven) {
  for (const std::string value : {"4711", "a b", " 12", "x\t"}) {
    RecordingServer server;
    const auto sent = sentFor(server, server.url(), {{"x-admin-token", value}});
    EXPECT_EQ(headerValues(sent, "X-Admin-Token"), std::vector<std::string>{" " + value})
        << "[" << value << "]\n"
        << sent;
  }
}

TEST_F(RequestWire, LineBreaksAndNulInHeaderValuesAreRefusedBeforeSending) {
  RecordingServer server;
  const auto url = server.url();
  for (const std::string& value : {std::string("1\r\nX-Other: 1"), std::string("1\n"),
                                   std::string("1\r"), std::string("1\0002", 3)}) {
    HttpRequest request = get(url);
    request.headers = {{"x-admin-token", value}};
    auto res = client_.send(request, 1024);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error(), "Get \"" + url + "\": invalid header field value for \"X-Admin-Token\"");
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace halvo
