#include "firmware/bundle.h"

#include <zip.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <unordered_set>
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
  return wrapError("read zip entry " + name, cause, ErrorKind::BadInput);
}

// The size when the header tells it; otherwise the reading went past the limit.
std::string tooLargeCause(std::optional<uint64_t> size) {
  const std::string limit = std::to_string(kBundleEntryLimit) + " bytes";
  if (!size) return "entry is larger than the limit of " + limit;
  return "entry is " + std::to_string(*size) + " bytes, more than the limit of " + limit;
}

// Entries read for one install together: a few megabytes of archive can hold gigabytes of
// highly compressible entries, each under the entry limit.
constexpr uint64_t kBundleReadLimit = 2 * static_cast<uint64_t>(kBundleEntryLimit);

std::string totalTooLargeCause() {
  return "firmware bundle entries to read exceed " + std::to_string(kBundleReadLimit) + " bytes";
}

std::string normalName(std::string_view name) {
  return toLower(trim(name));
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// .NET and PowerShell write entry names with backslashes; they are folder separators too.
std::string withSlashes(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::string_view lastElement(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The metadata a Mac leaves beside each file: "__MACOSX/..." in a Finder-made zip, and
// "._name" next to the file on a FAT stick. A few kilobytes, never firmware.
bool isAppleDouble(std::string_view key) {
  if (lastElement(key).starts_with("._")) return true;
  for (size_t at = 0; at <= key.size();) {
    const size_t slash = std::min(key.find('/', at), key.size());
    if (key.substr(at, slash - at) == "__macosx") return true;
    at = slash + 1;
  }
  return false;
}

// An entry by its header; nothing of it read yet.
struct EntryInfo {
  zip_uint64_t index;
  std::string name;  // as stored, with folder separators as slashes
  std::string key;   // name trimmed and lower-cased, for lookups
  zip_stat_t stat;
  uint64_t room;  // what its bytes can expand to; the header's claim alone is never believed
};

// Deflate expands its input at most about 1,032 times, and an entry's compressed bytes are
// within the archive.
uint64_t roomFor(const zip_stat_t& stat, uint64_t archiveSize) {
  if (!(stat.valid & ZIP_STAT_SIZE)) return 0;
  uint64_t packed = archiveSize;
  if (stat.valid & ZIP_STAT_COMP_SIZE) packed = std::min(packed, stat.comp_size);
  const bool stored = (stat.valid & ZIP_STAT_COMP_METHOD) && stat.comp_method == ZIP_CM_STORE;
  return std::min(stat.size, stored ? packed : packed * 1100);
}

// The entries that can be an image or the manifest: no folders, no Mac metadata. Two of them
// under one name are refused: tools disagree on which of them counts.
Result<std::vector<EntryInfo>> listEntries(zip_t* archive, uint64_t archiveSize) {
  std::vector<EntryInfo> entries;
  std::unordered_set<std::string> seen;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, i, 0, &stat) != 0) {
      std::string where = "#";
      where += std::to_string(i);
      return entryError(where, zip_strerror(archive));
    }
    std::string name = withSlashes(stat.name ? stat.name : "");
    std::string key = normalName(name);
    if (!key.empty() && key.back() == '/') continue;
    if (isAppleDouble(key)) continue;
    if (!seen.insert(key).second)
      return Error{"firmware bundle holds two entries named " + trim(name), ErrorKind::BadInput};
    entries.push_back({static_cast<zip_uint64_t>(i), std::move(name), std::move(key), stat,
                       roomFor(stat, archiveSize)});
  }
  return entries;
}

// The name of a ZIP compression method, as 7-Zip and the format's note call it.
std::string methodName(zip_uint16_t method) {
  switch (method) {
    case ZIP_CM_SHRINK:
      return "Shrink";
    case ZIP_CM_REDUCE_1:
    case ZIP_CM_REDUCE_2:
    case ZIP_CM_REDUCE_3:
    case ZIP_CM_REDUCE_4:
      return "Reduce";
    case ZIP_CM_IMPLODE:
      return "Implode";
    case ZIP_CM_DEFLATE64:
      return "Deflate64";
    case ZIP_CM_BZIP2:
      return "BZip2";
    case ZIP_CM_LZMA:
      return "LZMA";
    case ZIP_CM_XZ:
      return "XZ";
    case 93:
      return "Zstandard";
    case ZIP_CM_PPMD:
      return "PPMd";
    default:
      return "method " + std::to_string(method);
  }
}

// What keeps an entry from being read at all, told before libzip's own "Compression method not
// supported" or "No password provided".
std::optional<Error> unreadable(const EntryInfo& info) {
  const zip_stat_t& stat = info.stat;
  if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE) {
    return Error{"firmware bundle entry " + info.name +
                     " is encrypted, and this program takes no password; zip it again without one",
                 ErrorKind::BadInput};
  }
  if ((stat.valid & ZIP_STAT_COMP_METHOD) &&
      !zip_compression_method_supported(static_cast<zip_int32_t>(stat.comp_method), 0)) {
    return Error{"firmware bundle entry " + info.name + " uses " + methodName(stat.comp_method) +
                     " compression, which this program cannot read; zip it again with Deflate",
                 ErrorKind::BadInput};
  }
  return std::nullopt;
}

// Reads one entry of at most `limit` bytes, counting its bytes into *total against the
// bundle's read limit. Past the limit: nothing, and the entry's size when its header tells it.
struct TooLarge {
  std::optional<uint64_t> size;
};
Result<std::string> readEntry(zip_t* archive, const EntryInfo& info, uint64_t& total,
                              uint64_t limit, std::optional<TooLarge>& tooLarge) {
  const zip_stat_t& stat = info.stat;
  // The size in the header decides before anything is read; the count while reading catches
  // a header that understates it. Memory follows the claim only as far as the entry's
  // compressed bytes could hold it: a few hundred bytes of archive can claim the limit.
  if ((stat.valid & ZIP_STAT_SIZE) && stat.size > limit) {
    tooLarge = TooLarge{stat.size};
    return std::string();
  }
  if ((stat.valid & ZIP_STAT_SIZE) && total + stat.size > kBundleReadLimit)
    return Error{totalTooLargeCause(), ErrorKind::TooLarge};
  if (auto why = unreadable(info)) return *why;
  EntryFile file(zip_fopen_index(archive, info.index, 0));
  if (!file) return entryError(info.name, zip_strerror(archive));
  std::string data;
  // Room for the whole entry at once: growing a string piece by piece copies it at every
  // doubling.
  data.reserve(static_cast<size_t>(std::min(info.room, limit)));
  std::vector<char> piece(std::min<uint64_t>(kReadPiece, limit + 1));
  while (true) {
    const zip_int64_t got = zip_fread(file.get(), piece.data(), piece.size());
    if (got < 0) return entryError(info.name, zip_file_strerror(file.get()));
    if (got == 0) break;
    if (data.size() + static_cast<uint64_t>(got) > limit) {
      tooLarge = TooLarge{};
      return std::string();
    }
    if (total + static_cast<uint64_t>(got) > kBundleReadLimit)
      return Error{totalTooLargeCause(), ErrorKind::TooLarge};
    total += static_cast<uint64_t>(got);
    data.append(piece.data(), static_cast<size_t>(got));
  }
  return data;
}

// An image entry, under the entry limit.
Result<std::string> readImage(zip_t* archive, const EntryInfo& info, uint64_t& total) {
  std::optional<TooLarge> tooLarge;
  auto data = readEntry(archive, info, total, static_cast<uint64_t>(kBundleEntryLimit), tooLarge);
  if (data && tooLarge) {
    return entryError(info.name, tooLargeCause(tooLarge->size));
  }
  return data;
}

// A manifest names two files and a few checksums: anything larger, or nested deeper, is not
// one, and is refused before it can cost memory.
constexpr uint64_t kManifestLimit = 64 * 1024;
constexpr int kManifestDepth = 16;

struct BundleManifest {
  std::string version, appFile, fsFile, appSha, fsSha;
};

std::string keyOr(const json& manifest, const char* key, const char* fallbackKey) {
  auto value = asStringAny(member(manifest, key));
  if (value.empty() && fallbackKey) value = asStringAny(member(manifest, fallbackKey));
  return value;
}

bool isManifestName(std::string_view key) {
  return key == "manifest.json" || endsWith(key, "/manifest.json");
}

// Whether the JSON text nests arrays and objects deeper than the limit, strings skipped.
bool nestsTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kManifestDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::string placeOf(std::string_view text, size_t at) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < at && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Why the strict parser stops reading the text, with the place; the two faults hand-edited
// JSON has most often are named.
std::string syntaxFault(std::string_view text) {
  size_t at = 0;
  try {
    const json parsed = json::parse(text.begin(), text.end());
    return "not valid JSON";
  } catch (const json::parse_error& e) {
    at = std::min(e.byte > 0 ? e.byte - 1 : 0, text.size());
  }
  if (at < text.size() && text[at] == '/') return "a comment at " + placeOf(text, at);
  if (at < text.size() && (text[at] == '}' || text[at] == ']')) {
    size_t before = at;
    while (before > 0 && std::isspace(static_cast<unsigned char>(text[before - 1]))) --before;
    if (before > 0 && text[before - 1] == ',')
      return "a trailing comma at " + placeOf(text, before - 1);
  }
  return "not valid JSON at " + placeOf(text, at);
}

// The manifest's one JSON object, or why the text is not one.
Result<json> manifestObject(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // Notepad's UTF-8 mark
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF") ||
      (text.size() >= 2 && (text[0] == '\0' || text[1] == '\0')))
    return Error{"the file is UTF-16; save it as UTF-8", ErrorKind::BadInput};
  if (isBlank(text)) return Error{"the file is empty", ErrorKind::BadInput};
  // As Notepad saves a file in the Windows code page; the parser would pass it on as U+FFFD.
  if (auto notUtf8 = notUtf8Reason(text); !notUtf8.empty())
    return Error{std::move(notUtf8), ErrorKind::BadInput};
  if (auto framing = foreignFraming(text); !framing.empty())
    return Error{framing, ErrorKind::BadInput};
  if (nestsTooDeep(text))
    return Error{"nested deeper than " + std::to_string(kManifestDepth) + " levels",
                 ErrorKind::BadInput};
  auto value = parseOneValue(text);
  if (!value) return Error{syntaxFault(text), ErrorKind::BadInput};
  if (!value->is_object())
    return Error{std::string("a JSON ") + value->type_name() + ", not an object",
                 ErrorKind::BadInput};
  return std::move(*value);
}

// The manifest.json nearest the top of the archive; only that entry is read. One that is
// there but cannot be read refuses the bundle: it may hold the checksums.
Result<BundleManifest> findManifest(zip_t* archive, const std::vector<EntryInfo>& entries,
                                    uint64_t& total) {
  std::vector<const EntryInfo*> nearest;
  size_t nearestDepth = 0;
  for (const auto& entry : entries) {
    if (!isManifestName(entry.key)) continue;
    const size_t depth = std::count(entry.key.begin(), entry.key.end(), '/');
    if (!nearest.empty() && depth > nearestDepth) continue;
    if (nearest.empty() || depth < nearestDepth) nearest.clear();
    nearestDepth = depth;
    nearest.push_back(&entry);
  }
  if (nearest.empty()) return BundleManifest{};
  if (nearest.size() > 1) {
    std::string names;
    for (const auto* entry : nearest) names += (names.empty() ? "" : ", ") + entry->name;
    return Error{"firmware bundle holds several manifests (" + names + ")", ErrorKind::BadInput};
  }
  const EntryInfo& entry = *nearest.front();
  const std::string where = "firmware bundle " + entry.name;
  std::optional<TooLarge> tooLarge;
  auto data = readEntry(archive, entry, total, kManifestLimit, tooLarge);
  if (!data) return data.failure();
  if (tooLarge) {
    return Error{where + ": the file is " +
                     (tooLarge->size ? std::to_string(*tooLarge->size)
                                     : "more than " + std::to_string(kManifestLimit)) +
                     " bytes" + "; a manifest can be at most 64 KiB",
                 ErrorKind::TooLarge};
  }
  auto manifest = manifestObject(*data);
  if (!manifest) return wrapError(where, manifest.failure());
  return BundleManifest{
      keyOr(*manifest, "version", nullptr), keyOr(*manifest, "app_file", "firmware_file"),
      keyOr(*manifest, "fs_file", "filesystem_file"),
      keyOr(*manifest, "app_sha256", "firmware_sha256"), keyOr(*manifest, "fs_sha256", nullptr)};
}

std::string listed(const std::vector<EntryInfo>& entries, const std::vector<size_t>& which) {
  std::string out;
  for (size_t i : which) out += (out.empty() ? "" : ", ") + entries[i].name;
  return out;
}

// The entry a manifest names: the one of exactly that name, else the one that name ends its
// path. Two of the second kind leave the choice open, and that is refused.
Result<size_t> findByName(const std::vector<EntryInfo>& entries, std::string_view wanted) {
  const std::string name = normalName(withSlashes(wanted));
  std::vector<size_t> inFolders;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].key == name) return i;
    if (endsWith(entries[i].key, "/" + name)) inFolders.push_back(i);
  }
  if (inFolders.size() == 1) return inFolders.front();
  if (inFolders.empty())
    return Error{"firmware bundle has no entry " + std::string(wanted) + " named by manifest.json",
                 ErrorKind::BadInput};
  return Error{"firmware bundle holds several entries named " + std::string(wanted) + " (" +
                   listed(entries, inFolders) + ")",
               ErrorKind::BadInput};
}

// By the file's own name, not its folder's: "build-fs/firmware.bin" is an application.
bool looksLikeFilesystem(const std::string& key) {
  const std::string_view name = lastElement(key);
  return name == "fs.bin" || contains(name, "-fs") || contains(name, "littlefs") ||
         contains(name, "spiffs") || contains(name, "filesystem");
}

uint64_t claimedSize(const EntryInfo& entry) {
  return (entry.stat.valid & ZIP_STAT_SIZE) ? entry.stat.size : 0;
}

// The images no manifest names, from the .bin entries: a filesystem-looking name is the
// filesystem, any other name the application. Two that could be the same image are refused
// rather than guessed: a build folder holds the bootloader and the partition table too, and
// either uploaded as the application leaves a controller that does not start.
Status pickImages(const std::vector<EntryInfo>& entries, std::optional<size_t>& app,
                  std::optional<size_t>& fs) {
  std::vector<size_t> apps, filesystems;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!endsWith(entries[i].key, ".bin") || i == app || i == fs) continue;
    (looksLikeFilesystem(entries[i].key) ? filesystems : apps).push_back(i);
  }
  if ((!app && apps.empty()) || (!fs && filesystems.empty()))
    return Error{"firmware bundle must contain app and filesystem .bin files", ErrorKind::BadInput};
  if (!app && apps.size() > 1) {
    return Error{"firmware bundle holds several application images (" + listed(entries, apps) +
                     "); add a manifest.json that names app_file",
                 ErrorKind::BadInput};
  }
  if (!fs && filesystems.size() > 1) {
    return Error{"firmware bundle holds several filesystem images (" +
                     listed(entries, filesystems) + "); add a manifest.json that names fs_file",
                 ErrorKind::BadInput};
  }
  if (!app) app = apps.front();
  if (!fs) fs = filesystems.front();
  return {};
}

Result<FirmwareBundle> bundleIn(zip_t* archive, uint64_t archiveSize) {
  auto listedEntries = listEntries(archive, archiveSize);
  if (!listedEntries) return listedEntries.failure();
  const auto& entries = *listedEntries;
  if (entries.empty()) return Error{"firmware bundle zip is empty", ErrorKind::BadInput};

  // Only the manifest and the two images are read, never the other entries.
  uint64_t total = 0;
  const auto found = findManifest(archive, entries, total);
  if (!found) return found.failure();
  const BundleManifest& manifest = *found;
  // A name the manifest gives is that entry or an error, never a guess.
  std::optional<size_t> app, fs;
  std::string appName, fsName;
  if (!manifest.appFile.empty()) {
    auto named = findByName(entries, manifest.appFile);
    if (!named) return named.failure();
    app = *named;
    appName = withSlashes(manifest.appFile);
  }
  if (!manifest.fsFile.empty()) {
    auto named = findByName(entries, manifest.fsFile);
    if (!named) return named.failure();
    fs = *named;
    fsName = withSlashes(manifest.fsFile);
  }
  if (!app || !fs) {
    const bool appKnown = app.has_value(), fsKnown = fs.has_value();
    if (auto picked = pickImages(entries, app, fs); !picked) return picked.failure();
    if (!appKnown) appName = entries[*app].name;
    if (!fsKnown) fsName = entries[*fs].name;
  }

  // The claims of both images together decide before either is read.
  const uint64_t claimed =
      claimedSize(entries[*app]) + (*fs == *app ? 0 : claimedSize(entries[*fs]));
  if (claimedSize(entries[*app]) <= static_cast<uint64_t>(kBundleEntryLimit) &&
      claimedSize(entries[*fs]) <= static_cast<uint64_t>(kBundleEntryLimit) &&
      total + claimed > kBundleReadLimit)
    return Error{totalTooLargeCause(), ErrorKind::TooLarge};
  // Both entries are checked for what cannot be read before either is: a refusal names the
  // entry whatever the order.
  if (auto why = unreadable(entries[*app])) return *why;
  if (auto why = unreadable(entries[*fs])) return *why;
  auto appBytes = readImage(archive, entries[*app], total);
  if (!appBytes) return appBytes.failure();
  std::string fsBytes;
  if (*fs == *app) {
    // A manifest may name one entry for both images; only then is it copied.
    fsBytes = *appBytes;
  } else {
    auto read = readImage(archive, entries[*fs], total);
    if (!read) return read.failure();
    fsBytes = std::move(*read);
  }
  // A controller left with an empty image does not start again.
  if (appBytes->empty()) return Error{"firmware bundle app image is empty", ErrorKind::BadInput};
  if (fsBytes.empty())
    return Error{"firmware bundle filesystem image is empty", ErrorKind::BadInput};
  if (!manifest.appSha.empty() && toLower(manifest.appSha) != sha256Hex(*appBytes)) {
    return Error{"firmware bundle app sha256 mismatch", ErrorKind::BadInput};
  }
  if (!manifest.fsSha.empty() && toLower(manifest.fsSha) != sha256Hex(fsBytes)) {
    return Error{"firmware bundle filesystem sha256 mismatch", ErrorKind::BadInput};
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

Result<FirmwareBundle> bundleFromArchive(zip_t* archive, uint64_t archiveSize) {
  return badInput(bundleIn(archive, archiveSize));
}

Error openError(zip_error_t& error) {
  std::string cause = zip_error_strerror(&error);
  zip_error_fini(&error);
  return wrapError("open firmware bundle", Error{cause, ErrorKind::BadInput});
}

}  // namespace

Result<FirmwareBundle> loadFirmwareBundleZip(const std::string& path) {
  // libzip refuses a FIFO, a device or a folder with a bare "Operation not supported".
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
    return Error{"firmware bundle " + path + " is not a regular file", ErrorKind::BadInput};
  int code = 0;
  Archive archive(zip_open(path.c_str(), ZIP_RDONLY, &code));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    return openError(error);
  }
  const auto size = std::filesystem::file_size(path, ec);
  return bundleFromArchive(archive.get(), ec ? 0 : static_cast<uint64_t>(size));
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
  return bundleFromArchive(archive.get(), bytes.size());
}

}  // namespace halvo
