/*
 * Writes a support message as JSON text by appending to one string in a set key order, instead of
 * building a document tree first. Text values go through the JSON writer; the config and event log
 * a controller sent are copied byte by byte, so their numbers and member order stay as sent. That
 * copy relies on a check made beforehand that the bytes are one JSON value. Small helpers beside
 * it gather the metadata that goes into the record and count the attachments that carry errors.
 */
#include "support/support_record.h"

#include <ctime>

#include "common/clock.h"
#include "common/text.h"

namespace halvo {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

std::string jsonString(std::string_view text) {
  return dumpCompact(json(std::string(text)));
}

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Copies one string's inside (from just after its opening quote), up to and including the
// closing quote; returns the index after it.
size_t copyStringBody(std::string_view raw, size_t i, std::string& out) {
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == '"') {
      out += c;
      return i + 1;
    }
    if (c == '\\' && i + 1 < raw.size()) {
      // A lone surrogate escape would make the whole record unreadable to a strict parser.
      const int n = unicodeEscapeLength(raw, i);
      if (n == 0) {
        out += kReplacement;
        i += 6;
      } else {
        // A negative length means some other escape, taken as two characters. Copying \" as a pair
        // keeps its quote from ending the string early.
        const size_t length = n > 0 ? static_cast<size_t>(n) : 2;
        out.append(raw.substr(i, length));
        i += length;
      }
    } else if (c == '<') {
      // In valid JSON these three characters occur inside strings only, so escaping them here
      // covers the whole value.
      out += "\\u003c", ++i;
    } else if (c == '>') {
      out += "\\u003e", ++i;
    } else if (c == '&') {
      out += "\\u0026", ++i;
    } else if (static_cast<unsigned char>(c) < 0x80) {
      out += c, ++i;
    } else {
      size_t subpart = 0;
      if (const size_t n = wellFormedLength(raw, i, subpart); n > 0) {
        out.append(raw.substr(i, n));
        i += n;
      } else {
        // One replacement stands for the whole run of subpart bytes, and the copy resumes after
        // it.
        out += kReplacement;
        i += subpart;
      }
    }
  }
  return i;
}

// The calls for one object share first: an empty value returns before touching it, so the first
// field really written gets no comma, whichever it is.
void appendField(std::string& out, bool& first, const char* key, const std::string& value,
                 bool raw) {
  if (value.empty()) return;
  if (!first) out += ',';
  first = false;
  out += '"';
  out += key;
  out += "\":";
  out += raw ? compactRawJSON(value) : jsonString(value);
}

}  // namespace

std::string compactRawJSON(std::string_view raw) {
  if (!isOneValue(raw)) return jsonString(raw);
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i++];
    // White space is dropped here between tokens only, because copyStringBody consumes the strings
    // whole: { "a b" : 1 } becomes {"a b":1}.
    if (isJsonSpace(c)) continue;
    out += c;
    if (c == '"') i = copyStringBody(raw, i, out);
  }
  return out;
}

std::string supportAttachmentJSON(const SupportDeviceAttachment& a) {
  std::string out = "{";
  bool first = true;
  appendField(out, first, "device_id", a.deviceID, false);
  appendField(out, first, "device", a.deviceName, false);
  appendField(out, first, "ip", a.ip, false);
  appendField(out, first, "hostname", a.hostname, false);
  appendField(out, first, "room", a.room, false);
  appendField(out, first, "board", a.board, false);
  appendField(out, first, "fw", a.firmware, false);
  appendField(out, first, "collected_at", a.collectedAt, false);
  appendField(out, first, "config", a.config, true);
  appendField(out, first, "event_log", a.eventLog, true);
  appendField(out, first, "persistent_events_ndjson", a.persistentEventsNDJSON, false);
  appendField(out, first, "error", a.collectionErrors, false);
  out += '}';
  return out;
}

std::string buildSupportRecord(const std::string& name, const std::string& email,
                               const std::string& message,
                               const std::vector<SupportDeviceAttachment>& devices,
                               const json& meta, int64_t nowMs) {
  // Only a reservation to save reallocations; escapes may make the record longer, and the string
  // then grows.
  size_t estimate = 256 + name.size() + email.size() + message.size();
  for (const auto& d : devices) {
    estimate += 512 + d.config.size() + d.eventLog.size() + d.persistentEventsNDJSON.size() +
                d.collectionErrors.size();
  }
  std::string out;
  out.reserve(estimate);
  out += '{';
  if (!devices.empty()) {
    out += "\"devices\":[";
    for (size_t i = 0; i < devices.size(); ++i) {
      if (i > 0) out += ',';
      out += supportAttachmentJSON(devices[i]);
    }
    // The comma can be written at once because "email" always follows, even when it is empty.
    out += "],";
  }
  out += "\"email\":" + jsonString(email);
  out += ",\"message\":" + jsonString(message);
  if (meta.is_object() && !meta.empty()) out += ",\"meta\":" + dumpCompact(meta);
  out += ",\"name\":" + jsonString(name);
  out += ",\"source\":" + jsonString(kSupportSource);
  out += ",\"ts\":" + jsonString(localRFC3339(nowMs));
  out += '}';
  return out;
}

std::string jsonEscapeForMock(std::string_view text) {
  const std::string quoted = jsonString(text);
  // Keeps size() - 2 from wrapping around on a text too short to hold two quotes.
  if (quoted.size() < 2) return {};
  return quoted.substr(1, quoted.size() - 2);
}

json supportMetadata(int discoveredCount, int selectedCount, const std::string& attachmentsDir) {
  json meta = {
      {"app_version", kSupportAppVersion},
      {"discovered_device_cnt", discoveredCount},
      {"selected_device_cnt", selectedCount},
  };
  if (!isBlank(attachmentsDir)) meta["local_attachments_dir"] = attachmentsDir;
  return meta;
}

int countFetchFailures(const std::vector<SupportDeviceAttachment>& devices) {
  int failures = 0;
  for (const auto& d : devices) {
    if (!isBlank(d.collectionErrors)) ++failures;
  }
  return failures;
}

}  // namespace halvo
