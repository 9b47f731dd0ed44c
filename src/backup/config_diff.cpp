/*
 * Turns the patch between two JSON documents into a flat list of changes and renders a change as
 * one line of text. The old document supplies the earlier values, which the patch leaves out.
 * Arrays are compared by position: [1,2] to [0,1,2] gives changes at /0 and /1 and an addition at
 * /2.
 */
#include "backup/config_diff.h"

#include <map>

namespace halvo {
namespace {

// A JSON pointer's reference token: "~" and "/" escaped (RFC 6901).
std::string escapeToken(const std::string& key) {
  // One pass over the key keeps the "~" of a new "~1" from being escaped again: "a/b~c" becomes
  // "a~1b~0c".
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

bool isSpreadable(const json& value) {
  return (value.is_object() || value.is_array()) && !value.empty();
}

// Every leaf under path, as the kind of change; an empty container is a leaf.
void spread(ChangeKind kind, const std::string& path, const json& value,
            std::vector<ConfigChange>& out) {
  if (!isSpreadable(value)) {
    ConfigChange change{kind, path, json(), json()};
    (kind == ChangeKind::Removed ? change.before : change.after) = value;
    out.push_back(std::move(change));
    return;
  }
  if (value.is_object()) {
    for (const auto& [key, member] : value.items())
      spread(kind, path + "/" + escapeToken(key), member, out);
    return;
  }
  for (size_t i = 0; i < value.size(); ++i)
    spread(kind, path + "/" + std::to_string(i), value[i], out);
}

// The value at a pointer of the patch, or null when there is none.
json valueAt(const json& document, const std::string& path) {
  const json::json_pointer pointer(path);
  return document.contains(pointer) ? document.at(pointer) : json();
}

std::string parentOf(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

std::string shown(const json& value) {
  // Invalid UTF-8 is replaced in the text; the default handler would throw.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::vector<ConfigChange> configDifferences(const json& from, const json& to) {
  std::vector<ConfigChange> out;
  // "/-" appends; the patch appends only past the end of the old array, one element each.
  std::map<std::string, size_t> appended;
  for (const auto& op : json::diff(from, to)) {
    const std::string kind = op.at("op").get<std::string>();
    std::string path = op.at("path").get<std::string>();
    if (kind == "add") {
      if (path.ends_with("/-")) {
        const std::string parent = parentOf(path);
        // The old array's size is stored only at the first append, then counts up: two appends to
        // a two-element /a become /a/2 and /a/3.
        auto [it, fresh] = appended.try_emplace(parent, valueAt(from, parent).size());
        path = parent + "/" + std::to_string(it->second++);
      }
      spread(ChangeKind::Added, path, op.at("value"), out);
    } else if (kind == "remove") {
      // Old indexes hold here because the patch drops surplus array elements from the highest
      // index down.
      spread(ChangeKind::Removed, path, valueAt(from, path), out);
    } else if (kind == "replace") {
      const json before = valueAt(from, path);
      const json& after = op.at("value");
      // Two non-empty containers meet here when an object became an array or the reverse: {"x":1}
      // to [5] at /a lists /a/x as removed and /a/0 as added.
      if (isSpreadable(before) && isSpreadable(after)) {
        spread(ChangeKind::Removed, path, before, out);
        spread(ChangeKind::Added, path, after, out);
      } else {
        out.push_back(ConfigChange{ChangeKind::Changed, path, before, after});
      }
    }
  }
  return out;
}

std::string changeLine(const ConfigChange& change) {
  switch (change.kind) {
    case ChangeKind::Added:
      return "+ " + change.path + ": " + shown(change.after);
    case ChangeKind::Removed:
      return "- " + change.path + ": " + shown(change.before);
    case ChangeKind::Changed:
      break;
  }
  return "~ " + change.path + ": " + shown(change.before) + " -> " + shown(change.after);
}

std::string firstDifference(const json& from, const json& to) {
  if (from == to) return std::string();
  const auto changes = configDifferences(from, to);
  // First means patch order, in which a key new to an object follows the changes to its old keys.
  return changes.empty() ? std::string("/") : changes.front().path;
}

}  // namespace halvo
