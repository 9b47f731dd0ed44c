#pragma once

#include <string>

#include "common/result.h"

namespace halvo {

// Where halvoctl's progress and errors go: stderr, one line each (StderrReporter). Calls may
// come from any thread.
class Reporter {
 public:
  virtual ~Reporter() = default;
  // One sentence about an outcome or the step now under way.
  virtual void status(const std::string& text) = 0;
  // The current step and how much of the whole operation is done, from 0 to 1.
  virtual void progress(const std::string& text, double fraction) = 0;
  // A failure the operator must see; the operation itself decides whether it goes on.
  virtual void error(const Error& error) = 0;
};

}  // namespace halvo
