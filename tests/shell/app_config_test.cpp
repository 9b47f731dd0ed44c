#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/app_config.h"
#include "testkit/editor_files.h"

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
  EXPECT_EQ(cloudManifestURL(loadAppConfig()), builtInCloudManifestURL());
  EXPECT_EQ(builtInCloudManifestURL().rfind("https://", 0), 0u);
  EXPECT_NE(builtInCloudManifestURL().find("/propcontroller/firmware/zvk-backend/public/api/"
                                           "manifest.php"),
            std::string::npos);
}

AppConfig::KeptMember kept(const std::string& name, const std::string& raw) {
  return {name, "\"" + name + "\"", raw};
}

AppConfig settings(std::string root, std::string url = "", std::vector<std::string> extra = {},
                   std::vector<AppConfig::KeptMember> others = {}) {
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
       settings("  /b  ", "", {}, {kept("other", "[1,2]")})},
      {R"({"extra_addresses":["10.9.0.7"," 10.9.1.0/24 "]})",
       settings("", "", {"10.9.0.7", " 10.9.1.0/24 "})},
      {R"({"extra_addresses":null})", {}},
      // No list of texts: kept as it was, never a reason to drop the other settings.
      {R"({"backup_root":"/b","extra_addresses":"10.9.0.7"})",
       settings("/b", "", {}, {kept("extra_addresses", R"("10.9.0.7")")})},
      {R"({"extra_addresses":["10.9.0.7",5]})",
       settings("", "", {}, {kept("extra_addresses", R"(["10.9.0.7",5])")})},
      {R"({"extra_addresses":5,"EXTRA_ADDRESSES":["10.9.0.7"]})", settings("", "", {"10.9.0.7"})},
      {R"({"extra_addresses":["10.9.0.7"],"EXTRA_ADDRESSES":5})",
       settings("", "", {}, {kept("EXTRA_ADDRESSES", "5")})},
      {R"({"backup_root":null,"cloud_manifest_url":"u"})", settings("", "u")},
      {R"({"backup_root":"a","BACKUP_ROOT":"b"})", settings("b")},
      // A key of the wrong type is left out on its own; it stays in the file as it was.
      {R"({"backup_root":5,"cloud_manifest_url":"u"})",
       settings("", "u", {}, {kept("backup_root", "5")})},
      {R"({"backup_root":5,"Backup_Root":"/b"})", settings("/b")},
      {R"({"cloud_manifest_url":true})",
       settings("", "", {}, {kept("cloud_manifest_url", "true")})},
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
  ASSERT_TRUE(writeAppConfig({}).ok());
  EXPECT_EQ(read(), "{}");
  EXPECT_EQ(mode(file()), 0600u);

  ASSERT_TRUE(writeAppConfig(settings("/Volumes/Backup")).ok());
  EXPECT_EQ(read(), "{\n  \"backup_root\": \"/Volumes/Backup\"\n}");

  ASSERT_TRUE(writeAppConfig(settings("/a<b>&c", "https://m.example/x")).ok());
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
  ASSERT_TRUE(writeAppConfig(stored).ok());
  EXPECT_EQ(read(),
            "{\n  \"backup_root\": \"/new\",\n  \"extra_addresses\": [\n    \"10.9.0.7\"\n  ],\n"
            "  \"future\": {\"x\":[1,\"y\"]}\n}");
  EXPECT_EQ(loadAppConfig(), stored);
}

TEST_F(SettingsFile, EachKeyIsReadOnItsOwnAndALeftOutOneIsNoted) {
  const std::string home = std::getenv("HOME");
  const std::string relative =
      " is a relative path, which would depend on the folder the program was started in; left out";
  struct Case {
    const char* file;
    std::string root, url;
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {R"({"backup_root": 5, "cloud_manifest_url": "https://m.example/x"})",
       "",
       "https://m.example/x",
       {"settings: backup_root: a number, not a text; left out"}},
      {R"({"backup_root": "/srv/b", "cloud_manifest_url": 7})",
       "/srv/b",
       "",
       {"settings: cloud_manifest_url: a number, not a text; left out"}},
      {R"({"Backup_Root": ["/a"], "extra_addresses": "10.9.0.7", "future": 5})",
       "",
       "",
       {"settings: Backup_Root: a list, not a text; left out",
        "settings: extra_addresses: a text, not a list of texts; left out"}},
      {R"({"extra_addresses": ["10.9.0.7", null]})",
       "",
       "",
       {"settings: extra_addresses: a list with null in it, not a list of texts; left out"}},
      {R"({"backup_root": "~/halvo-backups"})", home + "/halvo-backups", "", {}},
      {R"({"backup_root": " ~ "})", home, "", {}},
      {R"({"backup_root": "halvo-backups"})",
       "",
       "",
       {"settings: backup_root: \"halvo-backups\"" + relative}},
      {R"({"backup_root": "./b", "BACKUP_ROOT": "~user/b"})",
       "",
       "",
       {"settings: backup_root: \"~user/b\"" + relative}},
      {R"({"backup_root": null, "cloud_manifest_url": null})", "", "", {}},
  };
  for (const auto& c : cases) {
    write(c.file);
    const auto loaded = loadSettings();
    EXPECT_EQ(loaded.backupRoot, c.root) << c.file;
    EXPECT_EQ(loaded.config.cloudManifestURL, c.url) << c.file;
    EXPECT_EQ(loaded.notes, c.notes) << c.file;
  }
}

// As editors save them: Notepad's "Unicode", a comment, a trailing comma, CRLF line ends.
TEST_F(SettingsFile, AFileThatCannotBeReadSaysWhyAndIsLeftAsItIs) {
  const std::string good = "{\n  \"backup_root\": \"/srv/b\",\n  \"future\": 1\n}\n";
  struct Case {
    std::string text, encoding, newline, reason;
  };
  const Case cases[] = {
      {good, "utf-16", "\\r\\n", "the file is UTF-16; save it as UTF-8"},
      {good, "utf-16-le", "\\n", "the file is UTF-16; save it as UTF-8"},
      {"{\n  \"backup_root\": \"/srv/b\",\n  \"future\": 1,\n}\n", "utf-8", "\\r\\n",
       "a trailing comma at line 4, column 1"},
      {"// where the backups go\n" + good, "utf-8", "\\n",
       "a comment at line 1, column 1; JSON has no comments"},
      {"{\n  \"backup_root\": \"/srv/b\" /* moved */\n}\n", "utf-8", "\\n",
       "a comment at line 2, column 27; JSON has no comments"},
      {"{\n  \"backup_root\": \"/srv/Sauvegardes d\u2019\u00e9t\u00e9\"\n}", "cp1252", "\\r\\n",
       "a byte that is not UTF-8 at line 2, column 37; save it as UTF-8"},
      // Columns count characters, after a UTF-8 byte-order mark.
      {"{\"backup_root\": \"/srv/\u00e9t\u00e9\" // moved\n}", "utf-8-sig", "\\n",
       "a comment at line 1, column 28; JSON has no comments"},
      {"[\"/srv/b\"]", "utf-8", "\\n", "it holds a list, not one JSON object"},
      {"{\"backup_root\": \"/srv/b\"", "utf-8", "\\n", "not JSON: it ends too early"},
  };
  for (const auto& c : cases) {
    fs::create_directories(folder());
    ASSERT_TRUE(test::writeAsPythonDoes(file().string(), c.text, c.encoding, c.newline));
    const std::string before = read();
    const auto loaded = loadSettings();
    EXPECT_EQ(loaded.config, AppConfig{}) << c.reason;
    EXPECT_EQ(loaded.notes,
              std::vector<std::string>{"settings: " + file().string() + " cannot be read (" +
                                       c.reason + "); its settings are not used"});
    const auto saved = saveBackupRoot("/srv/new");
    EXPECT_EQ(saved.error(), file().string() + " cannot be read (" + c.reason + "); left as it is");
    EXPECT_EQ(read(), before) << c.reason;
  }

  // A UTF-8 byte-order mark and CRLF line ends are read.
  ASSERT_TRUE(test::writeAsPythonDoes(file().string(), good, "utf-8-sig", "\\r\\n"));
  EXPECT_EQ(loadSettings().backupRoot, "/srv/b");
  EXPECT_TRUE(loadSettings().notes.empty());

  fs::remove(file());
  fs::create_directory(file());
  EXPECT_EQ(loadSettings().notes,
            std::vector<std::string>{"settings: " + file().string() +
                                     " is a folder, not a file; its settings are not used"});
  EXPECT_EQ(saveBackupRoot("/srv/new").error(),
            file().string() + " is a folder, not a file; left as it is");
  EXPECT_TRUE(fs::is_empty(file()));
  fs::remove(file());

  // Settings are a few lines; what is far more, or no file at all, is not read.
  std::string big = "{\"backup_root\": \"/srv/b\", \"future\": \"\"}";
  big.insert(big.size() - 2, 1'500'000 - big.size(), 'x');
  write(big);
  EXPECT_EQ(loadSettings().notes,
            std::vector<std::string>{"settings: " + file().string() +
                                     " cannot be read (the file is 1.5 MB; settings can be at "
                                     "most 1 MiB); its settings are not used"});
  EXPECT_FALSE(saveBackupRoot("/srv/new").ok());
  EXPECT_TRUE(read() == big);
  fs::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(loadSettings().notes,
            std::vector<std::string>{"settings: " + file().string() +
                                     " is not a regular file; its settings are not used"});
  EXPECT_EQ(saveBackupRoot("/srv/new").error(),
            file().string() + " is not a regular file; left as it is");
  fs::remove(file());
  fs::create_symlink("/dev/zero", file());
  EXPECT_EQ(loadSettings().notes,
            std::vector<std::string>{"settings: " + file().string() +
                                     " is not a regular file; its settings are not used"});
}

TEST_F(SettingsFile, ASaveKeepsTheBytesOfKeysThisProgramDoesNotOwn) {
  write(
      "{\r\n  \"serial\": 12345678901234567890123,\r\n  \"ratio\": 1.10,\r\n"
      "  \"Backup_Root\": \"/old\",\r\n  \"nested\": { \"a\" : [1E3, \"\\u00e9\\/\"],\r\n"
      "    \"b\": -0.0 },\r\n  \"cloud_manifest_url\": 7\r\n}\r\n");
  const auto notes = saveBackupRoot(" /new ");
  ASSERT_TRUE(notes.ok()) << notes.error();
  EXPECT_EQ(*notes, std::vector<std::string>{
                        "settings: cloud_manifest_url: a number, not a text; left out"});
  const std::string expected =
      "{\n  \"backup_root\": \"/new\",\n  \"serial\": 12345678901234567890123,\n"
      "  \"ratio\": 1.10,\n  \"nested\": { \"a\" : [1E3, \"\\u00e9\\/\"],\r\n    \"b\": -0.0 },\n"
      "  \"cloud_manifest_url\": 7\n}";
  EXPECT_EQ(read(), expected);
  EXPECT_TRUE(json::accept(read()));
  // Saved again, nothing moves.
  ASSERT_TRUE(saveBackupRoot("/new").ok());
  EXPECT_EQ(read(), expected);
}

TEST_F(SettingsFile, TheBackupScheduleIsAWholeNumberOfHoursInItsRange) {
  struct Case {
    const char* file;
    int hours, keep;
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {R"({"backup_every_hours": 6, "backup_keep": 10})", 6, 10, {}},
      {R"({"backup_every_hours": 168, "BACKUP_KEEP": 1})", 168, 1, {}},
      {R"({"backup_every_hours": 0, "backup_keep": null})", 0, kDefaultBackupKeep, {}},
      {R"({"backup_every_hours": 169})",
       0,
       kDefaultBackupKeep,
       {"settings: backup_every_hours: 169, not a whole number from 0 to 168; left out"}},
      {R"({"backup_every_hours": -1, "backup_keep": 0})",
       0,
       kDefaultBackupKeep,
       {"settings: backup_every_hours: -1, not a whole number from 0 to 168; left out",
        "settings: backup_keep: 0, not a whole number from 1 to 100000; left out"}},
      {R"({"backup_every_hours": 1.5, "backup_keep": "20"})",
       0,
       kDefaultBackupKeep,
       {"settings: backup_every_hours: 1.5, not a whole number from 0 to 168; left out",
        "settings: backup_keep: a text, not a whole number from 1 to 100000; left out"}},
  };
  for (const auto& c : cases) {
    write(c.file);
    const auto loaded = loadSettings();
    EXPECT_EQ(loaded.config.backupEveryHours, c.hours) << c.file;
    EXPECT_EQ(loaded.config.backupKeep, c.keep) << c.file;
    EXPECT_EQ(loaded.notes, c.notes) << c.file;
  }

  // Saved through the read for change: the other settings and a value left out stay as they were.
  write(R"({"backup_root": "/b", "backup_keep": "20", "future": 1})");
  ASSERT_TRUE(saveBackupSchedule(12).ok());
  EXPECT_EQ(read(),
            "{\n  \"backup_root\": \"/b\",\n  \"backup_every_hours\": 12,\n"
            "  \"backup_keep\": \"20\",\n  \"future\": 1\n}");
  EXPECT_EQ(loadAppConfig().backupEveryHours, 12);
  ASSERT_TRUE(saveBackupSchedule(0).ok());
  EXPECT_EQ(read(),
            "{\n  \"backup_root\": \"/b\",\n  \"backup_keep\": \"20\",\n  \"future\": 1\n}");
  write("{\"backup_every_hours\": 3,}");
  EXPECT_FALSE(saveBackupSchedule(5).ok());
  EXPECT_EQ(read(), "{\"backup_every_hours\": 3,}");
}

TEST_F(SettingsFile, ManifestURLComesFromEnvironmentThenFileThenBuiltIn) {
  write(R"({"cloud_manifest_url":"  https://file.example/m  "})");
  EXPECT_EQ(cloudManifestURL(loadAppConfig()), "https://file.example/m");
  ::setenv("HALVO_CLOUD_MANIFEST_URL", " \t\n", 1);
  EXPECT_EQ(cloudManifestURL(loadAppConfig()), "https://file.example/m");
  ::setenv("HALVO_CLOUD_MANIFEST_URL", " https://env.example/m ", 1);
  EXPECT_EQ(cloudManifestURL(loadAppConfig()), "https://env.example/m");
  ::unsetenv("HALVO_CLOUD_MANIFEST_URL");
  // A wrong type beside it leaves the stored address in use.
  write(R"({"backup_root":5,"cloud_manifest_url":"https://file.example/m"})");
  EXPECT_EQ(cloudManifestURL(loadAppConfig()), "https://file.example/m");
  write(R"({"backup_root":"/b","cloud_manifest_url":7})");
  EXPECT_EQ(cloudManifestURL(loadAppConfig()), builtInCloudManifestURL());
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
  EXPECT_FALSE(writeAppConfig(settings("/new")).ok());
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

TEST_F(SettingsFile, TheBackupRootIsTheChosenOneThenTheStoredOneThenTheDefault) {
  const std::string fallback = (home / "HalvoControllerManagerBackups").string();
  const struct {
    std::string chosen, stored, expected;
  } cases[] = {
      {" /chosen ", "/stored", "/chosen"},
      {"", " /stored\t", "/stored"},
      {" \t", "/stored", "/stored"},
      {"", " ", fallback},
      {"", "", fallback},
  };
  for (const auto& c : cases)
    EXPECT_EQ(effectiveBackupRoot(c.chosen, c.stored), c.expected) << c.chosen << "|" << c.stored;
}

}  // namespace
}  // namespace halvo
