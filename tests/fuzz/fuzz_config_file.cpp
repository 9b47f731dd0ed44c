// A configuration file chosen for a push: accepted only when it is exactly one JSON object
// with nothing before or after it, and the IO flag says whether that object has a top-level
// "io" key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "fuzz_check.h"
#include "maintenance/config_push.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto file = halvo::readConfigFile(bytes);
  // The bytes go to the controller unchanged, so they are checked as they stand: no repair.
  const auto value = halvo::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!file) {
    FUZZ_CHECK(!file.error().empty());
    FUZZ_CHECK(value.is_discarded() || !value.is_object() || !halvo::foreignFraming(bytes).empty());
    return 0;
  }
  FUZZ_CHECK(!value.is_discarded() && value.is_object());
  FUZZ_CHECK(halvo::foreignFraming(bytes).empty());
  FUZZ_CHECK(file->hasIO == value.contains("io"));
  return 0;
}
