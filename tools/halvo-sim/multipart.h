#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace halvo::sim {

// One part of a multipart/form-data body. data points into the body it came from.
struct FormPart {
  std::string name;
  std::optional<std::string> fileName;
  std::string contentType;  // empty when the part carries none
  std::string_view data;
};

// Strict reader of a multipart/form-data body (RFC 7578 on RFC 2046) given the request's
// Content-Type value. The error says what is wrong, e.g. "closing boundary missing".
Result<std::vector<FormPart>> parseFormData(std::string_view contentType, std::string_view body);

}  // namespace halvo::sim
