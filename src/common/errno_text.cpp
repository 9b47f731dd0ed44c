#include "common/errno_text.h"

namespace halvo {

std::string errnoPhrase(long err) {
  const auto phrase = knownErrnoPhrase(err);
  return phrase.empty() ? "errno " + std::to_string(err) : std::string(phrase);
}

}  // namespace halvo
