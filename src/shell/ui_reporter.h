#pragma once

#include <string>

#include "common/reporter.h"

namespace halvo {

class UI;

// Core reports shown in the window: status on the status line, progress in the operation
// progress display, errors in the error dialog. Callable from any thread.
class UiReporter : public Reporter {
 public:
  explicit UiReporter(UI& ui) : ui_(ui) {}

  void status(const std::string& text) override;
  void progress(const std::string& text, double fraction) override;
  void error(const Error& error) override;

 private:
  UI& ui_;
};

}  // namespace halvo
