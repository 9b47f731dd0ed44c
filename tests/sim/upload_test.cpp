#include <gtest/gtest.h>

#include "common/digest.h"
#include "sim/sim_process.h"
#include "testkit/netns.h"
#include "testkit/wait.h"

namespace halvo::test {
namespace {

constexpr const char* kIp = "127.0.0.11";
constexpr const char* kBoundary = "9f1c2e3d4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2";

// An image with the bytes a careless parser trips over: CR LF, dashes, NUL.
std::string image(size_t size) {
  std::string out;
  for (size_t i = 0; out.size() < size; ++i) out += "\r\n--\0ab"[i % 7];
  return out;
}

struct Field {
  std::string name;
  std::string value;
  std::string fileName;  // non-empty: a file part
};

std::string formBody(const std::vector<Field>& fields, const std::string& close = "--\r\n") {
  std::string body;
  for (const auto& f : fields) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + f.name +
            "\"";
    if (!f.fileName.empty())
      body += "; filename=\"" + f.fileName + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + f.value + "\r\n";
  }
  return body + "--" + kBoundary + close;
}

std::string manifestFor(const std::string& img, const std::string& version,
                        const std::string& type) {
  return dumpCompact({{"auth", {{"require_commissioned", true}, {"device_id", "hv-1"}}},
                      {"image_type", type},
                      {"sha256", sha256Hex(img)},
                      {"version", version}});
}

class Upload : public testing::Test {
 protected:
  void start(json extra = json::object()) {
    HALVO_REQUIRE_ISOLATED_NETWORK();
    json ctl = controllerAt(kIp, {{"fw", "1.9.0"}, {"admin_code", "1234"}, {"reboot_ms", 1500}});
    ctl.update(extra);
    ASSERT_TRUE(sim.start({{"controllers", json::array({ctl})}, {"udp", {{"enabled", false}}}}))
        << sim.stderrText();
  }
  void SetUp() override { start(); }

  httplib::Result upload(const std::string& body, const std::string& token = "1234") {
    return cli.Post("/api/ota/upload", {{"X-Admin-Token", token}}, body,
                    std::string("multipart/form-data; boundary=") + kBoundary);
  }
  std::string fw() {
    auto r = simClient(kIp).Get("/api/state?minimal=1");
    return r ? parseOneObject(r->body).value_or(json())["fw"].get<std::string>() : "";
  }

  SimProcess sim;
  httplib::Client cli = simClient(kIp);
};

TEST_F(Upload, AppWithRebootIsRecordedGoesOfflineAndReportsTheDeclaredVersion) {
  const std::string img = image(300000);
  const std::string manifest = manifestFor(img, "2.1.0", "app");
  auto r = upload(formBody({{"target", "app", ""},
                            {"reboot", "1", ""},
                            {"manifest", manifest, ""},
                            {"firmware", img, R"(app \"v2\".bin)"}}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;

  const json line = sim.waitForRecord([](const json& l) { return l.contains("upload"); });
  const json& up = line["upload"];
  EXPECT_EQ(up["accepted"], true);
  EXPECT_EQ(up["parts"], json::parse(R"([{"name":"target","bytes":3},{"name":"reboot","bytes":1},
      {"name":"manifest","bytes":)" + std::to_string(manifest.size()) +
                                     R"(},
      {"name":"firmware","bytes":300000,"file_name":"app \"v2\".bin",
       "content_type":"application/octet-stream"}])"));
  EXPECT_EQ(up["manifest_text"], manifest);
  EXPECT_EQ(up["target"], "app");
  EXPECT_EQ(up["reboot"], true);
  EXPECT_EQ(up["file_name"], "app \"v2\".bin");
  EXPECT_EQ(up["file_content_type"], "application/octet-stream");
  EXPECT_EQ(up["firmware_bytes"], img.size());
  EXPECT_EQ(up["firmware_sha256"], sha256Hex(img));
  EXPECT_EQ(up["manifest"], parseOneObject(manifest).value());
  EXPECT_EQ(std::to_string(line["body_bytes"].get<size_t>()),
            line["headers"]["Content-Length"].get<std::string>());

  // Offline right after the answer, back with the new version after reboot_ms.
  EXPECT_FALSE(simClient(kIp).Get("/api/state?minimal=1"));
  EXPECT_TRUE(waitFor([&] { return fw() == "2.1.0"; }, std::chrono::seconds(5)));
}

TEST_F(Upload, FilesystemWithoutRebootKeepsAnsweringAndAppWithoutRebootWaitsForARestart) {
  const std::string fs = image(5000), app = image(7000);
  ASSERT_EQ(upload(formBody({{"target", "fs", ""},
                             {"reboot", "0", ""},
                             {"manifest", manifestFor(fs, "2.1.0", "filesystem"), ""},
                             {"firmware", fs, "fs.bin"}}))
                ->status,
            200);
  ASSERT_EQ(upload(formBody({{"target", "app", ""},
                             {"reboot", "0", ""},
                             {"manifest", manifestFor(app, "2.1.0", "app"), ""},
                             {"firmware", app, "app.bin"}}))
                ->status,
            200);
  auto state = parseOneObject(simClient(kIp).Get("/api/state?minimal=1")->body).value();
  EXPECT_EQ(state["fw"], "1.9.0");
  EXPECT_EQ(state["fs_version"], "2.1.0");

  ASSERT_EQ(
      cli.Post("/api/device/reboot", {{"X-Admin-Token", "1234"}}, "{}", "application/json")->status,
      200);
  EXPECT_TRUE(waitFor([&] { return fw() == "2.1.0"; }, std::chrono::seconds(5)));
}

struct BadUpload {
  const char* what;
  std::function<std::string()> body;
  const char* token;
  int status;
  const char* error;
};

void PrintTo(const BadUpload& c, std::ostream* os) {
  *os << c.what;
}

class BadUploads : public Upload, public testing::WithParamInterface<BadUpload> {};

TEST_P(BadUploads, AreRefusedAndChangeNothing) {
  const auto& c = GetParam();
  auto r = upload(c.body(), c.token);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, c.status);
  EXPECT_NE(r->body.find(c.error), std::string::npos) << r->body;
  EXPECT_EQ(fw(), "1.9.0");
  const json line = sim.waitForRecord([](const json& l) { return l["path"] == "/api/ota/upload"; });
  EXPECT_EQ(line["status"], c.status);
  if (line.contains("upload")) {
    EXPECT_EQ(line["upload"]["accepted"], false);
  }
}

const std::string kImg = image(1000);

INSTANTIATE_TEST_SUITE_P(
    Cases, BadUploads,
    testing::Values(
        BadUpload{"wrong_code",
                  [] {
                    return formBody(
                        {{"target", "app", ""}, {"reboot", "1", ""}, {"firmware", kImg, "a.bin"}});
                  },
                  "0000", 403, "unauthorized"},
        BadUpload{"no_code",
                  [] {
                    return formBody(
                        {{"target", "app", ""}, {"reboot", "1", ""}, {"firmware", kImg, "a.bin"}});
                  },
                  "", 401, "unauthorized"},
        BadUpload{"no_closing_boundary",
                  [] {
                    return formBody(
                        {{"target", "app", ""}, {"reboot", "1", ""}, {"firmware", kImg, "a.bin"}},
                        "\r\n");
                  },
                  "1234", 400, "closing boundary missing"},
        BadUpload{"bad_target",
                  [] {
                    return formBody(
                        {{"target", "APP ", ""}, {"reboot", "1", ""}, {"firmware", kImg, "a.bin"}});
                  },
                  "1234", 400, "target must be app or fs"},
        BadUpload{
            "no_file_part",
            [] {
              return formBody({{"target", "app", ""}, {"reboot", "1", ""}, {"firmware", kImg, ""}});
            },
            "1234", 400, "firmware file part missing"},
        BadUpload{"empty_image",
                  [] {
                    return formBody(
                        {{"target", "app", ""}, {"reboot", "1", ""}, {"firmware", "", "a.bin"}});
                  },
                  "1234", 400, "firmware file is empty"},
        BadUpload{"manifest_not_json",
                  [] {
                    return formBody({{"target", "app", ""},
                                     {"reboot", "1", ""},
                                     {"manifest", "{version: 2}", ""},
                                     {"firmware", kImg, "a.bin"}});
                  },
                  "1234", 400, "manifest is not a JSON object"},
        BadUpload{"checksum_mismatch",
                  [] {
                    return formBody({{"target", "app", ""},
                                     {"reboot", "1", ""},
                                     {"manifest", manifestFor("other", "2.1.0", "app"), ""},
                                     {"firmware", kImg, "a.bin"}});
                  },
                  "1234", 400, "sha256 mismatch"},
        BadUpload{"image_type_mismatch",
                  [] {
                    return formBody({{"target", "fs", ""},
                                     {"reboot", "0", ""},
                                     {"manifest", manifestFor(kImg, "2.1.0", "app"), ""},
                                     {"firmware", kImg, "a.bin"}});
                  },
                  "1234", 400, "does not fit target fs"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace halvo::test
