#include "release_catalog.h"

#include <algorithm>
#include <cstring>

#include "common/digest.h"
#include "common/text.h"

namespace halvo::sim {
namespace {

// splitmix64: fast, and the same stream on every machine.
std::string makeImage(const std::string& seedText, int64_t size) {
  uint64_t state = 0xCBF29CE484222325ULL;  // FNV-1a of the seed text
  for (unsigned char c : seedText) state = (state ^ c) * 0x100000001B3ULL;
  std::string out(static_cast<size_t>(size), '\0');
  size_t i = 0;
  while (i < out.size()) {
    state += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    const size_t n = std::min<size_t>(8, out.size() - i);
    std::memcpy(&out[i], &z, n);
    i += n;
  }
  return out;
}

}  // namespace

ReleaseCatalog::ReleaseCatalog(const CloudSetup& cloud, std::string baseUrl)
    : cloud_(cloud), baseUrl_(std::move(baseUrl)) {
  for (const auto& rel : cloud_.releases) {
    for (const std::string kind : {"app", "fs"}) {
      const int64_t size = kind == "app" ? rel.appBytes : rel.fsBytes;
      auto bytes = std::make_shared<const std::string>(makeImage(
          rel.channel + "|" + rel.version + "|" + kind + (rel.special ? "|s" : ""), size));
      FirmwareImage img{bytes, sha256Hex(*bytes), rel.declareLength, rel.contentLength};
      versionBySha_.emplace(img.sha256, rel.runsAs.empty() ? rel.version : rel.runsAs);
      images_.emplace(std::make_tuple(rel.channel, rel.version, kind), std::move(img));
    }
  }
}

std::string ReleaseCatalog::imagePath(const ReleaseSetup& rel, const std::string& kind) {
  return "/firmware/" + rel.channel + "/" + rel.version + "/" + kind + ".bin";
}

const FirmwareImage* ReleaseCatalog::image(const std::string& channel, const std::string& version,
                                           const std::string& kind) const {
  auto it = images_.find(std::make_tuple(channel, version, kind));
  return it == images_.end() ? nullptr : &it->second;
}

std::optional<std::string> ReleaseCatalog::builtInVersion(const std::string& sha256) const {
  auto it = versionBySha_.find(sha256);
  if (it == versionBySha_.end()) return std::nullopt;
  return it->second;
}

bool ReleaseCatalog::servesBoard(const ReleaseSetup& rel, const std::string& board) const {
  if (rel.boards.empty() || isBlank(board)) return true;
  for (const auto& b : rel.boards) {
    if (equalFold(b, trim(board))) return true;
  }
  return false;
}

const ReleaseSetup* ReleaseCatalog::defaultReleaseFor(const std::string& board) const {
  const ReleaseSetup* first = nullptr;
  for (const auto& rel : cloud_.releases) {
    if (!servesBoard(rel, board)) continue;
    if (rel.isDefault) return &rel;
    if (!first) first = &rel;
  }
  return first;
}

std::optional<std::string> ReleaseCatalog::defaultVersionFor(const std::string& board) const {
  const ReleaseSetup* rel = defaultReleaseFor(board);
  if (!rel) return std::nullopt;
  return rel->version;
}

const ReleaseSetup* ReleaseCatalog::pick(const ManifestQuery& q, std::string& error) const {
  const bool byChannel = !q.channel.empty(), byVersion = !q.version.empty();
  if (!byChannel && !byVersion) {
    const ReleaseSetup* rel = defaultReleaseFor(q.board);
    if (!rel) error = "no firmware published for board " + q.board;
    return rel;
  }
  const ReleaseSetup* found = nullptr;
  for (const auto& rel : cloud_.releases) {
    if (byChannel && rel.channel != q.channel) continue;
    if (byVersion && rel.version != q.version) continue;
    // Within a channel the default release wins; across channels, one for the board.
    const bool better = !found || (rel.isDefault && !found->isDefault) ||
                        (servesBoard(rel, q.board) && !servesBoard(*found, q.board));
    if (better) found = &rel;
  }
  if (!found) {
    error = byVersion ? "version " + q.version + " is not published" : "";
    if (byChannel)
      error = error.empty() ? "unknown channel " + q.channel : error + " on channel " + q.channel;
  }
  return found;
}

json ReleaseCatalog::manifestFor(const ManifestQuery& q) const {
  if (!cloud_.manifestError.empty()) return {{"error", cloud_.manifestError}};
  std::string error;
  const ReleaseSetup* rel = pick(q, error);
  if (!rel) return {{"error", error}};

  json available = json::array();
  for (const auto& r : cloud_.releases) {
    if (!servesBoard(r, q.board)) continue;
    available.push_back({{"version", r.version}, {"special", r.special}, {"channel", r.channel}});
  }
  const FirmwareImage* app = image(rel->channel, rel->version, "app");
  const FirmwareImage* fs = image(rel->channel, rel->version, "fs");
  json answer = {
      {"version", rel->version},
      {"special", rel->special},
      {"channel", rel->channel},
      {"url", baseUrl_ + imagePath(*rel, "app")},
      {"sha256", app->sha256},
      {"size", app->bytes->size()},
      {"fs_download_url", baseUrl_ + imagePath(*rel, "fs")},
      {"fs_sha256", fs->sha256},
      {"fs_size", fs->bytes->size()},
      {"available_versions", std::move(available)},
  };
  if (!q.board.empty()) answer["board"] = q.board;
  if (!cloud_.auth.is_null()) answer["auth"] = cloud_.auth;
  if (!rel->manifestPatch.is_null()) answer.merge_patch(rel->manifestPatch);
  return answer;
}

}  // namespace halvo::sim
