#include "firmware/bundle.h"

#include <zip.h>

#include <memory>
#include <optional>
#include <vector>

#include "common/digest.h"
#include "common/text.h"
#include "common/values.h"
#include "firmware/host_update.h"

namespace halvo {

namespace {

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using EntryFile = std::unique_ptr<zip_file_t, EntryCloser>;

constexpr size_t kReadPiece = 256 * 1024;

Error entryError(const std::string& name, const std::string& cause) {
  return wrapError("read zip entry " + name, cause);
}

std::string tooLargeCause(uint64_t size) {
  return "entry is " + std::to_string(size) + " bytes, more than the limit of " +
         std::to_string(kBundleEntryLimit) + " bytes";
}

Result<ZipEntry> readEntry(zip_t* archive, zip_uint64_t index, const zip_stat_t& stat) {
  ZipEntry entry{stat.name, {}};
  // The size in the header decides before anything is read; the count while reading catches
  // a header that understates it. Memory follows the bytes actually read, never the claim,
  // which a few hundred bytes of archive can set to the limit.
  if ((stat.valid & ZIP_STAT_SIZE) && stat.size > static_cast<uint64_t>(kBundleEntryLimit)) {
    return entryError(entry.name, tooLargeCause(stat.size));
  }
  EntryFile file(zip_fopen_index(archive, index, 0));
  if (!file) return entryError(entry.name, zip_strerror(archive));
  std::vector<char> piece(kReadPiece);
  while (true) {
    const zip_int64_t got = zip_fread(file.get(), piece.data(), piece.size());
    if (got < 0) return entryError(entry.name, zip_file_strerror(file.get()));
    if (got == 0) break;
    if (entry.data.size() + static_cast<uint64_t>(got) > static_cast<uint64_t>(kBundleEntryLimit)) {
      return entryError(entry.name, tooLargeCause(entry.data.size() + got));
    }
    entry.data.append(piece.data(), static_cast<size_t>(got));
  }
  return entry;
}

Result<std::vector<ZipEntry>> readEntries(zip_t* archive) {
  std::vector<ZipEntry> entries;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, i, 0, &stat) != 0) {
      return entryError("#" + std::to_string(i), zip_strerror(archive));
    }
    const std::string name = stat.name ? stat.name : "";
    if (!name.empty() && name.back() == '/') continue;
    auto entry = readEntry(archive, i, stat);
    if (!entry) return entry.failure();
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::string normalName(std::string_view name) {
  return toLower(trim(name));
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct BundleManifest {
  std::string version, appFile, fsFile, appSha, fsSha;
};

std::string keyOr(const json& manifest, const char* key, const char* fallbackKey) {
  auto value = asStringAny(member(manifest, key));
  if (value.empty() && fallbackKey) value = asStringAny(member(manifest, fallbackKey));
  return value;
}

BundleManifest findManifest(const std::vector<ZipEntry>& entries) {
  for (const auto& entry : entries) {
    const std::string name = normalName(entry.name);
    if (name != "manifest.json" && !endsWith(name, "/manifest.json")) continue;
    auto manifest = parseOneObject(entry.data);
    if (!manifest) continue;
    return {keyOr(*manifest, "version", nullptr), keyOr(*manifest, "app_file", "firmware_file"),
            keyOr(*manifest, "fs_file", "filesystem_file"),
            keyOr(*manifest, "app_sha256", "firmware_sha256"),
            keyOr(*manifest, "fs_sha256", nullptr)};
  }
  return {};
}

std::optional<size_t> findByName(const std::vector<ZipEntry>& entries, std::string_view wanted) {
  const std::string name = normalName(wanted);
  if (name.empty()) return std::nullopt;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (normalName(entries[i].name) == name) return i;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (endsWith(normalName(entries[i].name), "/" + name)) return i;
  }
  return std::nullopt;
}

bool looksLikeFilesystem(const std::string& lowerName) {
  return contains(lowerName, "-fs") || contains(lowerName, "littlefs") ||
         contains(lowerName, "filesystem");
}

Result<FirmwareBundle> bundleIn(zip_t* archive) {
  auto read = readEntries(archive);
  if (!read) return read.failure();
  auto& entries = *read;
  if (entries.empty()) return Error{"firmware bundle zip is empty"};

  const BundleManifest manifest = findManifest(entries);
  std::optional<size_t> app = findByName(entries, manifest.appFile);
  std::optional<size_t> fs = findByName(entries, manifest.fsFile);
  std::string appName = app ? manifest.appFile : "";
  std::string fsName = fs ? manifest.fsFile : "";
  if (!app || !fs) {
    for (size_t i = 0; i < entries.size(); ++i) {
      const std::string name = normalName(entries[i].name);
      if (!endsWith(name, ".bin")) continue;
      if (!fs && looksLikeFilesystem(name)) {
        fs = i;
        fsName = entries[i].name;
      } else if (!app && i != fs) {
        // Never the entry already taken as the filesystem image: one image cannot be both.
        app = i;
        appName = entries[i].name;
      }
    }
  }
  if (!app || !fs) return Error{"firmware bundle must contain app and filesystem .bin files"};

  const std::string& appBytes = entries[*app].data;
  const std::string& fsBytes = entries[*fs].data;
  // A controller left with an empty image does not start again.
  if (appBytes.empty()) return Error{"firmware bundle app image is empty"};
  if (fsBytes.empty()) return Error{"firmware bundle filesystem image is empty"};
  if (!manifest.appSha.empty() && toLower(manifest.appSha) != sha256Hex(appBytes)) {
    return Error{"firmware bundle app sha256 mismatch"};
  }
  if (!manifest.fsSha.empty() && toLower(manifest.fsSha) != sha256Hex(fsBytes)) {
    return Error{"firmware bundle filesystem sha256 mismatch"};
  }
  FirmwareBundle bundle;
  bundle.appFileName = uploadFileName(fallback(appName, "firmware.bin"), "firmware.bin");
  bundle.fsFileName = uploadFileName(fallback(fsName, "filesystem.bin"), "filesystem.bin");
  bundle.version = manifest.version;
  // A manifest may name one entry for both images; only then is it copied.
  bundle.fs = *fs == *app ? fsBytes : std::move(entries[*fs].data);
  bundle.app = std::move(entries[*app].data);
  return bundle;
}

// Every failure of a bundle is the operator's file's.
Result<FirmwareBundle> badInput(Result<FirmwareBundle> bundle) {
  if (!bundle) return Error{bundle.error(), ErrorKind::BadInput};
  return bundle;
}

Result<FirmwareBundle> bundleFromArchive(zip_t* archive) {
  return badInput(bundleIn(archive));
}

Error openError(zip_error_t& error) {
  std::string cause = zip_error_strerror(&error);
  zip_error_fini(&error);
  return wrapError("open firmware bundle", Error{cause, ErrorKind::BadInput});
}

}  // namespace

Result<FirmwareBundle> loadFirmwareBundleZip(const std::string& path) {
  int code = 0;
  Archive archive(zip_open(path.c_str(), ZIP_RDONLY, &code));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    return openError(error);
  }
  return bundleFromArchive(archive.get());
}

Result<FirmwareBundle> loadFirmwareBundleZipBytes(std::string_view bytes) {
  zip_error_t error;
  // libzip takes an empty buffer for an empty archive, an empty file for no archive at all;
  // both forms answer as the file does.
  if (bytes.empty()) {
    zip_error_init_with_code(&error, ZIP_ER_NOZIP);
    return openError(error);
  }
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) return openError(error);
  Archive archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    zip_source_free(source);
    return openError(error);
  }
  zip_error_fini(&error);
  return bundleFromArchive(archive.get());
}

}  // namespace halvo
