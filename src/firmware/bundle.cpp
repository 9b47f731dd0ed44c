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

// Entries read for one install together: a few megabytes of archive can hold gigabytes of
// highly compressible entries, each under the entry limit.
constexpr uint64_t kBundleReadLimit = 2 * static_cast<uint64_t>(kBundleEntryLimit);

std::string totalTooLargeCause() {
  return "firmware bundle entries to read exceed " + std::to_string(kBundleReadLimit) + " bytes";
}

// An entry by its header; nothing of it read yet.
struct EntryInfo {
  zip_uint64_t index;
  std::string name;
  zip_stat_t stat;
};

Result<std::vector<EntryInfo>> listEntries(zip_t* archive) {
  std::vector<EntryInfo> entries;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, i, 0, &stat) != 0) {
      std::string where = "#";
      where += std::to_string(i);
      return entryError(where, zip_strerror(archive));
    }
    std::string name = stat.name ? stat.name : "";
    if (!name.empty() && name.back() == '/') continue;
    entries.push_back({static_cast<zip_uint64_t>(i), std::move(name), stat});
  }
  return entries;
}

// Reads one entry, counting its bytes into *total against the bundle's read limit.
Result<std::string> readEntry(zip_t* archive, const EntryInfo& info, uint64_t& total) {
  const zip_stat_t& stat = info.stat;
  // The size in the header decides before anything is read; the count while reading catches
  // a header that understates it. Memory follows the bytes actually read, never the claim,
  // which a few hundred bytes of archive can set to the limit.
  if ((stat.valid & ZIP_STAT_SIZE) && stat.size > static_cast<uint64_t>(kBundleEntryLimit)) {
    return entryError(info.name, tooLargeCause(stat.size));
  }
  if ((stat.valid & ZIP_STAT_SIZE) && total + stat.size > kBundleReadLimit)
    return Error{totalTooLargeCause()};
  EntryFile file(zip_fopen_index(archive, info.index, 0));
  if (!file) return entryError(info.name, zip_strerror(archive));
  std::string data;
  std::vector<char> piece(kReadPiece);
  while (true) {
    const zip_int64_t got = zip_fread(file.get(), piece.data(), piece.size());
    if (got < 0) return entryError(info.name, zip_file_strerror(file.get()));
    if (got == 0) break;
    if (data.size() + static_cast<uint64_t>(got) > static_cast<uint64_t>(kBundleEntryLimit)) {
      return entryError(info.name, tooLargeCause(data.size() + got));
    }
    if (total + static_cast<uint64_t>(got) > kBundleReadLimit) return Error{totalTooLargeCause()};
    total += static_cast<uint64_t>(got);
    data.append(piece.data(), static_cast<size_t>(got));
  }
  return data;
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

// The first entry named manifest.json that holds a JSON object; only those entries are read.
Result<BundleManifest> findManifest(zip_t* archive, const std::vector<EntryInfo>& entries,
                                    uint64_t& total) {
  for (const auto& entry : entries) {
    const std::string name = normalName(entry.name);
    if (name != "manifest.json" && !endsWith(name, "/manifest.json")) continue;
    auto data = readEntry(archive, entry, total);
    if (!data) return data.failure();
    auto manifest = parseOneObject(*data);
    if (!manifest) continue;
    return BundleManifest{
        keyOr(*manifest, "version", nullptr), keyOr(*manifest, "app_file", "firmware_file"),
        keyOr(*manifest, "fs_file", "filesystem_file"),
        keyOr(*manifest, "app_sha256", "firmware_sha256"), keyOr(*manifest, "fs_sha256", nullptr)};
  }
  return BundleManifest{};
}

std::optional<size_t> findByName(const std::vector<EntryInfo>& entries, std::string_view wanted) {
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

uint64_t claimedSize(const EntryInfo& entry) {
  return (entry.stat.valid & ZIP_STAT_SIZE) ? entry.stat.size : 0;
}

Result<FirmwareBundle> bundleIn(zip_t* archive) {
  auto listed = listEntries(archive);
  if (!listed) return listed.failure();
  const auto& entries = *listed;
  if (entries.empty()) return Error{"firmware bundle zip is empty"};

  // Only the manifest and the two images are read, never the other entries.
  uint64_t total = 0;
  const auto found = findManifest(archive, entries, total);
  if (!found) return found.failure();
  const BundleManifest& manifest = *found;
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

  // The claims of both images together decide before either is read.
  const uint64_t claimed =
      claimedSize(entries[*app]) + (*fs == *app ? 0 : claimedSize(entries[*fs]));
  if (claimedSize(entries[*app]) <= static_cast<uint64_t>(kBundleEntryLimit) &&
      claimedSize(entries[*fs]) <= static_cast<uint64_t>(kBundleEntryLimit) &&
      total + claimed > kBundleReadLimit)
    return Error{totalTooLargeCause()};
  auto appBytes = readEntry(archive, entries[*app], total);
  if (!appBytes) return appBytes.failure();
  std::string fsBytes;
  if (*fs == *app) {
    // A manifest may name one entry for both images; only then is it copied.
    fsBytes = *appBytes;
  } else {
    auto read = readEntry(archive, entries[*fs], total);
    if (!read) return read.failure();
    fsBytes = std::move(*read);
  }
  // A controller left with an empty image does not start again.
  if (appBytes->empty()) return Error{"firmware bundle app image is empty"};
  if (fsBytes.empty()) return Error{"firmware bundle filesystem image is empty"};
  if (!manifest.appSha.empty() && toLower(manifest.appSha) != sha256Hex(*appBytes)) {
    return Error{"firmware bundle app sha256 mismatch"};
  }
  if (!manifest.fsSha.empty() && toLower(manifest.fsSha) != sha256Hex(fsBytes)) {
    return Error{"firmware bundle filesystem sha256 mismatch"};
  }
  FirmwareBundle bundle;
  bundle.appFileName = uploadFileName(fallback(appName, "firmware.bin"), "firmware.bin");
  bundle.fsFileName = uploadFileName(fallback(fsName, "filesystem.bin"), "filesystem.bin");
  bundle.version = manifest.version;
  bundle.fs = std::move(fsBytes);
  bundle.app = std::move(*appBytes);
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
