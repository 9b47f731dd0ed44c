/*
 * Polls a condition against the steady clock, which wall-clock changes do not move, and checks
 * once more at the limit.
 */
#include "testkit/wait.h"

#include <thread>

namespace halvo::test {

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace halvo::test
