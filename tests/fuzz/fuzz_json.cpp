// Outside bytes through the JSON helpers: exactly one value or nothing, and whatever the
// writers produce parses back to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "fuzz_check.h"

using halvo::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto value = halvo::parseOneValue(bytes);
  FUZZ_CHECK(value.has_value() == halvo::isOneValue(bytes));

  const auto object = halvo::parseOneObject(bytes);
  if (object) FUZZ_CHECK(object->is_object());
  if (!value) {
    FUZZ_CHECK(!object);
    return 0;
  }
  for (const auto& text : {halvo::dumpCompact(*value), halvo::dumpIndented(*value)}) {
    FUZZ_CHECK(text.find_first_of("<>&") == std::string::npos);
    const auto back = halvo::parseOneValue(text);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *value);
  }
  return 0;
}
