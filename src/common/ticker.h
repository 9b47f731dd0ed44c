#pragma once

#include <chrono>
#include <functional>

namespace halvo {

// Calls fn every period, first one period after the call. Ticks never pile up: while fn
// runs at most one further tick waits (and is served as soon as fn returns); the rest are
// dropped. Never returns.
[[noreturn]] void runTicker(std::chrono::milliseconds period, const std::function<void()>& fn);

}  // namespace halvo
