#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace halvo::sim {

// Pauses that end early when their server restarts or the simulator stops, so a slow answer
// never holds up a restart or the exit.
class Pauses {
 public:
  // True when the whole pause passed; false when it was cut short.
  bool pause(int64_t ms) {
    std::unique_lock lock(mu_);
    const uint64_t start = generation_;
    return !cv_.wait_for(lock, std::chrono::milliseconds(ms),
                         [&] { return ended_ || generation_ != start; });
  }

  // Cuts short every pause running now.
  void interrupt() {
    {
      std::lock_guard lock(mu_);
      ++generation_;
    }
    cv_.notify_all();
  }

  // Cuts short every pause, now and later.
  void end() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }

  bool ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;
  bool ended_ = false;
};

}  // namespace halvo::sim
