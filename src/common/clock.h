#pragma once

#include <cstdint>
#include <functional>

namespace halvo {

// Wall clock in Unix milliseconds. Components take one of these so tests can move time.
using WallClock = std::function<int64_t()>;

int64_t systemNowMs();
inline WallClock systemClock() {
  return &systemNowMs;
}

}  // namespace halvo
