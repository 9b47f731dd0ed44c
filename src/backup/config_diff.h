#pragma once

#include <string>
#include <vector>

#include "common/json.h"

namespace halvo {

// One changed leaf between two configurations, named by its JSON pointer.
enum class ChangeKind { Added, Removed, Changed };

struct ConfigChange {
  ChangeKind kind = ChangeKind::Changed;
  std::string path;  // JSON pointer, "" for the whole document
  json before;       // Removed, Changed
  json after;        // Added, Changed

  bool operator==(const ConfigChange&) const = default;
};

// The changes that turn `from` into `to`, read from the JSON library's RFC 6902 patch, so key
// order and spacing never count. The patch adds and removes whole subtrees; those are spread
// into one entry per leaf (an empty object or array is a leaf), so a new section lists each of
// its values. An element added at an array's end is named by its index, not by "-". A value
// replaced by one of another type is one Changed entry unless both are containers, which are
// spread into the old leaves removed and the new ones added. In patch order: by path, as the
// library walks the documents.
std::vector<ConfigChange> configDifferences(const json& from, const json& to);

// "+ /path: NEW", "- /path: OLD", "~ /path: OLD -> NEW", values as compact JSON.
std::string changeLine(const ConfigChange& change);

// The first path at which the two differ, or empty when they are equal as JSON values.
std::string firstDifference(const json& from, const json& to);

}  // namespace halvo
