#include "common/ticker.h"

#include <thread>

namespace halvo {

void runTicker(std::chrono::milliseconds period, const std::function<void()>& fn) {
  using clock = std::chrono::steady_clock;
  auto next = clock::now() + period;
  for (;;) {
    std::this_thread::sleep_until(next);
    fn();
    const auto now = clock::now();
    next += period;
    // Ticks that fell due while fn ran: keep the latest one pending, drop the others.
    while (next + period <= now) next += period;
  }
}

}  // namespace halvo
