#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <vector>

#include "client/device_client.h"
#include "client/multipart.h"
#include "raw_server.h"
#include "testkit/netns.h"
#include "testkit/test_server.h"

namespace halvo {
namespace {

using Report = std::pair<int64_t, int64_t>;

std::string testImage(size_t size) {
  std::string image(size, '\0');
  for (size_t i = 0; i < size; ++i) image[i] = static_cast<char>((i * 131 + i / 97) & 0xff);
  // Bytes that a careless multipart writer or reader would take for structure.
  image.replace(size / 2, 8, "\r\n--\r\n\r\n");
  return image;
}

// A controller's update endpoint: cpp-httplib parses the multipart body on its own.
class FirmwareUpload : public testing::Test {
 protected:
  void SetUp() override {
    HALVO_REQUIRE_ISOLATED_NETWORK();
    server_.server().Post("/api/ota/upload",
                          [this](const httplib::Request& req, httplib::Response& res) {
                            std::lock_guard lock(mu_);
                            ++requests_;
                            last_ = req;
                            res.status = status_;
                            res.set_content(answer_, "application/json");
                          });
    ASSERT_TRUE(server_.start());
    ip_ = "127.0.0.1:" + std::to_string(server_.port());
  }

  Status upload(const std::string& admin, const std::string& fileName, const std::string& manifest,
                const std::string& image, const std::string& target, bool reboot) {
    return client_.uploadFirmwareTargetProgress(ip_, admin, fileName, manifest, image, target,
                                                reboot, [this](int64_t done, int64_t total) {
                                                  std::lock_guard lock(mu_);
                                                  reports_.emplace_back(done, total);
                                                });
  }

  DeviceClient client_;
  test::TestServer server_;
  std::string ip_;
  std::mutex mu_;
  int requests_ = 0;
  int status_ = 200;
  std::string answer_ = R"({"ok":true})";
  httplib::Request last_;
  std::vector<Report> reports_;
};

TEST_F(FirmwareUpload, FieldsArriveByteExact) {
  const auto image = testImage(3 * 1024 * 1024 + 17);
  const std::string manifest = R"({"version":"1.4.0","target":"app"})";
  ASSERT_TRUE(upload("4711", "halvo-app.bin", manifest, image, " APP ", true).ok());
  std::lock_guard lock(mu_);
  ASSERT_TRUE(last_.is_multipart_form_data());
  EXPECT_EQ(last_.get_file_value("target").content, "app");
  EXPECT_EQ(last_.get_file_value("reboot").content, "1");
  EXPECT_EQ(last_.get_file_value("manifest").content, manifest);
  const auto firmware = last_.get_file_value("firmware");
  EXPECT_EQ(firmware.filename, "halvo-app.bin");
  EXPECT_EQ(firmware.content_type, "application/octet-stream");
  EXPECT_TRUE(firmware.content == image) << "image differs";
  EXPECT_EQ(last_.get_header_value("X-Admin-Token"), "4711");
  EXPECT_FALSE(last_.has_header("Transfer-Encoding"));
  EXPECT_FALSE(last_.has_header("Expect"));
  EXPECT_TRUE(std::regex_match(last_.get_header_value("Content-Type"),
                               std::regex("multipart/form-data; boundary=[0-9a-f]{60}")));

  // Progress runs from nothing to the whole body, whose length is the one declared.
  const auto total = std::stoll(last_.get_header_value("Content-Length"));
  ASSERT_GE(reports_.size(), 2u);
  EXPECT_EQ(reports_.front(), Report(0, total));
  EXPECT_EQ(reports_.back(), Report(total, total));
  EXPECT_GT(total, static_cast<int64_t>(image.size()));
  for (size_t i = 1; i < reports_.size(); ++i) {
    EXPECT_GT(reports_[i].first, reports_[i - 1].first);
    EXPECT_EQ(reports_[i].second, total);
  }
}

TEST_F(FirmwareUpload, DefaultsForBlankFields) {
  ASSERT_TRUE(upload("", " ", " \n ", "x", "", false).ok());
  std::lock_guard lock(mu_);
  EXPECT_EQ(last_.get_file_value("target").content, "app");
  EXPECT_EQ(last_.get_file_value("reboot").content, "0");
  EXPECT_FALSE(last_.has_file("manifest"));
  EXPECT_EQ(last_.get_file_value("firmware").filename, "firmware.bin");
  EXPECT_EQ(last_.get_file_value("firmware").content, "x");
}

TEST_F(FirmwareUpload, EmptyImageSendsNothing) {
  EXPECT_EQ(upload("4711", "a.bin", "", "", "app", true).error(), "firmware file is empty");
  std::lock_guard lock(mu_);
  EXPECT_EQ(requests_, 0);
  EXPECT_TRUE(reports_.empty());
}

TEST_F(FirmwareUpload, RefusalCarriesStatusAndBody) {
  status_ = 403;
  answer_ = R"({"error":"bad admin token"})";
  EXPECT_EQ(upload("0000", "a.bin", "", "abc", "fs", false).error(),
            R"(http_403:{"error":"bad admin token"})");
}

// An answer below 400 whose words refuse the image is no install.
TEST_F(FirmwareUpload, AWrittenRefusalIsAFailureWithTheControllersWords) {
  struct Case {
    const char* answer;
    const char* error;  // empty: taken
  };
  const Case cases[] = {
      {R"({"ok":false,"error":"image too large"})", "image too large"},
      {R"({"ok":false})", "request was rejected by device"},
      {R"({"success":false,"message":"busy"})", "busy"},
      {R"({"error":"signature check failed"})", "signature check failed"},
      {R"({"status":"failed","message":"flash write"})", "flash write"},
      {R"({"ok":true})", ""},
      {"OK", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    answer_ = c.answer;
    EXPECT_EQ(upload("", "a.bin", "", "abc", "fs", false).error(), c.error) << c.answer;
  }
}

TEST(FirmwareMultipart, WireBytesAreExactlyTheForm) {
  HALVO_REQUIRE_ISOLATED_NETWORK();
  std::mutex mu;
  std::string seen;
  test::RawServer server([&](int fd) {
    auto request = test::readRequest(fd);
    {
      std::lock_guard lock(mu);
      seen = std::move(request);
    }
    test::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  DeviceClient client;
  ASSERT_TRUE(client
                  .uploadFirmwareTargetProgress("127.0.0.1:" + std::to_string(server.port()), "",
                                                "my \"best\" \\ build.bin", "{\"v\":1}", "IMG",
                                                "FS", true, nullptr)
                  .ok());
  std::lock_guard lock(mu);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(seen, m, std::regex("boundary=([0-9a-f]{60})\r\n"))) << seen;
  const std::string b = m[1];
  const std::string body =
      "--" + b +
      "\r\n"
      "Content-Disposition: form-data; name=\"target\"\r\n\r\nfs\r\n--" +
      b +
      "\r\n"
      "Content-Disposition: form-data; name=\"reboot\"\r\n\r\n1\r\n--" +
      b +
      "\r\n"
      "Content-Disposition: form-data; name=\"manifest\"\r\n\r\n{\"v\":1}\r\n--" +
      b +
      "\r\n"
      "Content-Disposition: form-data; name=\"firmware\"; "
      "filename=\"my \\\"best\\\" \\\\ build.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\nIMG\r\n--" +
      b + "--\r\n";
  EXPECT_TRUE(seen.ends_with("\r\n\r\n" + body)) << seen;
  EXPECT_NE(seen.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(seen.find("\r\nX-Admin-Token:\r\n"), std::string::npos) << seen;
  EXPECT_TRUE(seen.starts_with("POST /api/ota/upload HTTP/1.1\r\n")) << seen;
}

TEST(FirmwareMultipart, LineBreaksInAFileNameCannotStartAHeader) {
  const auto form = buildFirmwareMultipart(
      FirmwareForm{"app", false, "", "a.bin\"\r\nContent-Type: text/html", "x"}, "b");
  EXPECT_NE(form.body.find("filename=\"a.bin\\\"%0D%0AContent-Type: text/html\"\r\n"),
            std::string::npos)
      << form.body;
}

TEST(FirmwareMultipart, BoundariesAreFreshHexDigits) {
  auto a = randomBoundary();
  auto b = randomBoundary();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{60}")));
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace halvo
