#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <vector>

#include "client/device_client.h"
#include "client/multipart.h"
#include "client/progress_reader.h"
#include "raw_server.h"
#include "testkit/netns.h"

namespace halvo {
namespace {

using Report = std::pair<int64_t, int64_t>;

// Reads the whole body n bytes at a time; the reports are checked against the counts.
std::string drain(ProgressReader& reader, size_t n, const std::vector<Report>& reports) {
  std::string out;
  std::vector<char> buf(n);
  for (size_t got; (got = reader.read(buf.data(), n)) > 0;) {
    EXPECT_LE(got, n);
    out.append(buf.data(), got);
    EXPECT_EQ(reports.back(), Report(static_cast<int64_t>(out.size()), reader.size()));
  }
  return out;
}

TEST(UploadBodyPieces, ReadAsOneStreamAtAnyBufferSize) {
  const std::string head = "head\r\n", image = "IMAGE-BYTES\r\n--", tail = "\r\n--b--\r\n";
  const std::string whole = head + image + tail;
  for (size_t n : {size_t{1}, size_t{5}, size_t{6}, size_t{7}, size_t{22}, size_t{4096}}) {
    std::vector<Report> reports;
    ProgressReader reader({head, "", image, tail},
                          [&](int64_t done, int64_t total) { reports.emplace_back(done, total); });
    EXPECT_EQ(reader.size(), static_cast<int64_t>(whole.size()));
    EXPECT_EQ(drain(reader, n, reports), whole) << n;
    // Every read but the last fills the buffer, as one joined body would.
    EXPECT_EQ(reports.size(), (whole.size() + n - 1) / n) << n;

    // Rewound in the middle of a piece, it starts again from the first byte.
    reader.rewind();
    std::vector<char> part(head.size() + 3);
    ASSERT_EQ(reader.read(part.data(), part.size()), part.size());
    reader.rewind();
    EXPECT_EQ(drain(reader, n, reports), whole) << n;
    EXPECT_EQ(reports.back(), Report(reader.size(), reader.size()));
  }
}

std::string bodyOf(const std::string& request) {
  const auto end = request.find("\r\n\r\n");
  return end == std::string::npos ? "" : request.substr(end + 4);
}

// A form sent on by a redirect (as a web service may) must go out again from its first byte.
TEST(FirmwareUploadRedirect, TheWholeFormIsSentAgain) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  std::string image(1024 * 1024 + 3, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  image.replace(image.size() / 2, 6, "\r\n--\r\n");

  for (int status : {307, 308}) {
    test::RecordingServer server([status](const std::string& request) {
      return request.starts_with("POST /api/ota/upload ")
                 ? test::httpAnswer(status, "moved", "Location: /landed\r\n")
                 : test::httpAnswer(200, "{}");
    });
    std::mutex mu;
    std::vector<Report> reports;
    const auto boundary = randomBoundary();
    ASSERT_TRUE(boundary.ok());
    const auto form =
        firmwareMultipartPieces(FirmwareForm{"app", true, "", "app.bin", image}, *boundary);
    ProgressReader reader({form.head, form.image, form.tail}, [&](int64_t done, int64_t total) {
      std::lock_guard lock(mu);
      reports.emplace_back(done, total);
    });
    reports.emplace_back(0, reader.size());
    HttpRequest request;
    request.method = "POST";
    request.url = server.url("/api/ota/upload");
    request.headers = {{"Content-Type", form.contentType}};
    request.source = &reader;
    const HttpClient client(std::chrono::seconds(10));
    const auto sent = client.send(request, 1024);
    ASSERT_TRUE(sent.ok()) << sent.error();
    EXPECT_EQ(sent->status, 200);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << status;
    EXPECT_EQ(test::requestLine(requests[1]), "POST /landed HTTP/1.1") << status;
    const auto first = bodyOf(requests[0]), again = bodyOf(requests[1]);
    const auto total = static_cast<int64_t>(first.size());
    EXPECT_TRUE(again == first) << status << ": the second body differs from the first";
    std::smatch m;
    ASSERT_TRUE(std::regex_search(requests[1], m, std::regex("boundary=([0-9a-f]{60})\r\n")));
    const std::string tail = "\r\n--" + m[1].str() + "--\r\n";
    ASSERT_GT(again.size(), image.size() + tail.size());
    EXPECT_TRUE(again.ends_with(image + tail)) << status;
    EXPECT_NE(requests[1].find("\r\nContent-Length: " + std::to_string(total) + "\r\n"),
              std::string::npos)
        << status;

    // Reports climb to the whole body, start again from the first bytes and climb once more.
    std::lock_guard lock(mu);
    ASSERT_GE(reports.size(), 3u) << status;
    EXPECT_EQ(reports.front(), Report(0, total)) << status;
    EXPECT_EQ(reports.back(), Report(total, total)) << status;
    int restarts = 0;
    for (size_t i = 1; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].second, total);
      if (reports[i].first <= reports[i - 1].first) {
        ++restarts;
        EXPECT_EQ(reports[i - 1], Report(total, total)) << status << " at report " << i;
      }
    }
    EXPECT_EQ(restarts, 1) << status;
  }
}

// A controller is not redirected: the upload answered 307 or 308 fails and is not sent on.
TEST(FirmwareUploadRedirect, AControllerUploadIsNotSentOn) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  for (int status : {307, 308}) {
    test::RecordingServer server([status](const std::string& request) {
      return request.starts_with("POST /api/ota/upload ")
                 ? test::httpAnswer(status, "moved", "Location: /landed\r\n")
                 : test::httpAnswer(200, "{}");
    });
    const DeviceClient client(std::chrono::seconds(10));
    const std::string ip = "127.0.0.1:" + std::to_string(server.port());
    const auto sent =
        client.uploadFirmwareTargetProgress(ip, "4711", "app.bin", "", "IMAGE", "app", true, {});
    EXPECT_EQ(sent.error(), "the controller answered " + std::to_string(status) +
                                ", redirecting to http://" + ip +
                                "/landed; controllers are not redirected");
    ASSERT_EQ(server.requests().size(), 1u) << status;
  }
}

}  // namespace
}  // namespace halvo
