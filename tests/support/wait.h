#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace halvo::test {

// Polls cond every few milliseconds until it holds or the limit passes; returns its last value.
bool waitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds limit = std::chrono::seconds(5));

// halvoctl's discovery option for tests, "--seconds N": one second, but longer under
// ThreadSanitizer, whose slowdown leaves a one-second sweep short of the controllers.
std::string discoveryWindow();

}  // namespace halvo::test
