#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace halvo {

inline constexpr const char* kNameRequired = "name is required";
inline constexpr const char* kEmailRequired = "email is required";
inline constexpr const char* kEmailInvalid = "enter a valid email";
inline constexpr const char* kMessageRequired = "message is required";

// The problem with a name text, if any: blank.
std::optional<std::string> validateSupportName(const std::string& text);
// The problem with an e-mail text, if any: blank, or without both "@" and "." somewhere.
std::optional<std::string> validateSupportEmail(const std::string& text);
// The problem with a message text, if any: blank.
std::optional<std::string> validateSupportMessage(const std::string& text);
// Every problem of a message form in the order shown: name, e-mail, message.
std::vector<std::string> supportMessageProblems(const std::string& name, const std::string& email,
                                                const std::string& message);

// A message is a few paragraphs; a file past this is a mistake (a log, a device, a FIFO).
inline constexpr uint64_t kMessageFileLimit = 1024 * 1024;
// The text of a message file, read with that bound; what is not a regular file or is larger is
// refused before anything is sent.
Result<std::string> readMessageFile(const std::string& path);

}  // namespace halvo
