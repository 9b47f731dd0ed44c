// settings.json as found on disk: any bytes decode to settings without a fault, and what the
// program writes back decodes to the same settings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/app_config.h"
#include "common/json.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto config = halvo::decodeAppConfig(bytes);
  const auto written = halvo::encodeAppConfig(config);
  FUZZ_CHECK(halvo::parseOneObject(written).has_value());
  FUZZ_CHECK(halvo::decodeAppConfig(written) == config);
  return 0;
}
