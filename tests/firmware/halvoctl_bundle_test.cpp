// `halvoctl install` of bundles as operators make them (zip, Python's zipfile, a Mac's
// metadata), against a simulated controller that records every uploaded byte.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "common/digest.h"
#include "common/json.h"
#include "sim/sim_process.h"
#include "testkit/editor_files.h"
#include "testkit/halvoctl_runner.h"
#include "testkit/netns.h"
#include "testkit/test_files.h"
#include "testkit/tool_zip.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

// Builds bundles with zip and with Python, installs each on one simulated controller and compares
// exit code, output line, uploads and safety backups with a table. The whole table, archives
// included, is built before the first install runs. All cases share one controller, one request
// record and one backup folder, so the loop notes the counts before each run and judges only what
// that run added.
constexpr const char* kController = "10.9.129.11";

// Gives exactly size repeatable bytes: the seed and the length so far, over and over, then cut.
// With seed "app" and size 10 the text grows to "app0app4app8" and is cut to "app0app4ap". The
// rising numbers make the blocks differ, so a lost or swapped piece changes the checksum.
std::string image(const std::string& seed, size_t size) {
  std::string out;
  while (out.size() < size) out += seed + std::to_string(out.size());
  out.resize(size);
  return out;
}

class HalvoctlBundle : public testing::Test {
 protected:
  void SetUp() override {
    HALVO_REQUIRE_VETH(pair_);
    ASSERT_TRUE(pair_.addHostAddress("10.9.129.1/24"));
    ASSERT_TRUE(pair_.addPeerAddress(std::string(kController) + "/24"));
    const json fleet = {
        {"controllers", json::array({test::controllerAt(kController, {{"name", "Vault Door"},
                                                                      {"fw", "2.0.3"},
                                                                      {"admin_code", "1234"},
                                                                      {"reboot_ms", 300}})})}};
    ASSERT_TRUE(sim_.start(fleet, pair_.peerNamespace())) << sim_.stderrText();
    // The cases name the controller "Vault Door" instead of giving its address, so it has to be
    // discoverable before the first install.
    ASSERT_TRUE(test::waitUntilDiscovered(dir(), {kController}));
  }

  std::string dir() const { return sim_.dir(); }

  // "target file_name sha256" of each upload the controller took, in order.
  std::vector<std::string> uploads() const {
    std::vector<std::string> out;
    for (const auto& line : sim_.record()) {
      // This test comes before the lookup below, because reading a key from a const json requires
      // that the key exists.
      if (line.value("path", "") != "/api/ota/upload") continue;
      const json& u = line["upload"];
      out.push_back(u.value("target", "") + " " + u.value("file_name", "") + " " +
                    u.value("firmware_sha256", ""));
    }
    return out;
  }

  // Counts the backups of all runs so far; callers compare two readings.
  size_t backups() const {
    return test::backupFolders(dir() + "/home/HalvoControllerManagerBackups").size();
  }

  // Outlives sim_, which is declared later and therefore destroyed first.
  test::VethPair pair_{"hvzb0", "hvzb1", test::PeerEnd::OwnNamespace};
  test::SimProcess sim_;
};

TEST_F(HalvoctlBundle, InstallsTheRightImagesOrNothing) {
  // Seed and size both differ, so images sent to the wrong target show up in the checksums.
  const std::string app = image("app", 40'000), littlefs = image("lfs", 20'000);
  // Shared by zipped and py, so no two bundles get the same path. With a reused folder, zip would
  // add to the bundle.zip already there instead of starting a new one.
  int made = 0;
  // The args carry zip's options and the entry names, and so decide which files of the tree go in
  // and in what order.
  auto zipped = [&](const std::vector<std::pair<std::string, std::string>>& files,
                    const std::string& args) {
    const std::string folder = dir() + "/tree" + std::to_string(++made);
    test::writeTree(folder, files);
    EXPECT_EQ(test::runZip(folder, "bundle.zip " + args), 0);
    return folder + "/bundle.zip";
  };
  // Writes entries from memory without a file tree, which allows what a folder cannot hold, such
  // as two entries of the same name, and a compression method per entry.
  auto py = [&](const std::vector<test::ToolZipEntry>& entries) {
    const std::string path = dir() + "/py" + std::to_string(++made) + ".zip";
    EXPECT_TRUE(test::pythonZip(path, entries));
    return path;
  };
  // Works on its own copy of the list. The manifest's place in the archive comes from the zip
  // arguments, not from its place here.
  auto withManifest = [](std::vector<std::pair<std::string, std::string>> files,
                         const std::string& manifest) {
    files.emplace_back("manifest.json", manifest);
    return files;
  };
  // Two other .bin files come before firmware.bin, so taking the first one found would pick the
  // wrong image. The refusal in the first case lists the three in this order.
  const std::string pioOrder =
      "bootloader.bin partitions.bin firmware.bin littlefs.bin firmware.elf";
  // In upload order, filesystem before app.
  const std::vector<std::string> right = {"fs littlefs.bin " + sha256Hex(littlefs),
                                          "app firmware.bin " + sha256Hex(app)};
  // Well-formed checksums that match neither image. They show that a manifest was read: had it
  // been overlooked, the bundle would install as one without a manifest does.
  const std::string zeroSums = json{
      {"version", "2.1.7"},
      {"app_file", "firmware.bin"},
      {"fs_file", "littlefs.bin"},
      {"app_sha256", std::string(64, '0')},
      {"fs_sha256",
       std::string(64, '0')}}.dump();
  // Saved as Notepad does ("Unicode", or the Windows code page), by Python's codecs.
  const auto saved = [&](const std::string& text, const std::string& encoding) {
    // The same encoding used twice overwrites this file, which is harmless because its bytes are
    // read back at once.
    const std::string path = dir() + "/manifest-" + encoding + ".json";
    EXPECT_TRUE(test::writeAsPythonDoes(path, text, encoding, "\\r\\n"));
    return test::readAll(path);
  };
  const std::string fifo = dir() + "/pipe.zip", zero = dir() + "/zero.zip",
                    folder = dir() + "/folder.zip";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The link's own name ends in .zip, so only a check that follows it finds the device. The
  // message still names the link.
  fs::create_symlink("/dev/zero", zero);
  fs::create_directory(folder);
  // An empty uploads list marks a refusal: the loop then also expects exit code 1 and no new
  // backup. With uploads listed it expects 0 and exactly one backup.
  struct Case {
    const char* name;
    std::string bundle;
    std::string line;  // stdout
    std::vector<std::string> uploads;
  };
  // Where no manifest gives a version, the success line says local-upload. Positions in the
  // messages count differently: byte offsets start at 0, so the é after {"version": "2.1.7 Caf is
  // at 22, while columns start at 1, so the comma after "firmware.bin" is at 48. The manifest of
  // 79 << 20 brackets is 82,837,504 bytes.
  const Case cases[] = {
      {"a PlatformIO build folder zipped as it is",
       zipped(test::platformioBuild(app, littlefs), "-r " + pioOrder),
       "failed Vault Door: firmware bundle holds several application images (bootloader.bin, "
       "partitions.bin, firmware.bin); add a manifest.json that names app_file",
       {}},
      {"the same with a manifest that names app_file",
       zipped(withManifest(test::platformioBuild(app, littlefs),
                           R"({"version": "2.1.7", "app_file": "firmware.bin"})"),
              "-r " + pioOrder + " manifest.json"),
       "installed Vault Door 2.1.7", right},
      {"a manifest that names an image the bundle lacks",
       zipped(withManifest(test::platformioBuild(app, littlefs),
                           R"({"version": "2.1.7", "app_file": "halvo-app.bin"})"),
              "-r manifest.json " + pioOrder),
       "failed Vault Door: firmware bundle has no entry halvo-app.bin named by manifest.json",
       {}},
      {"Finder's __MACOSX/ entries",
       py({{"Halvo-2.1.7/", ""},
           {"Halvo-2.1.7/filesystem.bin", littlefs},
           {"__MACOSX/Halvo-2.1.7/._filesystem.bin", test::appleDouble()},
           {"Halvo-2.1.7/firmware.bin", app},
           {"__MACOSX/Halvo-2.1.7/._firmware.bin", test::appleDouble()}}),
       "installed Vault Door local-upload",
       {"fs filesystem.bin " + sha256Hex(littlefs), "app firmware.bin " + sha256Hex(app)}},
      {"a FAT stick's ._ files beside the images",
       zipped({{"._firmware.bin", test::appleDouble()},
               {"._littlefs.bin", test::appleDouble()},
               {"firmware.bin", app},
               {"littlefs.bin", littlefs}},
              "-r ._firmware.bin ._littlefs.bin firmware.bin littlefs.bin"),
       "installed Vault Door local-upload", right},
      {"checksums behind a byte-order mark",
       py({{"manifest.json", "\xEF\xBB\xBF" + zeroSums},
           {"firmware.bin", app},
           {"littlefs.bin", littlefs}}),
       "failed Vault Door: firmware bundle app sha256 mismatch",
       {}},
      {"a manifest as Notepad saves it, in UTF-16",
       py({{"manifest.json", saved(zeroSums, "utf-16")},
           {"firmware.bin", app},
           {"littlefs.bin", littlefs}}),
       "failed Vault Door: firmware bundle manifest.json: the file is UTF-16; save it as UTF-8",
       {}},
      {"a manifest as Notepad saves it in Windows-1252",
       py({{"manifest.json",
            saved(R"({"version": "2.1.7 Café", "app_file": "firmware.bin"})", "cp1252")},
           {"firmware.bin", app},
           {"littlefs.bin", littlefs}}),
       "failed Vault Door: firmware bundle manifest.json: the file is not valid UTF-8 at offset "
       "22 (byte 0xE9); save it as UTF-8",
       {}},
      {"a manifest with a trailing comma",
       py({{"manifest.json", R"({"version": "2.1.7", "app_file": "firmware.bin",})"},
           {"firmware.bin", app},
           {"littlefs.bin", littlefs}}),
       "failed Vault Door: firmware bundle manifest.json: a trailing comma at line 1, column 48",
       {}},
      {"checksums in a folder named with backslashes, as .NET writes it",
       py({{"Halvo-2.1.7\\manifest.json", zeroSums},
           {"Halvo-2.1.7\\firmware.bin", app},
           {"Halvo-2.1.7\\littlefs.bin", littlefs}}),
       "failed Vault Door: firmware bundle app sha256 mismatch",
       {}},
      {"images in a folder named with backslashes, no manifest",
       py({{"out\\bin\\firmware.bin", app}, {"out\\bin\\littlefs.bin", littlefs}}),
       "installed Vault Door local-upload", right},
      {"two entries named firmware.bin",
       py({{"firmware.bin", app}, {"littlefs.bin", littlefs}, {"firmware.bin", "other"}}),
       "failed Vault Door: firmware bundle holds two entries named firmware.bin",
       {}},
      {"an fs.bin beside app.bin",
       py({{"app.bin", app}, {"fs.bin", littlefs}}),
       "installed Vault Door local-upload",
       {"fs fs.bin " + sha256Hex(littlefs), "app app.bin " + sha256Hex(app)}},
      {"a manifest of 79 MiB of [",
       py({{"manifest.json", std::string(79 << 20, '[')},
           {"firmware.bin", app},
           {"littlefs.bin", littlefs}}),
       "failed Vault Door: firmware bundle manifest.json: the file is 82837504 bytes; a manifest "
       "can be at most 64 KiB",
       {}},
      {"LZMA, as 7-Zip can write it",
       py({{"firmware.bin", app, "lzma"}, {"littlefs.bin", littlefs, "lzma"}}),
       "failed Vault Door: firmware bundle entry firmware.bin uses LZMA compression, which this "
       "program cannot read; zip it again with Deflate",
       {}},
      {"zip -P",
       zipped({{"firmware.bin", app}, {"littlefs.bin", littlefs}},
              "-P secret firmware.bin littlefs.bin"),
       "failed Vault Door: firmware bundle entry firmware.bin is encrypted, and this program takes "
       "no password; zip it again without one",
       {}},
      // What only looks like a bundle: libzip's own answer to these names no cause.
      {"a FIFO named .zip",
       fifo,
       "failed Vault Door: firmware bundle " + fifo + " is not a regular file",
       {}},
      {"/dev/zero behind a .zip name",
       zero,
       "failed Vault Door: firmware bundle " + zero + " is not a regular file",
       {}},
      {"a folder named .zip",
       folder,
       "failed Vault Door: firmware bundle " + folder + " is not a regular file",
       {}},
  };
  // The checks are EXPECTs, so one failing case doesn't hide the rest, and fresh counts on each
  // pass keep its effects out of the next.
  for (const auto& c : cases) {
    // Within the loop, saved is this number and hides the lambda of that name.
    const size_t sent = uploads().size(), saved = backups();
    // The bundle path is not quoted, unlike the controller's name, so it must not contain spaces.
    const auto r = test::runHalvoctl(dir(), "install 'Vault Door' " + c.bundle + " --seconds 1",
                                     "HALVO_ADMIN_CODE=1234");
    EXPECT_EQ(r.exitCode, c.uploads.empty() ? 1 : 0) << c.name << "\n" << r.err;
    // Compares the whole output, so an extra line fails the case as well.
    EXPECT_EQ(r.lines, std::vector<std::string>{c.line}) << c.name << "\n" << r.err;
    const auto all = uploads();
    // Skips the uploads of earlier cases. After the first successful install sent is 2, and a
    // refusal that follows leaves an empty tail. Both iterators must come from one vector, hence
    // the single call kept in all.
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(sent), all.end()), c.uploads)
        << c.name;
    // A refused bundle does not even take the safety backup.
    EXPECT_EQ(backups(), saved + (c.uploads.empty() ? 0 : 1)) << c.name;
  }
}

}  // namespace
}  // namespace halvo
