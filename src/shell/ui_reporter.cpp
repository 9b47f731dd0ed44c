#include "shell/ui_reporter.h"

#include "shell/ui.h"

namespace halvo {

void UiReporter::status(const std::string& text) {
  ui_.setStatus(text);
}

void UiReporter::progress(const std::string& text, double fraction) {
  ui_.setOperationProgress(text, fraction);
}

void UiReporter::error(const Error& error) {
  ui_.showError(error);
}

}  // namespace halvo
