// The support record built from any texts. Byte 0 picks how many controllers are attached
// (0-3); the rest, split at 0x1E, fills the name, e-mail, message and then each attachment's
// fields in turn. The record is one JSON object with its keys in byte order and no raw < > &;
// the texts come back as given (when valid UTF-8) and the raw JSON fields as the values they
// hold, or as a string of their bytes when they hold none.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "fuzz_check.h"
#include "support/support_record.h"

namespace {

using halvo::json;
using ordered = nlohmann::ordered_json;

bool validUTF8(std::string_view s) {
  try {
    (void)json(std::string(s)).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

std::vector<std::string> split(std::string_view rest) {
  std::vector<std::string> fields;
  while (true) {
    const auto cut = rest.find('\x1e');
    fields.emplace_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) return fields;
    rest.remove_prefix(cut + 1);
  }
}

void checkText(const json& object, const char* key, const std::string& text, bool keptWhenEmpty) {
  if (text.empty() && !keptWhenEmpty) {
    FUZZ_CHECK(!object.contains(key));
    return;
  }
  FUZZ_CHECK(object.contains(key) && object[key].is_string());
  if (validUTF8(text)) FUZZ_CHECK(object[key].get<std::string>() == text);
}

void checkRaw(const json& object, const char* key, const std::string& raw) {
  if (raw.empty()) {
    FUZZ_CHECK(!object.contains(key));
    return;
  }
  FUZZ_CHECK(object.contains(key));
  const auto compact = halvo::compactRawJSON(raw);
  FUZZ_CHECK(compact.find_first_of("<>&") == std::string::npos);
  FUZZ_CHECK(halvo::parseOneValue(compact) == object[key]);
  if (const auto value = halvo::parseOneValue(raw)) {
    FUZZ_CHECK(object[key] == *value);
  } else if (validUTF8(raw)) {
    FUZZ_CHECK(object[key] == json(raw));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t count = data[0] % 4;
  auto fields = split(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  fields.resize(3 + 12 * count);
  std::vector<halvo::SupportDeviceAttachment> devices(count);
  for (size_t i = 0; i < count; ++i) {
    auto* f = &fields[3 + 12 * i];
    devices[i] = {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11]};
  }
  const json meta = halvo::supportMetadata(static_cast<int>(count), 1, fields[0]);
  const auto record =
      halvo::buildSupportRecord(fields[0], fields[1], fields[2], devices, meta, 1'765'000'000'000);

  FUZZ_CHECK(record.find_first_of("<>&") == std::string::npos);
  const auto object = halvo::parseOneObject(record);
  FUZZ_CHECK(object.has_value());
  const auto inOrder = ordered::parse(record, nullptr, false);
  FUZZ_CHECK(!inOrder.is_discarded());
  std::string previous;
  for (const auto& [key, value] : inOrder.items()) {
    FUZZ_CHECK(previous.empty() || previous < key);
    previous = key;
  }
  checkText(*object, "name", fields[0], true);
  checkText(*object, "email", fields[1], true);
  checkText(*object, "message", fields[2], true);
  FUZZ_CHECK((*object)["source"] == halvo::kSupportSource);
  FUZZ_CHECK(object->contains("meta") && object->contains("ts"));
  FUZZ_CHECK(object->contains("devices") == (count > 0));
  if (count == 0) return 0;

  const json& list = (*object)["devices"];
  FUZZ_CHECK(list.is_array() && list.size() == count);
  static constexpr const char* kTextKeys[] = {"device_id", "device", "ip", "hostname",
                                              "room",      "board",  "fw", "collected_at"};
  for (size_t i = 0; i < count; ++i) {
    const auto* f = &fields[3 + 12 * i];
    for (size_t k = 0; k < 8; ++k) checkText(list[i], kTextKeys[k], f[k], false);
    checkRaw(list[i], "config", f[8]);
    checkRaw(list[i], "event_log", f[9]);
    checkText(list[i], "persistent_events_ndjson", f[10], false);
    checkText(list[i], "error", f[11], false);
  }
  return 0;
}
