#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "client/device_client.h"
#include "client/remote_transfer.h"
#include "testkit/netns.h"
#include "testkit/test_server.h"

namespace halvo {
namespace {

using Report = std::pair<int64_t, int64_t>;

char byteAt(size_t i) {
  return static_cast<char>((i * 7 + i / 251) & 0xff);
}

// Serves /image/<size>[/<piece>] generated on the fly, with a declared length, and
// /stream/<size>[/<piece>] without one (chunked), written in pieces of the given size.
class FirmwareServer : public testing::Test {
 protected:
  void SetUp() override {
    HALVO_REQUIRE_ISOLATED_NETWORK();
    auto& s = server_.server();
    s.Get(R"(/image/(\d+)(?:/(\d+))?)", [](const httplib::Request& req, httplib::Response& res) {
      const size_t size = std::stoull(req.matches[1]);
      const size_t piece = req.matches[2].length() ? std::stoull(req.matches[2]) : 65536;
      res.set_content_provider(size, "application/octet-stream",
                               [piece](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::string out(std::min(piece, length), '\0');
                                 for (size_t i = 0; i < out.size(); ++i)
                                   out[i] = byteAt(offset + i);
                                 return sink.write(out.data(), out.size());
                               });
    });
    s.Get(R"(/stream/(\d+)(?:/(\d+))?)", [](const httplib::Request& req, httplib::Response& res) {
      const size_t size = std::stoull(req.matches[1]);
      const size_t piece = req.matches[2].length() ? std::stoull(req.matches[2]) : 65536;
      res.set_chunked_content_provider("application/octet-stream",
                                       [size, piece](size_t offset, httplib::DataSink& sink) {
                                         if (offset >= size) {
                                           sink.done();
                                           return true;
                                         }
                                         std::string out(std::min(piece, size - offset), '\0');
                                         for (size_t i = 0; i < out.size(); ++i)
                                           out[i] = byteAt(offset + i);
                                         return sink.write(out.data(), out.size());
                                       });
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(std::string(2 * 1024 * 1024, 'p'), "text/html");
    });
    s.Get("/short", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write("0123456789", 10);
                                 return false;  // drop the connection after ten bytes
                               });
    });
    s.Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(server_.url("/stream/300000"), 302);
    });
    s.Get(R"(/json/(\w+))", [](const httplib::Request& req, httplib::Response& res) {
      static const std::map<std::string, std::string> bodies = {
          {"ok", R"({"version":"1.2.0","assets":{"app":"a.bin"}})"},
          {"refused", R"({"error":"  no build for board 100% ready  "})"},
          {"array", R"([{"version":"1.2.0"}])"},
          {"null", "null"},
          {"garbage", "<html>"},
      };
      res.set_content(bodies.at(req.matches[1]), "application/json");
    });
    ASSERT_TRUE(server_.start());
  }

  std::pair<Result<std::string>, std::vector<Report>> download(const std::string& path) {
    std::vector<Report> reports;
    auto res = client_.fetchRemoteBytesProgress(
        server_.url(path), [&](int64_t done, int64_t total) { reports.emplace_back(done, total); });
    return {std::move(res), std::move(reports)};
  }

  DeviceClient client_;
  test::TestServer server_;
};

TEST_F(FirmwareServer, DeclaredMebibyteReportsAtHalfAndFullAndAgainAtTheEnd) {
  // Whatever pieces the server writes, the body is taken in 256 KiB reads.
  for (const char* piece : {"262144", "1000", "1048576"}) {
    auto [res, reports] = download(std::string("/image/1048576/") + piece);
    ASSERT_TRUE(res.ok()) << res.error();
    EXPECT_EQ(res->size(), 1048576u);
    const std::vector<Report> expected = {
        {0, 1048576}, {524288, 1048576}, {1048576, 1048576}, {1048576, 1048576}};
    EXPECT_EQ(reports, expected) << "pieces of " << piece;
  }
}

TEST_F(FirmwareServer, UndeclaredLengthReportsEveryHalfMebibyteAndAtTheEnd) {
  auto [res, reports] = download("/stream/1355776/1000");
  ASSERT_TRUE(res.ok()) << res.error();
  const std::vector<Report> expected = {{0, -1}, {524288, -1}, {1048576, -1}, {1355776, -1}};
  EXPECT_EQ(reports, expected);
  ASSERT_EQ(res->size(), 1355776u);
  for (size_t i = 0; i < res->size(); i += 4099) ASSERT_EQ((*res)[i], byteAt(i)) << i;
}

TEST_F(FirmwareServer, EightyMebibytesIsTheLimit) {
  const auto limit = std::to_string(kDownloadLimit);
  const auto over = std::to_string(kDownloadLimit + 1);
  for (const char* kind : {"/image/", "/stream/"}) {
    auto exact = client_.fetchRemoteBytes(server_.url(kind + limit));
    ASSERT_TRUE(exact.ok()) << kind << exact.error();
    EXPECT_EQ(exact->size(), static_cast<size_t>(kDownloadLimit));
    EXPECT_EQ(client_.fetchRemoteBytes(server_.url(kind + over)).error(),
              "download exceeds 83886080 bytes limit")
        << kind;
  }
}

TEST_F(FirmwareServer, ErrorPageIsReadUpToOneMebibyte) {
  auto [res, reports] = download("/missing");
  EXPECT_EQ(res.error(), "http_404:" + std::string(kErrorBodyLimit, 'p'));
  EXPECT_TRUE(reports.empty());
}

TEST_F(FirmwareServer, BodyEndingEarlyFailsTheDownload) {
  const auto url = server_.url("/short");
  EXPECT_EQ(client_.fetchRemoteBytes(url).error(),
            "Get \"" + url + "\": unexpected EOF (the body ended before its declared length)");
}

TEST_F(FirmwareServer, RedirectIsFollowed) {
  auto [res, reports] = download("/moved");
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->size(), 300000u);
  const std::vector<Report> expected = {{0, -1}, {300000, -1}};
  EXPECT_EQ(reports, expected);
}

TEST_F(FirmwareServer, RemoteJSON) {
  auto ok = client_.fetchRemoteJSON(server_.url("/json/ok"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ((*ok)["version"], "1.2.0");
  EXPECT_EQ(client_.fetchRemoteJSON(server_.url("/json/refused")).error(),
            "no build for board 100% ready");
  EXPECT_EQ(client_.fetchRemoteJSON(server_.url("/json/array")).error(), "invalid_json");
  EXPECT_EQ(client_.fetchRemoteJSON(server_.url("/json/garbage")).error(), "invalid_json");
  auto null = client_.fetchRemoteJSON(server_.url("/json/null"));
  ASSERT_TRUE(null.ok());
  EXPECT_EQ(*null, json::object());
}

}  // namespace
}  // namespace halvo
