#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/app_config.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

// Each test gets its own configuration directory under the temporary HOME.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::path(std::getenv("HOME"));
    config = home / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::unsetenv("HALVO_CLOUD_MANIFEST_URL");
  }
  fs::path folder() const { return config / "HalvoControllerManager"; }
  fs::path file() const { return folder() / "settings.json"; }
  void write(const std::string& text) {
    fs::create_directories(folder());
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }

  fs::path home, config;
};

TEST_F(SettingsFile, NoFileGivesEmptySettingsAndCreatesOnlyThePrivateFolder) {
  EXPECT_EQ(loadAppConfig(), AppConfig{});
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_EQ(mode(folder()), 0700u);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(cloudManifestURL(), builtInCloudManifestURL());
  EXPECT_EQ(builtInCloudManifestURL().rfind("https://", 0), 0u);
  EXPECT_NE(builtInCloudManifestURL().find("/propcontroller/firmware/zvk-backend/public/api/"
                                           "manifest.php"),
            std::string::npos);
}

AppConfig settings(std::string root, std::string url = "", std::vector<std::string> extra = {},
                   json others = json::object()) {
  AppConfig config;
  config.backupRoot = std::move(root);
  config.cloudManifestURL = std::move(url);
  config.extraAddresses = std::move(extra);
  config.others = std::move(others);
  return config;
}

TEST_F(SettingsFile, DecodesForgivingly) {
  struct Case {
    const char* file;
    AppConfig expected;
  };
  const Case cases[] = {
      {R"({"backup_root":"/b","cloud_manifest_url":"https://m/x"})", settings("/b", "https://m/x")},
      {R"({"Backup_Root":"/b","CLOUD_MANIFEST_URL":"u"})", settings("/b", "u")},
      {R"({"backup_root":"  /b  ","other":[1,2]})",
       settings("  /b  ", "", {}, json{{"other", {1, 2}}})},
      {R"({"extra_addresses":["10.9.0.7"," 10.9.1.0/24 "]})",
       settings("", "", {"10.9.0.7", " 10.9.1.0/24 "})},
      {R"({"extra_addresses":null})", {}},
      // No list of texts: kept as it was, never a reason to drop the other settings.
      {R"({"backup_root":"/b","extra_addresses":"10.9.0.7"})",
       settings("/b", "", {}, json{{"extra_addresses", "10.9.0.7"}})},
      {R"({"extra_addresses":["10.9.0.7",5]})",
       settings("", "", {}, json{{"extra_addresses", {"10.9.0.7", 5}}})},
      {R"({"extra_addresses":5,"EXTRA_ADDRESSES":["10.9.0.7"]})", settings("", "", {"10.9.0.7"})},
      {R"({"extra_addresses":["10.9.0.7"],"EXTRA_ADDRESSES":5})",
       settings("", "", {}, json{{"EXTRA_ADDRESSES", 5}})},
      {R"({"backup_root":null,"cloud_manifest_url":"u"})", settings("", "u")},
      {R"({"backup_root":"a","BACKUP_ROOT":"b"})", settings("b")},
      {R"({"backup_root":5,"cloud_manifest_url":"u"})", {}},
      {R"({"cloud_manifest_url":true})", {}},
      {R"(["backup_root"])", {}},
      {"null", {}},
      {"", {}},
      {"{", {}},
      {R"({"backup_root":"a"} trailing)", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeAppConfig(c.file), c.expected) << c.file;
  }
  const std::string withNul("{\"backup_root\":\"a\"}\0garbage", 27);
  EXPECT_EQ(decodeAppConfig(withNul), AppConfig{});
}

TEST_F(SettingsFile, WritesTheExactFormWithPrivateModes) {
  saveAppConfig({});
  EXPECT_EQ(read(), "{}");
  EXPECT_EQ(mode(file()), 0600u);

  saveAppConfig(settings("/Volumes/Backup"));
  EXPECT_EQ(read(), "{\n  \"backup_root\": \"/Volumes/Backup\"\n}");

  saveAppConfig(settings("/a<b>&c", "https://m.example/x"));
  EXPECT_EQ(read(),
            "{\n  \"backup_root\": \"/a\\u003cb\\u003e\\u0026c\",\n"
            "  \"cloud_manifest_url\": \"https://m.example/x\"\n}");
  EXPECT_EQ(loadAppConfig(), settings("/a<b>&c", "https://m.example/x"));
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

TEST_F(SettingsFile, ASaveKeepsWhatThisVersionDoesNotReadAndTheAddedAddresses) {
  write(R"({"backup_root":"/old","extra_addresses":["10.9.0.7"],"future":{"x":[1,"y"]}})");
  auto stored = loadAppConfig();
  EXPECT_EQ(stored.extraAddresses, std::vector<std::string>{"10.9.0.7"});
  stored.backupRoot = "/new";
  saveAppConfig(stored);
  EXPECT_EQ(read(),
            "{\n  \"backup_root\": \"/new\",\n  \"extra_addresses\": [\n    \"10.9.0.7\"\n  ],\n"
            "  \"future\": {\n    \"x\": [\n      1,\n      \"y\"\n    ]\n  }\n}");
  EXPECT_EQ(loadAppConfig(), stored);
}

TEST_F(SettingsFile, ManifestURLComesFromEnvironmentThenFileThenBuiltIn) {
  write(R"({"cloud_manifest_url":"  https://file.example/m  "})");
  EXPECT_EQ(cloudManifestURL(), "https://file.example/m");
  ::setenv("HALVO_CLOUD_MANIFEST_URL", " \t\n", 1);
  EXPECT_EQ(cloudManifestURL(), "https://file.example/m");
  ::setenv("HALVO_CLOUD_MANIFEST_URL", " https://env.example/m ", 1);
  EXPECT_EQ(cloudManifestURL(), "https://env.example/m");
  ::unsetenv("HALVO_CLOUD_MANIFEST_URL");
  // A wrong type anywhere voids the whole file, the stored address included.
  write(R"({"backup_root":5,"cloud_manifest_url":"https://file.example/m"})");
  EXPECT_EQ(cloudManifestURL(), builtInCloudManifestURL());
}

TEST_F(SettingsFile, UnusableConfigurationDirectoryMeansEmptySettingsAndNoWrite) {
  write(R"({"backup_root":"/kept"})");
  fs::permissions(folder(), fs::perms::owner_all);
  // A plain file where the settings folder should be.
  const auto blocked = config / "blocked";
  std::ofstream(blocked) << "x";
  ::setenv("XDG_CONFIG_HOME", blocked.c_str(), 1);
  EXPECT_FALSE(appConfigPath().ok());
  EXPECT_EQ(loadAppConfig(), AppConfig{});
  saveAppConfig(settings("/new"));
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  EXPECT_EQ(loadAppConfig().backupRoot, "/kept");
}

TEST_F(SettingsFile, ConfigurationAndBackupFoldersFollowTheUsersDirectories) {
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);  // ignored: XDG values must be absolute
  EXPECT_EQ(*appConfigPath(), (home / ".config/HalvoControllerManager/settings.json").string());
  EXPECT_EQ(defaultBackupRoot(), (home / "HalvoControllerManagerBackups").string());

  const std::string savedHome = home.string();
  ::setenv("HOME", "  ", 1);
  EXPECT_EQ(defaultBackupRoot(), "HalvoControllerManagerBackups");
  ::unsetenv("HOME");
  EXPECT_EQ(defaultBackupRoot(), "HalvoControllerManagerBackups");
  EXPECT_FALSE(appConfigPath().ok());
  ::setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
}  // namespace halvo
