#pragma once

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

struct MultipartBody {
  std::string contentType;  // multipart/form-data; boundary=...
  std::string body;
};

// 60 hexadecimal digits from 30 random bytes.
Result<std::string> randomBoundary();
// The whole form/data document, built in one allocation of its exact size.
MultipartBody buildFirmwareMultipart(const FirmwareForm& form, const std::string& boundary);
// Backslash and double quote escaped with a backslash; line breaks percent-encoded, so a
// name can never end its header line.
std::string escapeQuotes(std::string_view s);

}  // namespace halvo
