// ZIP bytes chosen as a firmware bundle. A bundle that loads holds two non-empty images within
// the entry limit, each matching the checksum its manifest declares, and its manifest (when
// there is one) is one JSON object; any other archive is a clear error. Entries whose headers claim
// more than they hold are among the seeds; that such a claim is never allocated is shown by the
// bundle tests, which bound the reader's memory.
#include <zip.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/digest.h"
#include "common/json.h"
#include "common/text.h"
#include "common/values.h"
#include "firmware/bundle.h"
#include "fuzz_check.h"

namespace {

using halvo::json;

void checkImage(const std::string& bytes, const std::string& fileName) {
  FUZZ_CHECK(!bytes.empty());
  FUZZ_CHECK(bytes.size() <= static_cast<size_t>(halvo::kBundleEntryLimit));
  FUZZ_CHECK(!halvo::isBlank(fileName) && fileName.find('/') == std::string::npos &&
             fileName.find('\\') == std::string::npos);
}

// An entry name with backslashes read as folder separators, trimmed and lower-cased.
std::string entryKey(const char* raw) {
  std::string name = halvo::toLower(halvo::trim(raw ? raw : ""));
  for (char& c : name)
    if (c == '\\') c = '/';
  return name;
}

bool isMacMetadata(const std::string& key) {
  const auto slash = key.rfind('/');
  const std::string last = slash == std::string::npos ? key : key.substr(slash + 1);
  return last.starts_with("._") || key.starts_with("__macosx/") ||
         key.find("/__macosx/") != std::string::npos;
}

// The bundle's manifest read on its own: the entry named manifest.json (any case, backslashes
// as slashes, Mac metadata left out) with the fewest folders above it. A bundle that loads has
// at most one such entry, and it holds a JSON object.
std::optional<json> declaredManifest(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (!archive) {
    if (source) zip_source_free(source);
    zip_error_fini(&error);
    return std::nullopt;
  }
  std::optional<zip_int64_t> nearest;
  size_t nearestDepth = 0;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const std::string key = entryKey(zip_get_name(archive, i, 0));
    if (key != "manifest.json" && !key.ends_with("/manifest.json")) continue;
    if (isMacMetadata(key)) continue;
    const size_t depth = std::count(key.begin(), key.end(), '/');
    if (nearest && depth >= nearestDepth) {
      FUZZ_CHECK(depth > nearestDepth);
      continue;
    }
    nearest = i;
    nearestDepth = depth;
  }
  std::optional<json> found;
  if (zip_file_t* file = nearest ? zip_fopen_index(archive, *nearest, 0) : nullptr) {
    std::string text;
    char piece[4096];
    zip_int64_t got = 0;
    while ((got = zip_fread(file, piece, sizeof piece)) > 0) text.append(piece, got);
    zip_fclose(file);
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    found = halvo::parseOneValue(text);
    FUZZ_CHECK(found && found->is_object());
  }
  zip_discard(archive);
  zip_error_fini(&error);
  return found;
}

std::string declared(const json& manifest, const char* key, const char* otherKey) {
  auto text = halvo::asStringAny(halvo::member(manifest, key));
  if (text.empty() && otherKey) text = halvo::asStringAny(halvo::member(manifest, otherKey));
  return halvo::toLower(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto bundle = halvo::loadFirmwareBundleZipBytes(bytes);
  if (!bundle) {
    FUZZ_CHECK(!bundle.error().empty());
    return 0;
  }
  checkImage(bundle->app, bundle->appFileName);
  checkImage(bundle->fs, bundle->fsFileName);
  if (const auto manifest = declaredManifest(bytes)) {
    const auto app = declared(*manifest, "app_sha256", "firmware_sha256");
    const auto fs = declared(*manifest, "fs_sha256", nullptr);
    if (!app.empty()) FUZZ_CHECK(app == halvo::sha256Hex(bundle->app));
    if (!fs.empty()) FUZZ_CHECK(fs == halvo::sha256Hex(bundle->fs));
    FUZZ_CHECK(bundle->version == halvo::asStringAny(halvo::member(*manifest, "version")));
  }
  return 0;
}
