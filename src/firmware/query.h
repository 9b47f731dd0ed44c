#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace halvo {

// An address cut at its query and fragment, so the query can be written again while the rest
// stays exactly as configured.
struct AddressParts {
  std::string base;
  std::string query;     // without "?"
  std::string fragment;  // without "#"
  bool hasFragment = false;
};

AddressParts splitAddress(std::string_view address);
// base, then "?query" when the query is not empty, then "#fragment" when there was one.
std::string joinAddress(const AddressParts& parts);

// Form-encoded query values by key; keys in byte order. Pairs that do not decode are dropped.
using QueryValues = std::map<std::string, std::vector<std::string>>;
QueryValues parseQuery(std::string_view query);
// Keys in ascending order, keys and values percent-encoded, spaces as "+".
std::string encodeQuery(const QueryValues& values);

}  // namespace halvo
