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

class Agent;

// Hands the entries' addresses to the agent's sweep; the refused entries' errors.
std::vector<Error> useAddedEntries(Agent& agent, const std::vector<std::string>& entries);

// The settings file's "extra_addresses" after adding the entry (trimmed; once), the file's
// other keys kept; a refused entry, a settings file that cannot be read and a failed write
// change nothing and say why.
Result<std::vector<std::string>> saveAddedEntry(const std::string& entry);
// The same after removing every entry equal to this one.
Result<std::vector<std::string>> removeAddedEntry(const std::string& entry);

}  // namespace halvo
