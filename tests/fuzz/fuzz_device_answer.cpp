// A controller's answer as the device client sees it: any status and body. The first two bytes
// give the status; the rest is the body. Error texts keep the status and the body whole, the
// answer always decodes to a map, and setting an error's kind never changes its text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/device_api.h"
#include "client/transport_error.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const long status = (long{data[0]} << 8) | data[1];
  const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);

  const auto error = halvo::httpStatusError(status, body).text;
  FUZZ_CHECK(error.find(std::to_string(status)) != std::string::npos);
  FUZZ_CHECK(error.ends_with(body));

  const auto result = halvo::decodeResultMap(body);
  FUZZ_CHECK(result.is_object());
  if (!body.empty()) {
    const auto parsed = halvo::parseOneObject(body);
    FUZZ_CHECK(parsed ? result == *parsed : (result == halvo::json{{"raw", body}}));
  }
  const auto refusal = halvo::apiResponseError(result);
  if (result.empty()) FUZZ_CHECK(refusal.empty());

  const auto answered = halvo::controllerStatusError(status, body);
  FUZZ_CHECK(answered.text == error);
  FUZZ_CHECK((answered.kind == halvo::ErrorKind::ControllerRefused) ==
             (status == 401 || status == 403));
  FUZZ_CHECK(halvo::otaApplyError(answered, status, body).text == error);
  FUZZ_CHECK(halvo::controllerRefusal(refusal).text == refusal);
  const auto wrapped =
      halvo::requestError("GET", "http://10.77.0.11/api/state", error, halvo::ErrorKind::Other)
          .text;
  FUZZ_CHECK(wrapped.find(error) != std::string::npos);
  return 0;
}
