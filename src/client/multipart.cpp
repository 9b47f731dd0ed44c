#include "client/multipart.h"

#include <openssl/rand.h>

#include "common/text.h"

namespace halvo {

Result<std::string> randomBoundary() {
  unsigned char bytes[30];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    return Error{"multipart boundary: no random bytes", ErrorKind::LocalFailure};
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

FirmwareMultipart firmwareMultipartPieces(const FirmwareForm& form, const std::string& boundary) {
  const auto target = toLower(trim(form.target));
  const std::string fileName = isBlank(form.fileName) ? "firmware.bin" : std::string(form.fileName);
  const std::string open = "--" + boundary + "\r\n";
  const std::string between = "\r\n--" + boundary + "\r\n";
  auto field = [](std::string_view name, std::string_view content) {
    return "Content-Disposition: form-data; name=\"" + escapeQuotes(name) + "\"\r\n\r\n" +
           std::string(content);
  };

  FirmwareMultipart out;
  out.contentType = "multipart/form-data; boundary=" + boundary;
  out.head = open + field("target", target.empty() ? std::string_view("app") : target);
  out.head += between + field("reboot", form.reboot ? "1" : "0");
  if (!isBlank(form.manifest)) out.head += between + field("manifest", form.manifest);
  out.head += between + "Content-Disposition: form-data; name=\"firmware\"; filename=\"" +
              escapeQuotes(fileName) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  out.image = form.image;
  out.tail = "\r\n--" + boundary + "--\r\n";
  return out;
}

MultipartBody buildFirmwareMultipart(const FirmwareForm& form, const std::string& boundary) {
  const auto pieces = firmwareMultipartPieces(form, boundary);
  MultipartBody out;
  out.contentType = pieces.contentType;
  out.body.reserve(static_cast<size_t>(pieces.size()));
  out.body += pieces.head;
  out.body += pieces.image;
  out.body += pieces.tail;
  return out;
}

}  // namespace halvo
