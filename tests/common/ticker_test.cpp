#include "common/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace halvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Ticker, AStopRequestEndsTheWaitAtOnce) {
  std::atomic<int> ticks{0};
  std::jthread task([&](std::stop_token stop) {
    runTicker(
        1h, [&] { ++ticks; }, stop);
  });
  const auto t0 = Clock::now();
  task.request_stop();
  task.join();
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_EQ(ticks, 0);
  EXPECT_FALSE(sleepUntil(Clock::now() + 1h, task.get_stop_token()));
  EXPECT_TRUE(sleepUntil(Clock::now() + 1ms, {}));
}

}  // namespace
}  // namespace halvo
