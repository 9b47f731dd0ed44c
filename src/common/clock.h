#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace halvo {

// Wall clock in Unix milliseconds. Components take one of these so tests can move time.
using WallClock = std::function<int64_t()>;

int64_t systemNowMs();
inline WallClock systemClock() {
  return &systemNowMs;
}

// Local time as RFC 3339 with whole seconds and the offset: 2026-03-14T09:15:02+01:00, or
// with "Z" when the local offset is zero.
std::string localRFC3339(int64_t unixMs);

}  // namespace halvo
