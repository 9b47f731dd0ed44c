// The firmware upload form for any target, file name, manifest and image, read back by a small
// multipart reader of its own. Byte 0 sets the reboot flag; the rest, split at 0x1E, gives
// the target, the manifest, the file name and the image (which keeps any further 0x1E).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/multipart.h"
#include "common/text.h"
#include "fuzz_check.h"

namespace {

constexpr std::string_view kBoundary =
    "6a1f0c3e9b7d25c48e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d";

struct Part {
  std::string name;
  std::optional<std::string> fileName;  // as quoted, escapes kept
  std::string type;
  std::string content;
};

// The quoted text starting just after an opening quote, escapes kept; npos past its end when
// it is never closed.
std::optional<std::string> quoted(std::string_view s, size_t& i) {
  std::string out;
  while (i < s.size()) {
    const char c = s[i++];
    if (c == '"') return out;
    out += c;
    if (c == '\\' && i < s.size()) out += s[i++];
  }
  return std::nullopt;
}

std::optional<Part> readPart(std::string_view part) {
  const auto end = part.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  Part out;
  out.content = std::string(part.substr(end + 4));
  std::string_view headers = part.substr(0, end);
  constexpr std::string_view kDisposition = "Content-Disposition: form-data; name=\"";
  if (!headers.starts_with(kDisposition)) return std::nullopt;
  size_t i = kDisposition.size();
  auto name = quoted(headers, i);
  if (!name) return std::nullopt;
  out.name = *name;
  constexpr std::string_view kFile = "; filename=\"";
  if (headers.substr(i).starts_with(kFile)) {
    i += kFile.size();
    out.fileName = quoted(headers, i);
    if (!out.fileName) return std::nullopt;
  }
  const auto rest = headers.substr(i);
  constexpr std::string_view kType = "\r\nContent-Type: ";
  if (rest.starts_with(kType)) {
    out.type = std::string(rest.substr(kType.size()));
    if (out.type.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  } else if (!rest.empty()) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<Part>> readForm(std::string_view body) {
  const std::string open = "--" + std::string(kBoundary) + "\r\n";
  const std::string delimiter = "\r\n--" + std::string(kBoundary);
  if (!body.starts_with(open)) return std::nullopt;
  body.remove_prefix(open.size());
  std::vector<Part> parts;
  while (true) {
    const auto cut = body.find(delimiter);
    if (cut == std::string_view::npos) return std::nullopt;
    auto part = readPart(body.substr(0, cut));
    if (!part) return std::nullopt;
    parts.push_back(std::move(*part));
    body.remove_prefix(cut + delimiter.size());
    if (body == "--\r\n") return parts;
    if (!body.starts_with("\r\n")) return std::nullopt;
    body.remove_prefix(2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view fields[4];
  for (int i = 0; i < 3; ++i) {
    const auto cut = rest.find('\x1e');
    fields[i] = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  fields[3] = rest;
  // The boundary is picked at random for each upload so it never occurs in the contents; a
  // fixed one here may, and such an input says nothing.
  const auto target = halvo::toLower(halvo::trim(fields[0]));
  for (std::string_view field : {fields[1], fields[2], fields[3], std::string_view(target)})
    if (field.find(kBoundary) != std::string_view::npos) return 0;

  const halvo::FirmwareForm form{fields[0], (data[0] & 1) != 0, fields[1], fields[2], fields[3]};
  const auto boundary = std::string(kBoundary);
  const auto pieces = halvo::firmwareMultipartPieces(form, boundary);
  const auto whole = halvo::buildFirmwareMultipart(form, boundary);
  FUZZ_CHECK(whole.contentType == "multipart/form-data; boundary=" + boundary);
  FUZZ_CHECK(pieces.contentType == whole.contentType);
  FUZZ_CHECK(static_cast<int64_t>(whole.body.size()) == pieces.size());
  FUZZ_CHECK(whole.body == pieces.head + std::string(pieces.image) + pieces.tail);
  FUZZ_CHECK(pieces.image.data() == fields[3].data());

  const auto parts = readForm(whole.body);
  FUZZ_CHECK(parts.has_value());
  const bool withManifest = !halvo::isBlank(fields[1]);
  FUZZ_CHECK(parts->size() == (withManifest ? 4u : 3u));
  const auto& p = *parts;
  FUZZ_CHECK(p[0].name == "target" && !p[0].fileName && p[0].type.empty());
  FUZZ_CHECK(p[0].content == (target.empty() ? "app" : target));
  FUZZ_CHECK(p[1].name == "reboot" && !p[1].fileName && p[1].type.empty());
  FUZZ_CHECK(p[1].content == (form.reboot ? "1" : "0"));
  if (withManifest) {
    FUZZ_CHECK(p[2].name == "manifest" && !p[2].fileName && p[2].type.empty());
    FUZZ_CHECK(p[2].content == fields[1]);
  }
  const auto& file = p.back();
  FUZZ_CHECK(file.name == "firmware" && file.type == "application/octet-stream");
  const std::string name = halvo::isBlank(fields[2]) ? "firmware.bin" : std::string(fields[2]);
  FUZZ_CHECK(file.fileName == halvo::escapeQuotes(name));
  FUZZ_CHECK(file.fileName->find_first_of("\r\n") == std::string::npos);
  FUZZ_CHECK(file.content == fields[3]);
  return 0;
}
