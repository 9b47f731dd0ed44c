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

namespace halvo {
namespace {

namespace fs = std::filesystem;

class Bundle : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/halvo-bundle-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Entries in archive order; a name ending in "/" is a folder. Entries are stored unless
  // deflate is asked for.
  std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries,
                    bool deflate = false) {
    const std::string path = dir_ + "/bundle" + std::to_string(++made_) + ".zip";
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    for (const auto& [name, data] : entries) {
      if (!name.empty() && name.back() == '/') {
        EXPECT_GE(zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8), 0);
        continue;
      }
      // libzip reads the bytes at zip_close, so they are kept until then.
      kept_.push_back(data);
      zip_source_t* source =
          zip_source_buffer(archive, kept_.back().data(), kept_.back().size(), 0);
      const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
      EXPECT_GE(index, 0);
      zip_set_file_compression(archive, index, deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    EXPECT_EQ(zip_close(archive), 0);
    kept_.clear();
    return path;
  }

  std::string dir_;
  int made_ = 0;
  std::list<std::string> kept_;  // stable addresses
};

std::string image(const std::string& seed, size_t size = 3000) {
  std::string out;
  while (out.size() < size) out += seed + std::to_string(out.size());
  out.resize(size);
  return out;
}

struct Picked {
  std::string app, fs, version;
  bool operator==(const Picked&) const = default;
};
void PrintTo(const Picked& p, std::ostream* os) {
  *os << "{app " << p.app << ", fs " << p.fs << ", version " << p.version << "}";
}

TEST_F(Bundle, ImagesFoundByTheNameRules) {
  const std::string app = image("app"), littlefs = image("lfs"), other = image("other");
  // Which entry each image is, told apart by content.
  auto picked = [&](const std::string& path) -> Picked {
    auto bundle = loadFirmwareBundleZip(path);
    if (!bundle) return {bundle.error(), "", ""};
    auto which = [&](const std::string& bytes) {
      return bytes == app ? "app" : bytes == littlefs ? "lfs" : bytes == other ? "other" : "?";
    };
    return {bundle->appFileName + "=" + which(bundle->app),
            bundle->fsFileName + "=" + which(bundle->fs), bundle->version};
  };

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    Picked want;
  };
  const std::string manifestByFallbackKeys = json{
      {"version", " 3.1.0 "},
      {"firmware_file", "main.bin"},
      {"filesystem_file", "DATA.BIN"},
      {"app_file", " "}}.dump();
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
      {"a second filesystem-looking entry becomes the application",
       {{"littlefs.bin", littlefs}, {"filesystem-old.bin", other}, {"app.bin", app}},
       {"filesystem-old.bin=other", "littlefs.bin=lfs", ""}},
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
      {"a manifest that does not parse is passed over",
       {{"manifest.json", "{version: 1"},
        {"Sub/MANIFEST.JSON", json{{"version", 4}, {"app_file", "x.img"}}.dump()},
        {"x.img", app},
        {"spiffs-fs.bin", littlefs}},
       {"x.img=app", "spiffs-fs.bin=lfs", "4"}},
      {"only a broken manifest: no manifest at all",
       {{"manifest.json", "[1,"}, {"FW.BIN", app}, {"image-FS.bin", littlefs}},
       {"FW.BIN=app", "image-FS.bin=lfs", ""}},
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
  for (const auto& c : cases) EXPECT_EQ(picked(zipOf(c.entries)), c.want) << c.name;
  // Deflated entries read the same.
  EXPECT_EQ(picked(zipOf({{"app.bin", app}, {"littlefs.bin", littlefs}}, /*deflate=*/true)),
            (Picked{"app.bin=app", "littlefs.bin=lfs", ""}));
}

TEST_F(Bundle, ChecksumsInAnyCase) {
  const std::string app = image("app"), fs = image("fs");
  auto withSums = [&](const std::string& appSha, const std::string& fsSha) {
    json manifest = {{"app_file", "app.bin"}, {"fs_file", "fs.bin"}, {"fs_sha256", fsSha}};
    manifest["firmware_sha256"] = appSha;  // the fallback key of app_sha256
    return zipOf({{"manifest.json", manifest.dump()}, {"app.bin", app}, {"fs.bin", fs}});
  };
  const std::string appSha = sha256Hex(app), fsSha = sha256Hex(fs);
  auto ok = loadFirmwareBundleZip(withSums(toUpper(appSha), toUpper(fsSha)));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->app, app);
  EXPECT_EQ(ok->fs, fs);
  EXPECT_EQ(loadFirmwareBundleZip(withSums(fsSha, fsSha)).error(),
            "firmware bundle app sha256 mismatch");
  EXPECT_EQ(loadFirmwareBundleZip(withSums(appSha, appSha)).error(),
            "firmware bundle filesystem sha256 mismatch");
}

TEST_F(Bundle, ArchiveErrors) {
  EXPECT_EQ(loadFirmwareBundleZip(zipOf({{"empty/", ""}})).error(), "firmware bundle zip is empty");
  const std::string notZip = dir_ + "/notes.zip";
  std::ofstream(notZip) << "these are not the bytes of a zip archive";
  EXPECT_EQ(loadFirmwareBundleZip(notZip).error().rfind("open firmware bundle: ", 0), 0u);
  EXPECT_EQ(loadFirmwareBundleZip(dir_ + "/missing.zip").error().rfind("open firmware bundle: ", 0),
            0u);
}

// Writes a 32-bit little-endian value.
void putLE32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Rewrites an entry's uncompressed size in its local header and its central directory entry,
// so a claim can be crafted without writing a large file.
void claimSize(const std::string& path, const std::string& name, uint32_t claimed) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  size_t patched = 0;
  for (size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
    const bool central = at >= 46 && bytes.compare(at - 46, 4, "PK\x01\x02") == 0;
    const bool local = at >= 30 && bytes.compare(at - 30, 4, "PK\x03\x04") == 0;
    if (central) putLE32(bytes, at - 46 + 24, claimed);
    if (local) putLE32(bytes, at - 30 + 22, claimed);
    patched += central || local;
  }
  ASSERT_EQ(patched, 2u);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// An entry that claims to be larger than the limit is refused before anything is read.
TEST_F(Bundle, EntryLargerThanTheLimitIsNotRead) {
  const std::string path =
      zipOf({{"littlefs.bin", image("fs")}, {"firmware/app.bin", image("app")}});
  claimSize(path, "firmware/app.bin", static_cast<uint32_t>(kBundleEntryLimit) + 1);

  const auto bundle = loadFirmwareBundleZip(path);
  EXPECT_EQ(bundle.error(),
            "read zip entry firmware/app.bin: entry is 83886081 bytes, more than the limit of "
            "83886080 bytes");
}

// Reads the bundle in a child whose address space leaves only `room` bytes beyond what it
// holds already: 0 when the read ended with an error, 3 when it succeeded, 4 when memory ran
// out.
int readInLittleRoom(const std::string& path, rlim_t room) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + room;
    const rlimit rl{limit, limit};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(2);
    // The child never returns into the test runner.
    try {
      const auto bundle = loadFirmwareBundleZip(path);
      ::_exit(bundle ? 3 : 0);
    } catch (...) {
      ::_exit(4);
    }
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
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
  claimSize(path, "app.bin", 60u << 20);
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
  EXPECT_LT(fs::file_size(padded), 1u << 20);
  EXPECT_EQ(readInLittleRoom(padded, 24u << 20), 3);
#endif
}

// Each image under the entry limit, both together past twice of it: refused before either is
// read.
TEST_F(Bundle, ImagesTogetherPastTwiceTheEntryLimitAreRefused) {
  const std::string path = zipOf({{"manifest.json", R"({"version":"2.0.0"})"},
                                  {"littlefs.bin", image("fs")},
                                  {"app.bin", image("app")}});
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
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  const auto fromFile = loadFirmwareBundleZip(path);
  const auto fromBytes = loadFirmwareBundleZipBytes(bytes);
  ASSERT_TRUE(fromFile && fromBytes);
  EXPECT_EQ(fromBytes->app, fromFile->app);
  EXPECT_EQ(fromBytes->fs, fromFile->fs);
  EXPECT_EQ(fromBytes->appFileName, "a.bin");
  EXPECT_EQ(fromBytes->fsFileName, "b-fs.bin");
  EXPECT_EQ(fromBytes->version, "2.2.0");
  const std::string empty = dir_ + "/empty.zip";
  std::ofstream{empty};
  EXPECT_EQ(loadFirmwareBundleZipBytes("").error(), loadFirmwareBundleZip(empty).error());
  EXPECT_EQ(
      loadFirmwareBundleZipBytes(bytes.substr(0, 40)).error().rfind("open firmware bundle: ", 0),
      0u);
}

TEST(LocalInstall, DeclaresTheBundleVersion) {
  FirmwareBundle images{"main.bin", "APP", "data.bin", "FS", " 3.1.0 "};
  const json auth = {{"require_commissioned", true}};
  auto install = prepareLocalInstall(images, auth);
  EXPECT_EQ(install.filesystem.fileName, "data.bin");
  EXPECT_EQ(*install.filesystem.bytes, "FS");
  EXPECT_EQ(install.filesystem.manifest,
            R"({"auth":{"require_commissioned":true},"image_type":"filesystem","sha256":")" +
                sha256Hex("FS") + R"(","version":"3.1.0"})");
  EXPECT_EQ(install.app.fileName, "main.bin");
  EXPECT_EQ(install.app.manifest, R"({"auth":{"require_commissioned":true},"image_type":"app",)"
                                  R"("sha256":")" +
                                      sha256Hex("APP") + R"(","version":"3.1.0"})");
  images.version = " ";
  EXPECT_EQ(parseOneObject(prepareLocalInstall(images, auth).app.manifest)->at("version"),
            "local-upload");
}

}  // namespace
}  // namespace halvo
