// What the packages are made of, checked on the build: the programs' --version and --help,
// the manual pages and the bash completion against what halvoctl accepts, the icons, the
// macOS Info.plist and .icns, the AppStream metadata, and the installed tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness/child.h"
#include "testkit/temp_dir.h"
#include "testkit/test_files.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using test::readAll;
using test::runChild;
using testing::HasSubstr;
using testing::IsSupersetOf;
using testing::Not;
using testing::StartsWith;

const std::string kVersion = HALVO_VERSION;
const std::string kAppId = "com.halvo.controllermanager";
const fs::path kPackaging = HALVO_PACKAGING_DIR;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The programs' --help, run with no display so that a window could not open.
test::ChildRun help(const std::vector<std::string>& argv) {
  return runChild(argv, {{"DISPLAY", std::nullopt},
                         {"WAYLAND_DISPLAY", std::nullopt},
                         {"QT_QPA_PLATFORM", std::nullopt}});
}

// The commands "halvoctl --help" lists ("  halvoctl NAME ...").
std::vector<std::string> halvoctlCommands() {
  const auto run = help({HALVOCTL_PATH, "--help"});
  std::vector<std::string> out;
  static const std::regex usage(R"(^  halvoctl ([a-z][a-z0-9-]*)\b.*)");
  for (const auto& l : lines(run.output)) {
    std::smatch m;
    if (std::regex_match(l, m, usage)) out.push_back(m[1]);
  }
  return out;
}

// Every "--word" in a text.
std::set<std::string> longOptions(const std::string& text) {
  std::set<std::string> out;
  static const std::regex option(R"((^|[\s\[(|])(--[a-z][a-z0-9-]*))");
  for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it)
    out.insert((*it)[2]);
  return out;
}

struct Program {
  std::string name, path;
};

std::vector<Program> programs() {
  std::vector<Program> out = {{"halvoctl", HALVOCTL_PATH}};
#ifdef HALVO_MANAGER_PATH
  out.push_back({"halvo-manager", HALVO_MANAGER_PATH});
#endif
#ifdef HALVO_SIM_PATH
  out.push_back({"halvo-sim", HALVO_SIM_PATH});
#endif
  return out;
}

TEST(ProgramsTest, AnswerVersionAndHelpWithoutStartingAnything) {
  for (const auto& p : programs()) {
    SCOPED_TRACE(p.name);
    const auto version = help({p.path, "--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.output, p.name + " " + kVersion + "\n");
    const auto usage = help({p.path, "--help"});
    EXPECT_EQ(usage.exitCode, 0) << usage.output;
    EXPECT_THAT(usage.output, StartsWith("Usage:"));
    EXPECT_THAT(usage.output, HasSubstr("--version"));
  }
#ifdef HALVO_MANAGER_PATH
  // The window takes nothing else: a stray argument is refused before any window or discovery.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--bogus"}, {"--version", "extra"}, {"file.json"}}) {
    std::vector<std::string> argv = {HALVO_MANAGER_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto run = help(argv);
    EXPECT_EQ(run.exitCode, 2) << args[0];
    EXPECT_THAT(run.output, HasSubstr("halvo-manager: unknown argument")) << run.output;
  }
#endif
}

#ifdef HALVO_MANPAGES
// A manual page's text with troff's minus signs read as hyphens.
std::string manualPage(const std::string& name) {
  return std::regex_replace(readAll(kPackaging / "man" / (name + ".1")), std::regex(R"(\\-)"), "-");
}

// Whether the page lists the option as a term of an options list (bold).
bool listsOption(const std::string& page, const std::string& option) {
  return page.find(".TP\n\\fB" + option + "\\fR") != std::string::npos ||
         page.find(", \\fB" + option + "\\fR") != std::string::npos;
}

TEST(ManualPagesTest, HoldEveryCommandAndOptionTheProgramsAccept) {
  const auto commands = halvoctlCommands();
  ASSERT_THAT(commands, IsSupersetOf({"discover", "backup", "update", "install", "push", "reset",
                                      "standard", "support"}));
  const auto page = manualPage("halvoctl");
  ASSERT_FALSE(page.empty());
  EXPECT_NE(page.find(".TH HALVOCTL 1 \"\" \"halvoctl " + kVersion + "\""), std::string::npos);
  for (const auto& c : commands) {
    SCOPED_TRACE(c);
    EXPECT_NE(page.find(".SS \"halvoctl " + c + "\""), std::string::npos);
    for (const auto& option : longOptions(help({HALVOCTL_PATH, c, "--help"}).output))
      EXPECT_TRUE(listsOption(page, option)) << option;
  }
  for (const auto& p : programs()) {
    SCOPED_TRACE(p.name);
    const auto text = manualPage(p.name);
    EXPECT_NE(text.find(".SH NAME\n" + p.name + " - "), std::string::npos);
    for (const auto& option : longOptions(help({p.path, "--help"}).output))
      EXPECT_TRUE(listsOption(text, option)) << option;
    // The .gz beside it is what gets installed.
    EXPECT_TRUE(fs::exists(kPackaging / "man" / (p.name + ".1.gz")));
  }
}

// As man shows them on a terminal 80 columns wide: no warning at all, no line past the edge,
// and no word hyphenated at a line's end, which would break a name or a CSV header.
TEST(ManualPagesTest, FormatWithoutWarningsWithin80Columns) {
  ASSERT_TRUE(fs::exists("/usr/bin/groff")) << "groff is missing: scripts/install-deps installs it";
  for (const auto& p : programs()) {
    SCOPED_TRACE(p.name);
    const std::string source = (kPackaging / "man" / (p.name + ".1")).string();
    const auto warned =
        runChild({"/usr/bin/groff", "-man", "-Tutf8", "-ww", "-z", "-rLL=78n", source},
                 {{"LC_ALL", "C.UTF-8"}});
    EXPECT_EQ(warned.exitCode, 0);
    EXPECT_EQ(warned.output, "");
    const auto shown = runChild({"/usr/bin/groff", "-man", "-Tutf8", "-P-cbou", "-rLL=78n", source},
                                {{"LC_ALL", "C.UTF-8"}});
    ASSERT_EQ(shown.exitCode, 0);
    const std::string hyphen = "\u2010";
    for (const auto& l : lines(shown.output)) {
      const auto columns = std::count_if(l.begin(), l.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      });
      EXPECT_LE(columns, 80) << l;
      EXPECT_FALSE(l.ends_with(hyphen)) << l;
    }
  }
}
#endif

// The bash completion, run as bash runs it: COMP_WORDS and COMP_CWORD set, _halvoctl called.
class CompletionTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    std::ofstream(dir_ / "fleet.zip") << "x";
    std::ofstream(dir_ / "config.json") << "{}";
    fs::create_directory(dir_ / "backups");
  }

  // What completing the last of these words offers (the first is the program).
  std::set<std::string> complete(std::vector<std::string> words) {
    words.insert(words.begin(), HALVOCTL_PATH);
    std::string array;
    for (const auto& w : words) array += " '" + w + "'";
    const std::string script = "cd '" + dir_.string() +
                               "' && source '" HALVO_COMPLETION_PATH "' && COMP_WORDS=(" + array +
                               ") && COMP_CWORD=" + std::to_string(words.size() - 1) +
                               " && _halvoctl 2>/dev/null && printf '%s\\n' \"${COMPREPLY[@]}\"";
    const auto run = runChild({"/bin/bash", "--norc", "-c", script}, {});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::set<std::string> out;
    for (const auto& l : lines(run.output))
      if (!l.empty()) out.insert(l);
    return out;
  }

  test::TempDir temp_{"halvo-completion"};
  fs::path dir_ = temp_.path();
};

TEST_F(CompletionTest, OffersTheCommandsAndOptionsHalvoctlAccepts) {
  const auto commands = halvoctlCommands();
  ASSERT_FALSE(commands.empty());
  std::set<std::string> expected(commands.begin(), commands.end());
  expected.insert({"--help", "--version"});
  EXPECT_EQ(complete({""}), expected);
  EXPECT_EQ(complete({"ba"}), (std::set<std::string>{"backup"}));
  for (const auto& c : commands) {
    SCOPED_TRACE(c);
    const auto options = complete({c, "--"});
    EXPECT_THAT(options, IsSupersetOf(longOptions(help({HALVOCTL_PATH, c, "--help"}).output)));
    EXPECT_EQ(options.count("--help"), 1u);
  }
}

TEST_F(CompletionTest, OffersFilesWhereACommandTakesOne) {
  const std::set<std::string> all = {"fleet.zip", "config.json", "backups"};
  const std::set<std::string> none;
  struct Case {
    std::vector<std::string> words;
    std::set<std::string> offered;
  } cases[] = {
      {{"push", "10.0.0.5", ""}, all},                // FILE.json
      {{"install", "10.0.0.5", "f"}, {"fleet.zip"}},  // FILE.zip or APP.bin
      {{"install", "10.0.0.5", "app.bin", ""}, all},  // FS.bin
      {{"backup", "--root", ""}, {"backups"}},        // DIR
      {{"backup", "--all", "--report", "c"}, {"config.json"}},
      {{"backup", "--report", "=", "c"}, {"config.json"}},  // "--report=c", as bash splits it
      {{"backup", "--root", "="}, {"backups"}},
      {{"backup", "--root=b"}, {"--root=backups"}},  // when "=" breaks no words
      {{"push", "--root", "=", "backups", "10.0.0.5", ""}, all},
      {{"support", "--message-file", ""}, all},
      {{"restore", "10.0.0.5", "b"}, {"backups"}},  // BACKUP: a folder or its config.json
      {{"restore", "10.0.0.5", "backups", ""}, none},
      {{"push", ""}, none},  // a TARGET: controllers are not looked for
      {{"push", "--root", "backups", ""}, none},
      {{"discover", "--seconds", ""}, none},
      {{"push", "10.0.0.5", "config.json", ""}, none},
      {{"nosuchcommand", ""}, none},
  };
  for (const auto& c : cases) {
    std::string words;
    for (const auto& w : c.words) words += w + " ";
    EXPECT_EQ(complete(c.words), c.offered) << words;
  }
}

// Width and height from a PNG's IHDR chunk; {0, 0} when the bytes are no PNG.
std::pair<uint32_t, uint32_t> pngSize(const std::string& bytes, size_t at = 0) {
  auto u32 = [&](size_t i) {
    return (uint32_t(uint8_t(bytes[i])) << 24) | (uint32_t(uint8_t(bytes[i + 1])) << 16) |
           (uint32_t(uint8_t(bytes[i + 2])) << 8) | uint32_t(uint8_t(bytes[i + 3]));
  };
  if (bytes.size() < at + 24 || bytes.compare(at, 8, "\x89PNG\r\n\x1a\n") != 0 ||
      bytes.compare(at + 12, 4, "IHDR") != 0)
    return {0, 0};
  return {u32(at + 16), u32(at + 20)};
}

uint32_t bigEndian(const std::string& b, size_t i) {
  return (uint32_t(uint8_t(b[i])) << 24) | (uint32_t(uint8_t(b[i + 1])) << 16) |
         (uint32_t(uint8_t(b[i + 2])) << 8) | uint32_t(uint8_t(b[i + 3]));
}

// Python's own parsers, for the XML and property-list files.
test::ChildRun python(const std::string& code, const std::string& file) {
  return runChild({"/usr/bin/env", "python3", "-c", code, file}, {});
}

TEST(IconsTest, ThemeSizesSvgAndIcnsAreTheDrawing) {
  for (int size : {16, 32, 48, 64, 128, 256, 512}) {
    const auto s = std::to_string(size);
    const auto png =
        readAll(kPackaging / "icons/hicolor" / (s + "x" + s) / "apps" / (kAppId + ".png"));
    EXPECT_EQ(pngSize(png), std::make_pair(uint32_t(size), uint32_t(size))) << size;
  }
  const auto svg = kPackaging / "icons/hicolor/scalable/apps" / (kAppId + ".svg");
  const auto parsed = python(
      "import sys, xml.etree.ElementTree as E; r = E.parse(sys.argv[1]).getroot(); "
      "print(r.tag, r.get('viewBox'), len(list(r.iter('{http://www.w3.org/2000/svg}path'))))",
      svg.string());
  EXPECT_EQ(parsed.output, "{http://www.w3.org/2000/svg}svg 0 0 64 64 3\n");

  // 'icns', the whole length, then chunks of type, length (with its 8 header bytes) and PNG.
  const auto icns = readAll(kPackaging / "icons" / (kAppId + ".icns"));
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(icns.substr(0, 4), "icns");
  EXPECT_EQ(bigEndian(icns, 4), icns.size());
  const std::map<std::string, uint32_t> sizes = {
      {"icp4", 16},   {"icp5", 32}, {"icp6", 64}, {"ic07", 128}, {"ic08", 256}, {"ic09", 512},
      {"ic10", 1024}, {"ic11", 32}, {"ic12", 64}, {"ic13", 256}, {"ic14", 512}};
  std::set<std::string> seen;
  size_t at = 8;
  while (at + 8 <= icns.size()) {
    const auto type = icns.substr(at, 4);
    const auto length = bigEndian(icns, at + 4);
    ASSERT_GE(length, 8u) << type;
    ASSERT_LE(at + length, icns.size()) << type;
    ASSERT_EQ(sizes.count(type), 1u) << type;
    EXPECT_EQ(pngSize(icns, at + 8), std::make_pair(sizes.at(type), sizes.at(type))) << type;
    seen.insert(type);
    at += length;
  }
  EXPECT_EQ(at, icns.size());
  EXPECT_EQ(seen.size(), sizes.size());
}

TEST(BundleTest, InfoPlistNamesTheBundleVersionIconAndLocalNetworkUse) {
  const auto run = python(
      "import plistlib, sys\n"
      "p = plistlib.load(open(sys.argv[1], 'rb'))\n"
      "for k in sorted(p): print(k, '=', p[k])",
      (kPackaging / "Info.plist").string());
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::map<std::string, std::string> keys;
  for (const auto& l : lines(run.output)) {
    const auto eq = l.find(" = ");
    if (eq != std::string::npos) keys[l.substr(0, eq)] = l.substr(eq + 3);
  }
  EXPECT_EQ(keys["CFBundleIdentifier"], kAppId);
  EXPECT_EQ(keys["CFBundleName"], "Halvo Controller Manager");
  EXPECT_EQ(keys["CFBundleExecutable"], "Halvo Controller Manager");
  EXPECT_EQ(keys["CFBundlePackageType"], "APPL");
  EXPECT_EQ(keys["CFBundleShortVersionString"], kVersion);
  EXPECT_EQ(keys["CFBundleVersion"], kVersion);
  EXPECT_EQ(keys["CFBundleIconFile"], kAppId + ".icns");
  EXPECT_TRUE(fs::exists(kPackaging / "icons" / keys["CFBundleIconFile"]));
  EXPECT_THAT(keys["LSMinimumSystemVersion"], testing::MatchesRegex("[0-9]+\\.[0-9]+"));
  EXPECT_THAT(keys["NSLocalNetworkUsageDescription"], HasSubstr("local network"));
  EXPECT_THAT(keys["NSLocalNetworkUsageDescription"], HasSubstr("prop controllers"));
}

TEST(DesktopTest, EntryAndMetadataNameTheProgramIconReleaseAndPictures) {
  const auto desktop = readAll(fs::path(HALVO_SOURCE_DIR) / "packaging" / (kAppId + ".desktop"));
  EXPECT_THAT(desktop, HasSubstr("\nExec=halvo-manager\n"));
  EXPECT_THAT(desktop, HasSubstr("\nIcon=" + kAppId + "\n"));
  const auto run = python(
      "import sys, xml.etree.ElementTree as E\n"
      "r = E.parse(sys.argv[1]).getroot()\n"
      "print('id', r.findtext('id'))\n"
      "print('launchable', r.findtext('launchable'))\n"
      "for e in r.iter('release'): print('release', e.get('version'))\n"
      "for e in r.iter('image'): print('image', e.text.rsplit('/', 1)[-1])",
      (kPackaging / (kAppId + ".metainfo.xml")).string());
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const auto found = lines(run.output);
  EXPECT_THAT(found, IsSupersetOf({"id " + kAppId, "launchable " + kAppId + ".desktop",
                                   "release " + kVersion}));
  // The screenshots are the README's pictures.
  int images = 0;
  for (const auto& l : found) {
    if (l.rfind("image ", 0) != 0) continue;
    ++images;
    EXPECT_TRUE(fs::exists(fs::path(HALVO_SOURCE_DIR) / "docs" / l.substr(6))) << l;
  }
  EXPECT_GE(images, 1);
}

// The simulator's README sends the manager only where it can reach a fleet: not to loopback,
// which is refused with the manager's own words, but to the namespace demo that scripts/run makes.
TEST(ReadmeTest, SimulatorReadmeGivesAWayTheManagerCanReach) {
  const std::string sim =
      test::readAll(std::string(HALVO_SOURCE_DIR) + "/tools/halvo-sim/README.md");
  const std::string run = test::readAll(std::string(HALVO_SOURCE_DIR) + "/scripts/run");
  EXPECT_EQ(sim.find("to let it reach a loopback fleet"), std::string::npos);
  EXPECT_NE(sim.find("`halvoctl probe 127.0.0.11`"), std::string::npos);
  EXPECT_NE(sim.find("127.0.0.11: not a private IPv4"), std::string::npos);
  EXPECT_NE(sim.find("sudo scripts/run"), std::string::npos);
  EXPECT_NE(sim.find("ip netns exec halvo-mgr"), std::string::npos);
  EXPECT_NE(run.find("ip netns exec \"$ns_mgr\""), std::string::npos);
}

// A newcomer reads what the program is, sees it, and finds how to get and run it, before any
// section on packaging or a platform; every picture the README shows is in the checkout.
TEST(ReadmeTest, StartsWithAPictureAndTheTwoCommands) {
  const std::string readme = test::readAll(std::string(HALVO_SOURCE_DIR) + "/README.md");
  const auto firstSection = readme.find("\n## ");
  ASSERT_NE(firstSection, std::string::npos);
  EXPECT_NE(readme.substr(0, firstSection).find("![", 0), std::string::npos);
  const auto next = readme.find("\n## ", firstSection + 1);
  const std::string first = readme.substr(firstSection + 1, next - firstSection - 1);
  EXPECT_TRUE(first.starts_with("## Two commands\n")) << first.substr(0, 40);
  for (const char* step : {"git clone", "scripts/run", "scripts/test", "root", "Debian 12"})
    EXPECT_NE(first.find(step), std::string::npos) << step;
  const std::regex picture(R"re(!\[[^\]]*\]\(([^)]+)\))re");
  for (auto it = std::sregex_iterator(readme.begin(), readme.end(), picture);
       it != std::sregex_iterator(); ++it)
    EXPECT_TRUE(fs::exists(fs::path(HALVO_SOURCE_DIR) / (*it)[1].str())) << (*it)[1].str();
}

// The completion file is loaded by bash-completion, so the package recommends it. CPack reads
// its package's fields from this file of the build.
TEST(DebianPackageTest, RecommendsBashCompletion) {
  const std::string config = test::readAll(std::string(HALVO_BUILD_DIR) + "/CPackConfig.cmake");
  const std::regex recommends(R"re(set\(CPACK_DEBIAN_PACKAGE_RECOMMENDS "([^"]*)"\))re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(config, m, recommends)) << "the package recommends nothing";
  EXPECT_THAT(m[1].str(), HasSubstr("bash-completion"));
}

#ifdef HALVO_INSTALL_CHECK
// The backup units as the user's systemd manager loads them from the installed tree: they must
// parse, and the service must start the halvoctl installed beside them.
void expectBackupUnitsLoad(const fs::path& prefix, const fs::path& home) {
  ASSERT_TRUE(fs::exists("/usr/bin/systemd-analyze"))
      << "systemd-analyze is missing: scripts/install-deps installs systemd";
  const fs::path units = prefix / "lib/systemd/user";
  const auto service = readAll(units / "halvo-backup.service");
  EXPECT_THAT(service, HasSubstr("\nExecStart=" + (prefix / "bin/halvoctl").string() +
                                 " backup --all --report "));
  EXPECT_THAT(service,
              HasSubstr("\nEnvironmentFile=-%E/HalvoControllerManager/halvo-backup.env\n"));
  EXPECT_THAT(service, Not(HasSubstr("[Install]")));
  EXPECT_THAT(readAll(units / "halvo-backup.timer"), HasSubstr("\nWantedBy=timers.target\n"));

  const fs::path runtime = home / "runtime";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const auto verify =
      runChild({"/usr/bin/systemd-analyze", "verify", "--user", "--man=no",
                (units / "halvo-backup.service").string(), (units / "halvo-backup.timer").string()},
               {{"XDG_RUNTIME_DIR", runtime.string()},
                {"HOME", home.string()},
                {"XDG_CONFIG_HOME", std::nullopt}});
  EXPECT_EQ(verify.exitCode, 0) << verify.output;
  EXPECT_EQ(verify.output, "");
}

TEST(InstallTest, InstallsTheProgramsAndWhatTheDesktopNeeds) {
  const test::TempDir temp("halvo-install");
  ASSERT_FALSE(temp.path().empty());
  const fs::path prefix = temp.path();
  const auto run = runChild(
      {CMAKE_COMMAND_PATH, "--install", HALVO_BUILD_DIR, "--prefix", prefix.string()}, {}, 120);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  std::vector<std::string> expected = {
      "bin/halvoctl",
      "share/bash-completion/completions/halvoctl",
      "share/doc/halvo-controller-manager/copyright",
      "share/doc/halvo-controller-manager/changelog.gz",
      // Only the units: no link in a target's wants, so the timer is off until enabled.
      "lib/systemd/user/halvo-backup.service",
      "lib/systemd/user/halvo-backup.timer",
  };
  for (const auto& p : programs()) {
    expected.push_back("bin/" + p.name);
#ifdef HALVO_MANPAGES
    expected.push_back("share/man/man1/" + p.name + ".1.gz");
#endif
  }
#ifdef HALVO_MANAGER_PATH
  expected.push_back("share/applications/" + kAppId + ".desktop");
  expected.push_back("share/metainfo/" + kAppId + ".metainfo.xml");
  expected.push_back("share/icons/hicolor/scalable/apps/" + kAppId + ".svg");
  for (const char* size : {"16x16", "32x32", "48x48", "64x64", "128x128", "256x256", "512x512"})
    expected.push_back(std::string("share/icons/hicolor/") + size + "/apps/" + kAppId + ".png");
#endif
  std::set<std::string> installed;
  for (const auto& e : fs::recursive_directory_iterator(prefix))
    if (e.is_regular_file()) installed.insert(fs::relative(e.path(), prefix).string());
  EXPECT_EQ(installed, std::set<std::string>(expected.begin(), expected.end()));
  // A program in bin/ runs from there.
  const auto version = help({(prefix / "bin/halvoctl").string(), "--version"});
  EXPECT_EQ(version.output, "halvoctl " + kVersion + "\n");
  const test::TempDir home("halvo-units");
  expectBackupUnitsLoad(prefix, home.path());
}

#endif

}  // namespace
}  // namespace halvo
