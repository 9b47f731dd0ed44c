// Firmware bundles written with libzip in the test, read back as an install would.
#include "firmware/bundle.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <utility>
#include <vector>

#include "common/digest.h"
#include "common/text.h"
#include "firmware/local_install.h"
#include "testkit/temp_dir.h"
#include "testkit/tool_zip.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

// Builds zip archives in a temporary folder and checks what loadFirmwareBundleZip makes of them:
// which entry becomes the application, which the filesystem image, which version is read, or the
// exact refusal text. Ordinary archives come from zipOf, odd ones from the zip tool and Python,
// and false header sizes from claimSize, which patches a finished archive. Limits on memory are
// checked by reading in a forked child under a lowered address space limit. The in-memory loader
// is compared with the file loader, and the last test follows a bundle into the manifests that
// prepareLocalInstall writes for upload.
class Bundle : public testing::Test {
 protected:
  // With an empty dir_, a path such as dir_ + "/bundle1.zip" would point into the root of the file
  // system, so the test stops before it builds one.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  // Entries in archive order; a name ending in "/" is a folder. Entries are stored unless
  // deflate is asked for.
  std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries,
                    bool deflate = false) {
    // The counter gives each archive of a test its own name, so a table of cases can build many
    // without one overwriting another.
    const std::string path = dir_ + "/bundle" + std::to_string(++made_) + ".zip";
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    for (const auto& [name, data] : entries) {
      // A folder entry has no data, so the string paired with it is ignored and compression is not
      // set for it.
      if (!name.empty() && name.back() == '/') {
        EXPECT_GE(zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8), 0);
        continue;
      }
      // libzip reads the bytes at zip_close, so they are kept until then.
      kept_.push_back(data);
      // The final 0 tells libzip not to free the buffer: kept_ owns the bytes. Pointing into data
      // instead would tie the source to the caller's vector.
      zip_source_t* source =
          zip_source_buffer(archive, kept_.back().data(), kept_.back().size(), 0);
      // Without ZIP_FL_OVERWRITE libzip rejects a name the archive already holds, so this helper
      // cannot make an archive with duplicate names; those cases go through test::pythonZip.
      const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
      EXPECT_GE(index, 0);
      zip_set_file_compression(archive, index, deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    // Nothing is complete on disk until this call, which also reads the buffers in kept_. Clearing
    // the list any earlier would leave libzip with dangling pointers.
    EXPECT_EQ(zip_close(archive), 0);
    kept_.clear();
    return path;
  }

  // Must stay above dir_: members are initialized in declaration order, and dir_ takes its value
  // from this one.
  test::TempDir temp_{"halvo-bundle"};
  std::string dir_ = temp_.path();
  // Shared by zipOf and the py and zipped helpers, each of which increments it before use.
  int made_ = 0;
  std::list<std::string> kept_;  // stable addresses
};

// Appends the seed and the length so far until size is reached, then cuts to exactly that many
// bytes. image("app") starts app0app4app8app12app17, so different seeds give different contents
// and an image can be recognized by its bytes alone.
std::string image(const std::string& seed, size_t size = 3000) {
  std::string out;
  while (out.size() < size) out += seed + std::to_string(out.size());
  out.resize(size);
  return out;
}

// The outcome of one load in a form that compares and prints whole. On success app and fs read
// "name=which image"; on a refusal app holds the error text and the other two are empty, so one
// EXPECT_EQ covers both outcomes.
struct Picked {
  std::string app, fs, version;
  bool operator==(const Picked&) const = default;
};
// Found by GoogleTest through the argument's namespace; without it a failed comparison would print
// raw bytes of the struct.
void PrintTo(const Picked& p, std::ostream* os) {
  *os << "{app " << p.app << ", fs " << p.fs << ", version " << p.version << "}";
}

// Covers the choice of entries: names given by the manifest, the fallback on file names when it
// gives none, and the refusals when more than one entry fits.
TEST_F(Bundle, ImagesFoundByTheNameRules) {
  const std::string app = image("app"), littlefs = image("lfs"), other = image("other");
  // Which entry each image is, told apart by content.
  auto picked = [&](const std::string& path) -> Picked {
    // The loader returns either a bundle or an error text; the error goes into the first field,
    // where the table expects it.
    auto bundle = loadFirmwareBundleZip(path);
    if (!bundle) return {bundle.error(), "", ""};
    // Compares whole contents, so a right name with the wrong bytes still fails. "?" marks bytes
    // that equal none of the known images.
    auto which = [&](const std::string& bytes) {
      return bytes == app ? "app" : bytes == littlefs ? "lfs" : bytes == other ? "other" : "?";
    };
    return {bundle->appFileName + "=" + which(bundle->app),
            bundle->fsFileName + "=" + which(bundle->fs), bundle->version};
  };

  // The order of entries is the order in the archive, and some cases depend on it: the refusal
  // that lists several filesystem images names them in that order.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    Picked want;
  };
  // The blank app_file must count as absent for firmware_file to be used. The version is expected
  // without its spaces, and DATA.BIN has to match build/data.bin whatever the case while the
  // reported name keeps the manifest's spelling.
  const std::string manifestByFallbackKeys = json{
      {"version", " 3.1.0 "},
      {"firmware_file", "main.bin"},
      {"filesystem_file", "DATA.BIN"},
      {"app_file", " "}}.dump();
  // Decoys carry the "other" image, so a wrong pick shows up as "=other". In the case of the
  // nearest manifest, the nested one does not parse, so reading it would refuse the bundle; the
  // number 4 in the top one must come back as the text "4". Two applications without a filesystem
  // get the "must contain" message, not the one about several application images, which needs a
  // filesystem to be found.
  const Case cases[] = {
      {"no manifest, filesystem first",
       {{"littlefs.bin", littlefs}, {"app.bin", app}},
       {"app.bin=app", "littlefs.bin=lfs", ""}},
      {"no manifest, application first, folders ignored",
       {{"out/", ""},
        {"out/app.bin", app},
        {"out/notes.txt", other},
        {"out/littlefs.bin", littlefs}},
       {"app.bin=app", "littlefs.bin=lfs", ""}},
      {"two filesystem-looking entries are never guessed between",
       {{"littlefs.bin", littlefs}, {"filesystem-old.bin", other}, {"app.bin", app}},
       {"firmware bundle holds several filesystem images (littlefs.bin, filesystem-old.bin); add "
        "a manifest.json that names fs_file",
        "", ""}},
      {"a filesystem named by the manifest leaves one application",
       {{"manifest.json", json{{"fs_file", "littlefs.bin"}}.dump()},
        {"littlefs.bin", littlefs},
        {"filesystem-old.bin", other},
        {"app.bin", app}},
       {"app.bin=app", "littlefs.bin=lfs", ""}},
      {"fs.bin and spiffs.bin are filesystems, a folder's name does not count",
       {{"build-fs/app.bin", app}, {"FS.BIN", littlefs}},
       {"app.bin=app", "FS.BIN=lfs", ""}},
      {"spiffs",
       {{"spiffs.bin", littlefs}, {"app.bin", app}},
       {"app.bin=app", "spiffs.bin=lfs", ""}},
      {"fallback keys, bare names found in a subfolder, manifest's text kept",
       {{"build/", ""},
        {"build/manifest.json", manifestByFallbackKeys},
        {"build/data.bin", littlefs},
        {"build/main.bin", app},
        {"main.bin.old", other}},
       {"main.bin=app", "DATA.BIN=lfs", "3.1.0"}},
      {"an exact name wins over a subfolder match",
       {{"manifest.json", json{{"app_file", "a.bin"}, {"fs_file", "f.bin"}}.dump()},
        {"old/a.bin", other},
        {"a.bin", app},
        {"sub/f.bin", littlefs}},
       {"a.bin=app", "f.bin=lfs", ""}},
      {"the manifest nearest the top is the one read",
       {{"Sub/MANIFEST.JSON", "{version: 1"},
        {"manifest.json", json{{"version", 4}, {"app_file", "x.img"}}.dump()},
        {"x.img", app},
        {"spiffs-fs.bin", littlefs}},
       {"x.img=app", "spiffs-fs.bin=lfs", "4"}},
      {"a manifest that does not parse refuses the bundle",
       {{"manifest.json", "{version: 1"}, {"FW.BIN", app}, {"image-FS.bin", littlefs}},
       {"firmware bundle manifest.json: not valid JSON at line 1, column 2", "", ""}},
      {"two manifests as near the top",
       {{"a/manifest.json", "{}"}, {"b/manifest.json", "{}"}, {"app.bin", app}},
       {"firmware bundle holds several manifests (a/manifest.json, b/manifest.json)", "", ""}},
      {"a name the manifest gives that is not there",
       {{"manifest.json", json{{"fs_file", "data.bin"}}.dump()},
        {"app.bin", app},
        {"littlefs.bin", littlefs}},
       {"firmware bundle has no entry data.bin named by manifest.json", "", ""}},
      {"a bare name that two folders hold",
       {{"manifest.json", json{{"app_file", "app.bin"}}.dump()},
        {"old/app.bin", other},
        {"new/app.bin", app},
        {"littlefs.bin", littlefs}},
       {"firmware bundle holds several entries named app.bin (old/app.bin, new/app.bin)", "", ""}},
      {"the entry named as filesystem is never the application too",
       {{"manifest.json", json{{"fs_file", "fs.bin"}}.dump()},
        {"fs.bin", littlefs},
        {"app.bin", app}},
       {"app.bin=app", "fs.bin=lfs", ""}},
      {"a manifest may name one entry for both",
       {{"manifest.json", json{{"app_file", "both.bin"}, {"fs_file", "both.bin"}}.dump()},
        {"both.bin", app}},
       {"both.bin=app", "both.bin=app", ""}},
      {"one .bin is not enough",
       {{"manifest.json", json{{"fs_file", "fs.bin"}}.dump()}, {"fs.bin", littlefs}},
       {"firmware bundle must contain app and filesystem .bin files", "", ""}},
      {"two applications, no filesystem",
       {{"app.bin", app}, {"app2.bin", other}},
       {"firmware bundle must contain app and filesystem .bin files", "", ""}},
      {"an empty application image",
       {{"app.bin", ""}, {"littlefs.bin", littlefs}},
       {"firmware bundle app image is empty", "", ""}},
      {"an empty filesystem image named by the manifest",
       {{"manifest.json", json{{"fs_file", "fs.bin"}}.dump()}, {"fs.bin", ""}, {"app.bin", app}},
       {"firmware bundle filesystem image is empty", "", ""}},
  };
  // Each case gets its own archive, and EXPECT lets the remaining cases run after a failure;
  // c.name tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(picked(zipOf(c.entries)), c.want) << c.name;
  // Deflated entries read the same.
  EXPECT_EQ(picked(zipOf({{"app.bin", app}, {"littlefs.bin", littlefs}}, /*deflate=*/true)),
            (Picked{"app.bin=app", "littlefs.bin=lfs", ""}));
}

// What Notepad writes as "Unicode": UTF-16LE with its byte-order mark.
std::string utf16(const std::string& ascii) {
  // The two bytes of the mark in little-endian order. "{" therefore becomes FF FE 7B 00.
  std::string out = "\xFF\xFE";
  // The braces matter: they make a string of the two characters, while parentheses would ask for c
  // copies of a zero byte. Adding a zero high byte is correct only for ASCII input.
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

// Bundles as operators make them, written by zip and Python's zipfile.
TEST_F(Bundle, AsTheOperatorsToolsMakeThem) {
  // Only these two contents are recognized below. The bootloader, the partition table, AppleDouble
  // files and the older image all show as "?" if one of them is picked.
  const std::string app = image("app"), littlefs = image("lfs");
  auto picked = [&](const std::string& path) -> Picked {
    auto bundle = loadFirmwareBundleZip(path);
    if (!bundle) return {bundle.error(), "", ""};
    auto which = [&](const std::string& bytes) {
      return bytes == app ? "app" : bytes == littlefs ? "lfs" : "?";
    };
    return {bundle->appFileName + "=" + which(bundle->app),
            bundle->fsFileName + "=" + which(bundle->fs), bundle->version};
  };
  // Takes entries that zipOf cannot make: repeated names and a compression method chosen for each
  // entry. Names are passed as they are, backslashes included.
  auto py = [&](std::vector<test::ToolZipEntry> entries) {
    const std::string path = dir_ + "/py" + std::to_string(++made_) + ".zip";
    EXPECT_TRUE(test::pythonZip(path, entries));
    return path;
  };
  // zip run in a folder holding these files, with these arguments after the archive's name.
  auto zipped = [&](const std::vector<std::pair<std::string, std::string>>& files,
                    const std::string& args) {
    // A fresh folder for each archive keeps files of one case out of the next and lets every
    // archive be called bundle.zip. Arguments that list the files one by one also fix their order
    // in the archive, which the expected error texts rely on.
    const std::string folder = dir_ + "/tree" + std::to_string(++made_);
    test::writeTree(folder, files);
    EXPECT_EQ(test::runZip(folder, "bundle.zip " + args), 0);
    return folder + "/bundle.zip";
  };
  // Writes a manifest that names both images and gives a checksum for each, so the same text can
  // serve matching and mismatching bundles.
  auto sums = [&](const std::string& appSha, const std::string& fsSha) {
    return json{{"version", "2.1.7"},
                {"app_file", "firmware.bin"},
                {"fs_file", "littlefs.bin"},
                {"app_sha256", appSha},
                {"fs_sha256", fsSha}}
        .dump();
  };
  // The true digests: a bundle with this manifest loads only if both images are read intact.
  const std::string goodSums = sums(sha256Hex(app), sha256Hex(littlefs));
  // Well-formed digests that match neither image. A bundle that loads in spite of them shows that
  // its manifest was ignored, which is how several cases below prove that the manifest was found
  // and parsed. Both are wrong, and the application's mismatch is the one reported.
  const std::string zeroSums = sums(std::string(64, '0'), std::string(64, '0'));
  // The version is empty because these bundles have no manifest, or one that gives no version.
  const Picked installs{"firmware.bin=app", "littlefs.bin=lfs", ""};
  const Picked installs217{"firmware.bin=app", "littlefs.bin=lfs", "2.1.7"};
  // Puts the error where picked puts it, so a refusal compares like a success.
  auto refused = [](const std::string& error) { return Picked{error, "", ""}; };
  // The three bytes of the UTF-8 byte-order mark.
  const std::string bom = "\xEF\xBB\xBF";

  // Holds a finished archive's path rather than its entries, so all archives are written while the
  // table is initialized, before the first one is loaded.
  struct Case {
    const char* name;
    std::string path;
    Picked want;
  };
  const Case cases[] = {
      {"a PlatformIO build folder without a manifest",
       zipped(test::platformioBuild(app, littlefs),
              "-r bootloader.bin partitions.bin firmware.bin littlefs.bin firmware.elf"),
       refused("firmware bundle holds several application images (bootloader.bin, "
               "partitions.bin, firmware.bin); add a manifest.json that names app_file")},
      {"the same folder with a manifest that names app_file",
       py({{"esp32dev/", ""},
           {"esp32dev/bootloader.bin", image("boot", 1000)},
           {"esp32dev/partitions.bin", image("part", 300)},
           {"esp32dev/firmware.bin", app},
           {"esp32dev/littlefs.bin", littlefs},
           {"esp32dev/firmware.elf", image("elf", 5000)},
           {"esp32dev/manifest.json", R"({"app_file": "firmware.bin"})"}}),
       installs},
      {"Finder: __MACOSX/ after each file",
       py({{"Halvo-2.1.7/", ""},
           {"Halvo-2.1.7/filesystem.bin", littlefs},
           {"__MACOSX/Halvo-2.1.7/._filesystem.bin", test::appleDouble()},
           {"Halvo-2.1.7/firmware.bin", app},
           {"__MACOSX/Halvo-2.1.7/._firmware.bin", test::appleDouble()},
           {"__MACOSX/._Halvo-2.1.7", test::appleDouble()}}),
       {"firmware.bin=app", "filesystem.bin=lfs", ""}},
      {"a FAT stick: ._name beside each file",
       zipped({{"._firmware.bin", test::appleDouble()},
               {"._littlefs.bin", test::appleDouble()},
               {"firmware.bin", app},
               {"littlefs.bin", littlefs}},
              "-r ._firmware.bin ._littlefs.bin firmware.bin littlefs.bin"),
       installs},
      {"a manifest that names an entry the bundle lacks",
       py({{"manifest.json",
            R"({"version": "2.1.7", "app_file": "halvo-app.bin", "fs_file": "littlefs.bin"})"},
           {"bootloader.bin", image("boot", 1000)},
           {"firmware.bin", app},
           {"littlefs.bin", littlefs}}),
       refused("firmware bundle has no entry halvo-app.bin named by manifest.json")},
      {"a byte-order mark before the manifest",
       py({{"manifest.json", bom + goodSums}, {"firmware.bin", app}, {"littlefs.bin", littlefs}}),
       installs217},
      {"a byte-order mark does not hide the checksums",
       py({{"manifest.json", bom + zeroSums}, {"firmware.bin", app}, {"littlefs.bin", littlefs}}),
       refused("firmware bundle app sha256 mismatch")},
      {"a UTF-16 manifest",
       py({{"manifest.json", utf16(zeroSums)}, {"firmware.bin", app}, {"littlefs.bin", littlefs}}),
       refused("firmware bundle manifest.json: the file is UTF-16; save it as UTF-8")},
      {"a comment",
       py({{"manifest.json", "{\n  // release\n  \"version\": \"2.1.7\"\n}"},
           {"firmware.bin", app},
           {"littlefs.bin", littlefs}}),
       refused("firmware bundle manifest.json: a comment at line 2, column 3")},
      {"a trailing comma",
       py({{"manifest.json", "{\"version\": \"2.1.7\",\n}"},
           {"firmware.bin", app},
           {"littlefs.bin", littlefs}}),
       refused("firmware bundle manifest.json: a trailing comma at line 1, column 20")},
      {"an array",
       py({{"manifest.json", "[" + goodSums + "]"},
           {"firmware.bin", app},
           {"littlefs.bin", littlefs}}),
       refused("firmware bundle manifest.json: a JSON array, not an object")},
      {"backslashes as .NET writes them, checksums read",
       py({{"Halvo-2.1.7\\manifest.json", zeroSums},
           {"Halvo-2.1.7\\firmware.bin", app},
           {"Halvo-2.1.7\\littlefs.bin", littlefs}}),
       refused("firmware bundle app sha256 mismatch")},
      {"backslashes, good checksums",
       py({{"Halvo-2.1.7\\manifest.json", goodSums},
           {"Halvo-2.1.7\\firmware.bin", app},
           {"Halvo-2.1.7\\littlefs.bin", littlefs}}),
       installs217},
      {"backslashes without a manifest",
       py({{"out\\bin\\firmware.bin", app}, {"out\\bin\\littlefs.bin", littlefs}}), installs},
      {"two entries named firmware.bin",
       py({{"firmware.bin", image("old")}, {"littlefs.bin", littlefs}, {"firmware.bin", app}}),
       refused("firmware bundle holds two entries named firmware.bin")},
      {"two manifests",
       py({{"manifest.json", zeroSums},
           {"firmware.bin", app},
           {"littlefs.bin", littlefs},
           {"manifest.json", goodSums}}),
       refused("firmware bundle holds two entries named manifest.json")},
      {"fs.bin",
       zipped({{"app.bin", app}, {"fs.bin", littlefs}}, "app.bin fs.bin"),
       {"app.bin=app", "fs.bin=lfs", ""}},
      {"spiffs.bin",
       zipped({{"spiffs.bin", littlefs}, {"app.bin", app}}, "spiffs.bin app.bin"),
       {"app.bin=app", "spiffs.bin=lfs", ""}},
      {"a manifest nested deeper than a manifest is",
       py({{"manifest.json", std::string(2000, '[') + std::string(2000, ']')},
           {"firmware.bin", app},
           {"littlefs.bin", littlefs}}),
       refused("firmware bundle manifest.json: nested deeper than 16 levels")},
      {"7-Zip's LZMA", py({{"firmware.bin", app, "lzma"}, {"littlefs.bin", littlefs}}),
       refused("firmware bundle entry firmware.bin uses LZMA compression, which this program "
               "cannot read; zip it again with Deflate")},
      {"LZMA for the filesystem, named",
       py({{"littlefs.bin", littlefs, "lzma"}, {"firmware.bin", app}}),
       refused("firmware bundle entry littlefs.bin uses LZMA compression, which this program "
               "cannot read; zip it again with Deflate")},
      {"BZip2 and Store read",
       py({{"firmware.bin", app, "bzip2"}, {"littlefs.bin", littlefs, "store"}}), installs},
      {"zip -P",
       zipped({{"firmware.bin", app}, {"littlefs.bin", littlefs}},
              "-P secret firmware.bin littlefs.bin"),
       refused("firmware bundle entry firmware.bin is encrypted, and this program takes no "
               "password; zip it again without one")},
  };
  for (const auto& c : cases) EXPECT_EQ(picked(c.path), c.want) << c.name;

  // zip -r of the build folder itself: the candidates in the archive's order, whatever the
  // folder's.
  const std::string folder = dir_ + "/project";
  // The files keep their path below the project folder, so the error has to show full entry names,
  // not bare ones.
  std::vector<std::pair<std::string, std::string>> build;
  for (const auto& [name, bytes] : test::platformioBuild(app, littlefs))
    build.emplace_back(".pio/build/esp32dev/" + name, bytes);
  test::writeTree(folder, build);
  // ASSERT, because without the archive the checks below would only report a failed open.
  ASSERT_EQ(test::runZip(folder, "-r bundle.zip .pio/build/esp32dev"), 0);
  const auto error = loadFirmwareBundleZip(folder + "/bundle.zip").error();
  // Recursing into a folder stores the files in the order the file system lists them, which varies
  // between machines. So only the start and end of the message are fixed, and each candidate is
  // looked for on its own.
  EXPECT_TRUE(error.starts_with("firmware bundle holds several application images (")) << error;
  EXPECT_TRUE(error.ends_with("); add a manifest.json that names app_file")) << error;
  for (const char* name : {"bootloader.bin", "partitions.bin", "firmware.bin"})
    EXPECT_NE(error.find(std::string(".pio/build/esp32dev/") + name), std::string::npos) << error;
  // The filesystem image is recognized by its name and must not be listed among the application
  // candidates.
  EXPECT_EQ(error.find("littlefs"), std::string::npos) << error;
}

// Upper-case digests must be accepted, and each image must be checked against its own digest.
TEST_F(Bundle, ChecksumsInAnyCase) {
  const std::string app = image("app"), fs = image("fs");
  auto withSums = [&](const std::string& appSha, const std::string& fsSha) {
    // Puts the application's digest under the fallback key only, so a loader that knew just
    // app_sha256 would skip the check and the swapped digests below would load.
    json manifest = {{"app_file", "app.bin"}, {"fs_file", "fs.bin"}, {"fs_sha256", fsSha}};
    manifest["firmware_sha256"] = appSha;  // the fallback key of app_sha256
    return zipOf({{"manifest.json", manifest.dump()}, {"app.bin", app}, {"fs.bin", fs}});
  };
  const std::string appSha = sha256Hex(app), fsSha = sha256Hex(fs);
  auto ok = loadFirmwareBundleZip(withSums(toUpper(appSha), toUpper(fsSha)));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->app, app);
  EXPECT_EQ(ok->fs, fs);
  // Both wrong digests are real ones of the other image. With fsSha twice the application fails;
  // with appSha twice the application passes and the filesystem fails, which shows that the two
  // checks are separate.
  EXPECT_EQ(loadFirmwareBundleZip(withSums(fsSha, fsSha)).error(),
            "firmware bundle app sha256 mismatch");
  EXPECT_EQ(loadFirmwareBundleZip(withSums(appSha, appSha)).error(),
            "firmware bundle filesystem sha256 mismatch");
}

TEST_F(Bundle, ArchiveErrors) {
  // A folder entry does not count as content: an archive with nothing else is reported as empty.
  EXPECT_EQ(loadFirmwareBundleZip(zipOf({{"empty/", ""}})).error(), "firmware bundle zip is empty");
  const std::string notZip = dir_ + "/notes.zip";
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before the load.
  std::ofstream(notZip) << "these are not the bytes of a zip archive";
  // rfind with position 0 is a test for a prefix. The rest of the message gives the reason for the
  // failed open and is left unchecked.
  EXPECT_EQ(loadFirmwareBundleZip(notZip).error().rfind("open firmware bundle: ", 0), 0u);
  EXPECT_EQ(loadFirmwareBundleZip(dir_ + "/missing.zip").error().rfind("open firmware bundle: ", 0),
            0u);
}

// Writes a 32-bit little-endian value.
void putLE32(std::string& bytes, size_t at, uint32_t value) {
  // Lowest byte first: 83886081 is 0x05000001 and is stored as 01 00 00 05. The caller must make
  // sure that four bytes exist from at on.
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Rewrites an entry's uncompressed size in its local header and its central directory entry,
// so a claim can be crafted without writing a large file.
void claimSize(const std::string& path, const std::string& name, uint32_t claimed) {
  // Works on the raw bytes because libzip would write true sizes. The file keeps its length, and
  // the data and compressed sizes stay as they were; only the claim changes.
  std::string bytes;
  {
    // The inner block closes the file before it is opened again for writing. Binary mode keeps the
    // bytes unchanged.
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  size_t patched = 0;
  // Visits every occurrence of the name, since it stands in both headers and may also occur inside
  // an entry's data, such as a manifest.
  for (size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
    // In the zip format the name follows 46 fixed bytes in a central directory entry and 30 in a
    // local header, so the signature must lie exactly that far before it. This skips occurrences
    // in data and names that merely end in the one sought. The comparison with at comes first to
    // keep the unsigned subtraction from wrapping.
    const bool central = at >= 46 && bytes.compare(at - 46, 4, "PK\x01\x02") == 0;
    const bool local = at >= 30 && bytes.compare(at - 30, 4, "PK\x03\x04") == 0;
    // The uncompressed size is at offset 24 of a central directory entry and at offset 22 of a
    // local header.
    if (central) putLE32(bytes, at - 46 + 24, claimed);
    if (local) putLE32(bytes, at - 30 + 22, claimed);
    patched += central || local;
  }
  // One header of each kind. Fewer means the name was not found as an entry; more means it also
  // begins another entry's name. On failure the file is left untouched, but the calling test goes
  // on, as ASSERT returns only from this function.
  ASSERT_EQ(patched, 2u);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// An entry that claims to be larger than the limit is refused before anything is read.
TEST_F(Bundle, EntryLargerThanTheLimitIsNotRead) {
  // The oversized entry lies in a folder, so the error must give its full name.
  const std::string path =
      zipOf({{"littlefs.bin", image("fs")}, {"firmware/app.bin", image("app")}});
  // One byte over, 83886080 + 1, which pins the exact boundary. The stored image is really 3000
  // bytes, so the refusal can come only from the header.
  claimSize(path, "firmware/app.bin", static_cast<uint32_t>(kBundleEntryLimit) + 1);

  const auto bundle = loadFirmwareBundleZip(path);
  EXPECT_EQ(bundle.error(),
            "read zip entry firmware/app.bin: entry is 83886081 bytes, more than the limit of "
            "83886080 bytes");
}

// Reads the bundle in a child whose address space leaves only `room` bytes beyond what it
// holds already: 0 when the read ended with an error (wantError, when given), 1 with another
// error, 3 when it succeeded, 4 when memory ran out.
int readInLittleRoom(const std::string& path, rlim_t room, const std::string& wantError = "") {
  // The limit is set in a child because a lowered hard limit cannot be raised again without
  // privileges and would constrain the tests that follow.
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // The first number in statm is the process's total virtual size in pages, the same quantity
    // that RLIMIT_AS limits.
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    // With 4096-byte pages, 10000 pages in use and 24 MiB of room, the limit is 40960000 +
    // 25165824 = 66125824 bytes. Measuring from the current size keeps the result independent of
    // how much the test program has mapped already.
    const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + room;
    const rlimit rl{limit, limit};
    // Past this limit new mappings fail, so a large allocation throws std::bad_alloc and ends in
    // the catch below. Status 2 means that the limit could not be set. _exit skips exit handlers
    // and does not flush output buffers copied from the parent.
    if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(2);
    // The child never returns into the test runner.
    try {
      const auto bundle = loadFirmwareBundleZip(path);
      if (bundle) ::_exit(3);
      ::_exit(wantError.empty() || bundle.error() == wantError ? 0 : 1);
    } catch (...) {
      ::_exit(4);
    }
  }
  int status = 0;
  // -1 stands for a failed fork or wait, so neither can pass for one of the child's results.
  if (::waitpid(child, &status, 0) != child) return -1;
  // A child killed by a signal gives 128 plus its number, for example 134 for an abort, which
  // cannot be mistaken for the small codes above.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A claim under the limit is not trusted either: a few hundred bytes of archive must not make
// the reader set aside the tens of megabytes its header names.
TEST_F(Bundle, ClaimedSizeIsNotAllocated) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve address space of their own";
#else
  const std::string path =
      zipOf({{"littlefs.bin", image("fs", 64)}, {"app.bin", image("app", 64)}});
  // 60 MiB is below the 80 MiB entry limit, so the size check lets it through, yet above the 24
  // MiB of room: reserving the claimed size would give 4 instead of 0.
  claimSize(path, "app.bin", 60u << 20);
  // Any error will do, since no wantError is passed: 64 bytes cannot fill the claim, and what
  // matters is that the read ends without running out of memory.
  EXPECT_EQ(readInLittleRoom(path, 24u << 20), 0);
#endif
}

// Entries the install has no use for are never read, however large they are or claim to be.
TEST_F(Bundle, OnlyTheManifestAndTheImagesAreRead) {
  const std::string manifest = R"({"app_file":"app.bin","fs_file":"littlefs.bin"})";
  const std::string claims = zipOf({{"docs/huge.txt", "x"},
                                    {"manifest.json", manifest},
                                    {"littlefs.bin", image("fs")},
                                    {"app.bin", image("app")}});
  // The same claim on an image would refuse the bundle. Here it must not matter, because the
  // manifest names two other entries.
  claimSize(claims, "docs/huge.txt", static_cast<uint32_t>(kBundleEntryLimit) + 1);
  EXPECT_TRUE(loadFirmwareBundleZip(claims)) << loadFirmwareBundleZip(claims).error();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Highly compressible padding: a few hundred kilobytes of archive, 120 MiB once read.
  const std::string padded = zipOf({{"manifest.json", manifest},
                                    {"pad/1.txt", std::string(40u << 20, '\0')},
                                    {"pad/2.txt", std::string(40u << 20, '\0')},
                                    {"pad/3.txt", std::string(40u << 20, '\0')},
                                    {"littlefs.bin", image("fs")},
                                    {"app.bin", image("app")}},
                                   true);
  // Confirms that the padding was really deflated; stored, it would take 120 MiB.
  EXPECT_LT(fs::file_size(padded), 1u << 20);
  // 3 means that the bundle loaded. Each padding entry is 40 MiB, under the entry limit but over
  // the 24 MiB of room, so holding even one of them in memory would give 4.
  EXPECT_EQ(readInLittleRoom(padded, 24u << 20), 3);
#endif
}

// Each image under the entry limit, both together past twice of it: refused before either is
// read.
TEST_F(Bundle, ImagesTogetherPastTwiceTheEntryLimitAreRefused) {
  const std::string path = zipOf({{"manifest.json", R"({"version":"2.0.0"})"},
                                  {"littlefs.bin", image("fs")},
                                  {"app.bin", image("app")}});
  // Each claim equals the limit exactly and passes alone. Their sum, 2 x 83886080 = 167772160, is
  // the figure in the message, and the manifest's 19 bytes take the entries to read beyond it.
  claimSize(path, "littlefs.bin", static_cast<uint32_t>(kBundleEntryLimit));
  claimSize(path, "app.bin", static_cast<uint32_t>(kBundleEntryLimit));
  EXPECT_EQ(loadFirmwareBundleZip(path).error(),
            "firmware bundle entries to read exceed 167772160 bytes");
}

// The archive in memory reads as the same file does.
TEST_F(Bundle, BytesInMemoryReadAsTheFile) {
  const std::string path = zipOf({{"manifest.json", R"({"version":"2.2.0"})"},
                                  {"a.bin", image("a")},
                                  {"b-fs.bin", image("b")}},
                                 true);
  // Read in binary, so the string holds the archive byte for byte and any difference comes from
  // the loaders.
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  const auto fromFile = loadFirmwareBundleZip(path);
  const auto fromBytes = loadFirmwareBundleZipBytes(bytes);
  // Must be fatal: the lines below dereference both results.
  ASSERT_TRUE(fromFile && fromBytes);
  EXPECT_EQ(fromBytes->app, fromFile->app);
  EXPECT_EQ(fromBytes->fs, fromFile->fs);
  EXPECT_EQ(fromBytes->appFileName, "a.bin");
  EXPECT_EQ(fromBytes->fsFileName, "b-fs.bin");
  EXPECT_EQ(fromBytes->version, "2.2.0");
  const std::string empty = dir_ + "/empty.zip";
  // Creating and closing the stream at once leaves a file of zero length.
  std::ofstream{empty};
  // Compares the two errors with each other instead of with a fixed text, so the rule is only that
  // both loaders treat empty input alike.
  EXPECT_EQ(loadFirmwareBundleZipBytes("").error(), loadFirmwareBundleZip(empty).error());
  // The first 40 bytes keep the start of a local header but lose the central directory, which a
  // zip has at its end, so the archive cannot be opened.
  EXPECT_EQ(
      loadFirmwareBundleZipBytes(bytes.substr(0, 40)).error().rfind("open firmware bundle: ", 0),
      0u);
}

// 79 MiB of "[" deflate to about 80 KB: refused from its header, before anything is read. Read
// in little room: a reader that tried would take gigabytes.
TEST_F(Bundle, DeepManifestIsNotRead) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve address space of their own";
#else
  const std::string path = dir_ + "/deep.zip";
  // 79 MiB stays just under the 80 MiB entry limit, so the refusal has to come from the manifest's
  // own, much smaller limit.
  ASSERT_TRUE(test::pythonZip(path, {{"manifest.json", std::string(79u << 20, '[')},
                                     {"firmware.bin", image("app")},
                                     {"littlefs.bin", image("lfs")}}));
  EXPECT_LT(fs::file_size(path), 1u << 20);
  // The exact error is required here: another one would give 1, and running out of memory 4.
  EXPECT_EQ(readInLittleRoom(path, 24u << 20,
                             "firmware bundle manifest.json: the file is 82837504 bytes; a "
                             "manifest can be at most 64 KiB"),
            0);
  // A header that understates it: reading stops at the limit.
  claimSize(path, "manifest.json", 100);
  // The message changes from an exact size to "more than 65536 bytes", since with a false header
  // the reader knows only that it passed the limit.
  EXPECT_EQ(readInLittleRoom(path, 24u << 20,
                             "firmware bundle manifest.json: the file is more than 65536 bytes; a "
                             "manifest can be at most 64 KiB"),
            0);
#endif
}

TEST(LocalInstall, DeclaresTheBundleVersion) {
  // The fields are the application's name and bytes, the filesystem's name and bytes, and the
  // version. The spaces around the version must not reach the manifests.
  FirmwareBundle images{"main.bin", "APP", "data.bin", "FS", " 3.1.0 "};
  const json auth = {{"require_commissioned", true}};
  auto install = prepareLocalInstall(images, auth);
  EXPECT_EQ(install.filesystem.fileName, "data.bin");
  EXPECT_EQ(*install.filesystem.bytes, "FS");
  // Compared as text, so the order of keys counts; it is alphabetical, as the JSON library sorts
  // them. The digest is that of this image's own bytes, and the auth object is carried over
  // unchanged.
  EXPECT_EQ(install.filesystem.manifest,
            R"({"auth":{"require_commissioned":true},"image_type":"filesystem","sha256":")" +
                sha256Hex("FS") + R"(","version":"3.1.0"})");
  EXPECT_EQ(install.app.fileName, "main.bin");
  EXPECT_EQ(install.app.manifest, R"({"auth":{"require_commissioned":true},"image_type":"app",)"
                                  R"("sha256":")" +
                                      sha256Hex("APP") + R"(","version":"3.1.0"})");
  // A version of nothing but spaces counts as missing, and the manifest then declares
  // "local-upload" instead.
  images.version = " ";
  EXPECT_EQ(parseOneObject(prepareLocalInstall(images, auth).app.manifest)->at("version"),
            "local-upload");
}

}  // namespace
}  // namespace halvo
