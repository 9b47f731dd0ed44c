/*
 * Checks the texts of a support message form and returns what is wrong as ready-to-show messages,
 * with supportMessageProblems combining the single checks.
 */
#include "support/support_validation.h"

#include "common/text.h"

namespace halvo {

std::optional<std::string> validateSupportEmail(const std::string& text) {
  const std::string email = trim(text);
  if (email.empty()) return kEmailRequired;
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
  if (isBlank(name)) problems.push_back(kNameRequired);
  // Each field adds at most one problem, so the list never exceeds three.
  if (auto problem = validateSupportEmail(email)) problems.push_back(*problem);
  if (auto problem = validateSupportMessage(message)) problems.push_back(*problem);
  return problems;
}

}  // namespace halvo
