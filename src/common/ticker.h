#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace halvo {

// Calls fn every period, first one period after the call, until stop is requested. Ticks
// never pile up: while fn runs at most one further tick waits (and is served as soon as fn
// returns); the rest are dropped.
void runTicker(std::chrono::milliseconds period, const std::function<void()>& fn,
               std::stop_token stop);

// Sleeps until the deadline or until stop is requested; false when stopped.
bool sleepUntil(std::chrono::steady_clock::time_point deadline, std::stop_token stop);

}  // namespace halvo
