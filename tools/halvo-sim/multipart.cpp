#include "multipart.h"

#include "common/text.h"

namespace halvo::sim {
namespace {

constexpr size_t kMaxHeaderBlock = 8192;

std::string_view trimAscii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads one parameter value at s[pos]: a quoted string with backslash escapes, or a token.
std::optional<std::string> readParamValue(std::string_view s, size_t& pos) {
  std::string out;
  if (pos < s.size() && s[pos] == '"') {
    for (++pos; pos < s.size(); ++pos) {
      if (s[pos] == '\\' && pos + 1 < s.size()) {
        out.push_back(s[++pos]);
      } else if (s[pos] == '"') {
        ++pos;
        return out;
      } else {
        out.push_back(s[pos]);
      }
    }
    return std::nullopt;  // unterminated
  }
  while (pos < s.size() && s[pos] != ';') out.push_back(s[pos++]);
  return std::string(trimAscii(out));
}

struct HeaderValue {
  std::string type;                                         // lower-cased
  std::vector<std::pair<std::string, std::string>> params;  // names lower-cased
};

// "type; a=1; b="x"" split into its type and parameters.
std::optional<HeaderValue> parseHeaderValue(std::string_view s) {
  HeaderValue out;
  size_t pos = s.find(';');
  out.type = toLower(trimAscii(s.substr(0, pos)));
  while (pos != std::string_view::npos && pos < s.size()) {
    ++pos;  // past ';'
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
    if (pos >= s.size()) break;
    const size_t eq = s.find('=', pos);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name = toLower(trimAscii(s.substr(pos, eq - pos)));
    pos = eq + 1;
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
    auto value = readParamValue(s, pos);
    if (!value) return std::nullopt;
    out.params.emplace_back(std::move(name), std::move(*value));
    while (pos < s.size() && s[pos] != ';') {
      if (s[pos] != ' ' && s[pos] != '\t') return std::nullopt;
      ++pos;
    }
  }
  return out;
}

const std::string* param(const HeaderValue& v, std::string_view name) {
  for (const auto& [n, value] : v.params) {
    if (n == name) return &value;
  }
  return nullptr;
}

// After a delimiter: optional transport padding, then CRLF.
bool skipLineEnd(std::string_view body, size_t& pos) {
  while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
  if (body.substr(pos, 2) != "\r\n") return false;
  pos += 2;
  return true;
}

Status readPartHeaders(std::string_view body, size_t& pos, FormPart& part,
                       const std::string& where) {
  const size_t start = pos;
  bool disposition = false;
  while (body.substr(pos, 2) != "\r\n") {
    const size_t end = body.find("\r\n", pos);
    if (end == std::string_view::npos || end - start > kMaxHeaderBlock)
      return Error{where + ": headers do not end", ErrorKind::BadInput};
    const std::string_view line = body.substr(pos, end - pos);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      return Error{where + ": header line without a colon", ErrorKind::BadInput};
    const std::string_view name = trimAscii(line.substr(0, colon));
    const std::string_view value = trimAscii(line.substr(colon + 1));
    if (equalFold(name, "Content-Disposition")) {
      auto v = parseHeaderValue(value);
      if (!v || v->type != "form-data")
        return Error{where + ": Content-Disposition is not form-data", ErrorKind::BadInput};
      const std::string* n = param(*v, "name");
      if (!n) return Error{where + ": Content-Disposition has no name", ErrorKind::BadInput};
      part.name = *n;
      if (const std::string* f = param(*v, "filename")) part.fileName = *f;
      disposition = true;
    } else if (equalFold(name, "Content-Type")) {
      part.contentType = std::string(value);
    }
    pos = end + 2;
  }
  pos += 2;
  if (!disposition) return Error{where + ": no Content-Disposition header", ErrorKind::BadInput};
  return {};
}

}  // namespace

Result<std::vector<FormPart>> parseFormData(std::string_view contentType, std::string_view body) {
  auto type = parseHeaderValue(contentType);
  if (!type || type->type != "multipart/form-data")
    return Error{"Content-Type is not multipart/form-data", ErrorKind::BadInput};
  const std::string* boundary = param(*type, "boundary");
  if (!boundary || boundary->empty())
    return Error{"Content-Type names no boundary", ErrorKind::BadInput};
  if (boundary->size() > 70)
    return Error{"boundary longer than 70 characters", ErrorKind::BadInput};

  const std::string dash = "--" + *boundary;
  const std::string delimiter = "\r\n" + dash;
  size_t pos = 0;
  if (body.substr(0, dash.size()) == dash) {
    pos = dash.size();
  } else {
    const size_t first = body.find(delimiter);  // after a preamble
    if (first == std::string_view::npos)
      return Error{"body does not contain the boundary", ErrorKind::BadInput};
    pos = first + delimiter.size();
  }

  std::vector<FormPart> parts;
  while (true) {
    if (pos >= body.size()) return Error{"closing boundary missing", ErrorKind::BadInput};
    if (body.substr(pos, 2) == "--") {
      if (parts.empty()) return Error{"body holds no parts", ErrorKind::BadInput};
      return parts;  // anything after the closing delimiter is epilogue
    }
    const std::string where = "part " + std::to_string(parts.size() + 1);
    if (!skipLineEnd(body, pos))
      return Error{where + ": boundary line does not end in CRLF", ErrorKind::BadInput};
    if (pos == body.size()) return Error{"closing boundary missing", ErrorKind::BadInput};
    FormPart part;
    if (auto st = readPartHeaders(body, pos, part, where); !st) return st.failure();
    const size_t end = body.find(delimiter, pos);
    if (end == std::string_view::npos)
      return Error{"closing boundary missing", ErrorKind::BadInput};
    part.data = body.substr(pos, end - pos);
    parts.push_back(std::move(part));
    pos = end + delimiter.size();
  }
}

}  // namespace halvo::sim
