// ZIP bytes chosen as a firmware bundle. A bundle that loads holds two non-empty images within
// the entry limit, each matching the checksum its manifest declares; any other archive is a
// clear error. Entries whose headers claim more than they hold are among the seeds; that such
// a claim is never allocated is shown by the bundle tests, which bound the reader's memory.
#include <zip.h>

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
  FUZZ_CHECK(!halvo::isBlank(fileName) && fileName.find('/') == std::string::npos);
}

// The bundle's manifest read on its own: the first entry named manifest.json (at any depth,
// any case) that holds a JSON object. Only called once the loader has read every entry.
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
  std::optional<json> found;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count && !found; ++i) {
    const char* raw = zip_get_name(archive, i, 0);
    const std::string name = halvo::toLower(halvo::trim(raw ? raw : ""));
    if (name != "manifest.json" && !name.ends_with("/manifest.json")) continue;
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    if (!file) continue;
    std::string text;
    char piece[4096];
    zip_int64_t got = 0;
    while ((got = zip_fread(file, piece, sizeof piece)) > 0) text.append(piece, got);
    zip_fclose(file);
    found = halvo::parseOneObject(text);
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
