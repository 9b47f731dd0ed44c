#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace halvo {

// The fields of a firmware upload, as the caller gives them.
struct FirmwareForm {
  std::string_view target;    // trimmed and lower-cased; "app" when empty
  bool reboot = false;        // "1" or "0"
  std::string_view manifest;  // a part only when not blank
  std::string_view fileName;  // "firmware.bin" when blank
  std::string_view image;
};

// The form/data document as three pieces sent in turn. The image is the last part's content,
// so everything before it is one piece and the closing delimiter another; the image stays a
// view of the caller's bytes and is never copied.
struct FirmwareMultipart {
  std::string contentType;  // multipart/form-data; boundary=...
  std::string head;         // the text parts and the file part's header
  std::string_view image;
  std::string tail;  // the closing delimiter
  int64_t size() const { return static_cast<int64_t>(head.size() + image.size() + tail.size()); }
};

struct MultipartBody {
  std::string contentType;  // multipart/form-data; boundary=...
  std::string body;
};

// 60 hexadecimal digits from 30 random bytes.
Result<std::string> randomBoundary();
FirmwareMultipart firmwareMultipartPieces(const FirmwareForm& form, const std::string& boundary);
// The same document in one string: head, image and tail joined.
MultipartBody buildFirmwareMultipart(const FirmwareForm& form, const std::string& boundary);
// Backslash and double quote escaped with a backslash; line breaks percent-encoded, so a
// name can never end its header line.
std::string escapeQuotes(std::string_view s);

}  // namespace halvo
