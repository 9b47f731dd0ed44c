/*
 * Checks the parts of a support message before it is sent and reads a message text from a file.
 * The checks return a problem text or nothing, and the combined one runs them independently, so a
 * form with several faults reports them together.
 */
#include "support/support_validation.h"

#include "common/files.h"
#include "common/sizes.h"
#include "common/text.h"

namespace halvo {

std::optional<std::string> validateSupportName(const std::string& text) {
  if (isBlank(text)) return kNameRequired;
  return std::nullopt;
}

std::optional<std::string> validateSupportEmail(const std::string& text) {
  const std::string email = trim(text);
  if (email.empty()) return kEmailRequired;
  // The order and place of the two characters do not matter: a.b@c passes, while a@b and a.b do
  // not.
  if (email.find('@') == std::string::npos || email.find('.') == std::string::npos)
    return kEmailInvalid;
  return std::nullopt;
}

std::optional<std::string> validateSupportMessage(const std::string& text) {
  if (isBlank(text)) return kMessageRequired;
  return std::nullopt;
}

std::vector<std::string> supportMessageProblems(const std::string& name, const std::string& email,
                                                const std::string& message) {
  std::vector<std::string> problems;
  if (auto problem = validateSupportName(name)) problems.push_back(*problem);
  if (auto problem = validateSupportEmail(email)) problems.push_back(*problem);
  if (auto problem = validateSupportMessage(message)) problems.push_back(*problem);
  return problems;
}

Result<std::string> readMessageFile(const std::string& path) {
  auto file = readFileWithin(path, kMessageFileLimit);
  // A failed read counts as bad input, just as the two refusals below do.
  if (!file) return Error{file.error(), ErrorKind::BadInput};
  switch (file->refusal) {
    case BoundedFile::Refusal::NotRegular:
      return Error{"message file " + path + " is not a regular file", ErrorKind::BadInput};
    case BoundedFile::Refusal::TooLarge:
      return Error{"message file is " + fileSizeText(file->size) + "; a message can be at most " +
                       limitText(kMessageFileLimit),
                   ErrorKind::BadInput};
    case BoundedFile::Refusal::None:
      break;
  }
  // Moves the bytes out of the local result, so up to 1 MiB of text is not copied.
  return std::move(file->bytes);
}

}  // namespace halvo
