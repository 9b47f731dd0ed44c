#pragma once

#include <chrono>
#include <functional>

namespace halvo::test {

// Polls cond every few milliseconds until it holds or the limit passes; returns its last value.
bool waitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace halvo::test
