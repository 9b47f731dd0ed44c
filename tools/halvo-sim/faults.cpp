#include "faults.h"

namespace halvo::sim {

FaultPlan::FaultPlan(std::vector<Fault> faults) : faults_(std::move(faults)) {
  for (const auto& f : faults_) left_.push_back(f.count);
}

const Fault* FaultPlan::take(FaultKind kind, std::string_view path) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < faults_.size(); ++i) {
    const auto& f = faults_[i];
    if (f.kind != kind || left_[i] == 0 || !f.matches(path)) continue;
    if (left_[i] > 0) --left_[i];
    return &f;
  }
  return nullptr;
}

bool FaultPlan::has(FaultKind kind) const {
  for (const auto& f : faults_) {
    if (f.kind == kind) return true;
  }
  return false;
}

}  // namespace halvo::sim
