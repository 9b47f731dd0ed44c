#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "command.h"
#include "firmware/operations.h"

namespace halvoctl {

// The core's update steps as stderr lines, each naming the controller. Transfer progress is
// thinned to every tenth percent (or every 10 MB) so a log stays readable.
class StderrUpdateObserver : public halvo::UpdateObserver {
 public:
  StderrUpdateObserver(halvo::Reporter& report, std::string label)
      : report_(report), label_(std::move(label)) {}

  void resolving() override;
  void backingUp() override;
  void uploading() override;
  void stage(const halvo::StageEvent& event) override;
  void rebootReset() override;
  void waiting() override;
  void waitReport(const halvo::WaitEvent& event) override;

 private:
  void say(const std::string& text);

  halvo::Reporter& report_;
  std::string label_;
  std::mutex mu_;  // upload progress may come from the HTTP client's thread
  // The last line said: a stage with the amount it showed (-1 for none), or a wait's report.
  std::optional<std::pair<halvo::Stage, halvo::Image>> lastStage_;
  int64_t lastAmount_ = -1;
  std::optional<halvo::WaitEvent> lastWait_;
};

}  // namespace halvoctl
