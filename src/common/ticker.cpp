#include "common/ticker.h"

#include <condition_variable>
#include <mutex>

namespace halvo {

bool sleepUntil(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any wake;
  std::unique_lock lock(m);
  // Nothing notifies the variable: only the deadline or the stop request end the wait.
  wake.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

void runTicker(std::chrono::milliseconds period, const std::function<void()>& fn,
               std::stop_token stop) {
  using clock = std::chrono::steady_clock;
  auto next = clock::now() + period;
  while (sleepUntil(next, stop)) {
    fn();
    const auto now = clock::now();
    next += period;
    // Ticks that fell due while fn ran: keep the latest one pending, drop the others.
    while (next + period <= now) next += period;
  }
}

}  // namespace halvo
