#include "client/multipart.h"

#include <openssl/rand.h>

#include <vector>

#include "client/large_pages.h"
#include "common/text.h"

namespace halvo {

Result<std::string> randomBoundary() {
  unsigned char bytes[30];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error{"multipart boundary: no random bytes"};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string escapeQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

MultipartBody buildFirmwareMultipart(const FirmwareForm& form, const std::string& boundary) {
  const auto target = toLower(trim(form.target));
  const std::string fileName = isBlank(form.fileName) ? "firmware.bin" : std::string(form.fileName);

  // Each part: its head (after the delimiter line) and its content.
  struct Part {
    std::string head;
    std::string_view content;
  };
  auto field = [](std::string_view name) {
    return "Content-Disposition: form-data; name=\"" + escapeQuotes(name) + "\"\r\n\r\n";
  };
  std::vector<Part> parts;
  parts.push_back({field("target"), target.empty() ? std::string_view("app") : target});
  parts.push_back({field("reboot"), form.reboot ? "1" : "0"});
  if (!isBlank(form.manifest)) parts.push_back({field("manifest"), form.manifest});
  parts.push_back({"Content-Disposition: form-data; name=\"firmware\"; filename=\"" +
                       escapeQuotes(fileName) +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n",
                   form.image});

  const std::string open = "--" + boundary + "\r\n";
  const std::string between = "\r\n--" + boundary + "\r\n";
  const std::string close = "\r\n--" + boundary + "--\r\n";
  size_t size = open.size() + close.size() + between.size() * (parts.size() - 1);
  for (const auto& p : parts) size += p.head.size() + p.content.size();

  MultipartBody out;
  out.contentType = "multipart/form-data; boundary=" + boundary;
  out.body.reserve(size);
  preferLargePages(out.body);
  for (size_t i = 0; i < parts.size(); ++i) {
    out.body += i == 0 ? open : between;
    out.body += parts[i].head;
    out.body += parts[i].content;
  }
  out.body += close;
  return out;
}

}  // namespace halvo
