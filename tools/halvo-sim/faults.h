#pragma once

#include <httplib.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fleet.h"
#include "http_endpoint.h"
#include "pause.h"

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
  std::vector<int64_t> skipLeft_;
  std::mutex mu_;
};

// The faults that come before the answer: slow, reset, http_error, reject, redirect. False when the
// exchange ended here (reset, or an error answer in res).
bool applyLeadingFaults(FaultPlan& plan, Pauses& pauses, HttpEndpoint& endpoint,
                        const httplib::Request& req, httplib::Response& res);
// The faults that change the answer: garbage, oversized.
void applyTrailingFaults(FaultPlan& plan, const httplib::Request& req, httplib::Response& res);

// Pads a JSON object with a "padding" key, any other body with a last NDJSON line, to `bytes`
// bytes; a body that is already as long stays as it is.
std::string padAnswer(const std::string& body, int64_t bytes);

}  // namespace halvo::sim
