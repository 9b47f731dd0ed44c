#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include "fleet.h"

namespace halvo::sim {

// The faults of one server, with the uses each has left.
class FaultPlan {
 public:
  explicit FaultPlan(std::vector<Fault> faults);

  // The first fault of this kind that matches the path and has uses left; takes one use.
  // Null when none applies.
  const Fault* take(FaultKind kind, std::string_view path);
  bool has(FaultKind kind) const;

 private:
  std::vector<Fault> faults_;
  std::vector<int64_t> left_;  // -1: unlimited
  std::mutex mu_;
};

}  // namespace halvo::sim
