// A cloud manifest's bytes through everything that reads it: the version list offered to the
// operator, the channel chosen for a picked version, the image addresses and the
// authorization block sent with the uploads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/text.h"
#include "common/values.h"
#include "discovery/device.h"
#include "firmware/host_update.h"
#include "firmware/manifest.h"
#include "fuzz_check.h"

namespace {

using halvo::CloudVersionChoice;
using halvo::json;

// The display order: latest first, then the greater version text; one version text: special
// first, then the smaller label.
bool before(const CloudVersionChoice& a, const CloudVersionChoice& b) {
  if (a.latest != b.latest) return a.latest;
  if (a.version != b.version) return a.version > b.version;
  if (a.special != b.special) return a.special;
  return a.label < b.label;
}

void checkChoices(const json& manifest, const halvo::Device& device) {
  const auto choices = halvo::parseAvailableVersionChoices(manifest);
  std::set<std::string> keys, labels;
  for (size_t i = 0; i < choices.size(); ++i) {
    const auto& c = choices[i];
    FUZZ_CHECK(!c.version.empty() && c.version == halvo::trim(c.version));
    FUZZ_CHECK(c.label.starts_with(c.version));
    FUZZ_CHECK(keys.insert(halvo::toLower(c.version) + (c.special ? "|1" : "|0")).second);
    // A version text that itself ends in a bracketed word can spell another choice's label.
    if (c.version.find(" [") == std::string::npos) FUZZ_CHECK(labels.insert(c.label).second);
    if (i > 0) FUZZ_CHECK(before(choices[i - 1], c));
    const auto selection = halvo::selectionForChoice(c);
    FUZZ_CHECK(!selection.latest && selection.version == c.version);

    // The channel for a listed version: found exactly when an entry of that spelling and
    // variant names one, and suited to the board whenever any such entry is.
    bool listed = false, suited = false;
    for (const json& entry : halvo::member(manifest, "available_versions")) {
      if (!entry.is_object()) continue;
      const auto channel = halvo::asStringAny(halvo::member(entry, "channel"));
      if (channel.empty() || halvo::asStringAny(halvo::member(entry, "version")) != c.version ||
          halvo::asBoolAny(halvo::member(entry, "special")) != c.special)
        continue;
      listed = true;
      suited = suited || halvo::channelMatchesBoardClient(channel, device.board);
    }
    const auto channel = halvo::channelForVersionInManifest(manifest, selection, device);
    FUZZ_CHECK(static_cast<bool>(channel) == listed);
    if (channel) {
      FUZZ_CHECK(!channel->empty());
      FUZZ_CHECK(halvo::channelMatchesBoardClient(*channel, device.board) == suited);
    } else {
      FUZZ_CHECK(!channel.error().empty());
    }
  }
  const auto latest = halvo::channelForVersionInManifest(
      manifest, halvo::OtaVersionSelection::latestDefault(), device);
  FUZZ_CHECK(latest && latest->empty());
}

void checkBoards(const std::string& channel, const std::string& board) {
  const bool match = halvo::channelMatchesBoardClient(channel, board);
  if (halvo::isBlank(channel) || halvo::isBlank(board)) FUZZ_CHECK(match);
  // Case and surrounding blanks never change the verdict.
  std::string upper = channel;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  FUZZ_CHECK(halvo::channelMatchesBoardClient(" " + upper + "\t", " " + board + " ") == match);
}

void checkImages(const json& manifest, const json& auth) {
  for (const char* key : {"url", "downloadUrl", "firmware_url", "bin", "fs_download_url",
                          "filesystem_url", "fs_url"}) {
    const auto address = halvo::asStringAny(halvo::member(manifest, key));
    const auto name = halvo::uploadFileName(address, "firmware.bin");
    FUZZ_CHECK(!halvo::isBlank(name) && name != ".");
    FUZZ_CHECK(name.find('/') == std::string::npos);
  }
  for (const char* key : {"sha256", "fs_sha256", "version"}) {
    const auto text = halvo::asStringAny(halvo::member(manifest, key));
    const auto upload = halvo::parseOneObject(halvo::buildUploadManifest(auth, "app", text, text));
    FUZZ_CHECK(upload.has_value());
    FUZZ_CHECK((*upload)["auth"] == auth && (*upload)["sha256"] == text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto manifest = halvo::parseOneValue(bytes);
  if (!manifest) return 0;

  halvo::Device device;
  device.ip = "10.77.0.11";
  device.board = halvo::asStringAny(halvo::member(*manifest, "board"));
  device.id = halvo::asStringAny(halvo::member(*manifest, "device_id"));
  checkChoices(*manifest, device);
  checkBoards(halvo::asStringAny(halvo::member(*manifest, "channel")), device.board);

  const auto auth = halvo::normalizeAuthMap(halvo::member(*manifest, "auth"));
  if (auth) {
    FUZZ_CHECK(auth->is_object() && !auth->empty());
    for (const auto& [key, value] : auth->items()) {
      FUZZ_CHECK(key == "require_commissioned" || key == "device_id" || key == "chip_id" ||
                 key == "se_pubkey_sha256");
      if (key != "require_commissioned")
        FUZZ_CHECK(value.is_string() && !value.get<std::string>().empty());
    }
    if (auth->contains("se_pubkey_sha256")) {
      const auto key = (*auth)["se_pubkey_sha256"].get<std::string>();
      FUZZ_CHECK(key == halvo::toLower(key));
    }
  }
  checkImages(*manifest, auth ? *auth : json::object());
  return 0;
}
