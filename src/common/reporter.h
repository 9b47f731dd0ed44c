#pragma once

#include <string>

#include "common/result.h"

namespace halvo {

// How a long core operation tells its caller what it is doing. The window shows these on the
// status line and the operation progress; halvoctl writes them to stderr. Implementations
// must accept calls from any thread.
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

// Drops every report: for callers that show nothing.
class SilentReporter : public Reporter {
 public:
  void status(const std::string&) override {}
  void progress(const std::string&, double) override {}
  void error(const Error&) override {}
};

}  // namespace halvo
