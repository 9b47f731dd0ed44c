#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace halvo {

// The addresses of the entries an operator added, in the order written, each once, and the
// entries refused with why.
struct AddedAddresses {
  std::vector<std::string> addresses;
  std::vector<Error> refused;
};

AddedAddresses expandAddressEntries(const std::vector<std::string>& entries);

}  // namespace halvo
