// The loop of fleet commands: one result per controller, in order, and a stop between them.
#include <gtest/gtest.h>

#include <stop_token>

#include "discovery/controller_result.h"

namespace halvo {
namespace {

Device device(const std::string& name, const std::string& chip = "") {
  Device d;
  d.device = name;
  d.ip = "10.0.0." + std::to_string(name.size());
  d.chip = chip;
  d.id = "id-" + name;
  return d;
}

// Stops the command once a given controller has finished.
class StopAfter : public FleetObserver {
 public:
  StopAfter(std::stop_source& source, std::string label) : source_(source), label_(label) {}
  void starting(std::size_t index, std::size_t total, const Device& d) override {
    started.push_back(std::to_string(index) + "/" + std::to_string(total) + " " + displayLabel(d));
  }
  void finished(std::size_t, std::size_t, const ControllerResult& r) override {
    ended.push_back(r.label());
    if (r.label() == label_) source_.request_stop();
  }
  std::vector<std::string> started, ended;

 private:
  std::stop_source& source_;
  std::string label_;
};

TEST(FleetLoop, EveryControllerGetsOneResultAndAStopEndsTheRunBetweenControllers) {
  const std::vector<Device> fleet = {device("Door"), device("Mock", "VIRTUAL-1"),
                                     device("Crypt Lid"), device("Safe"), device("Clock")};
  std::stop_source source;
  StopAfter observer(source, "Crypt Lid");
  std::vector<std::string> ran;
  const auto results =
      forEachController(fleet, observer, source.get_token(), [&](std::size_t, const Device& d) {
        ran.push_back(displayLabel(d));
        auto r = displayLabel(d) == "Door"
                     ? resultFailed(d, Step::Backup, Error{"refused", ErrorKind::ControllerRefused})
                     : resultDone(d, Step::Send);
        return r;
      });

  // The virtual controller is never handed to the command; the stop keeps the last two out.
  EXPECT_EQ(ran, (std::vector<std::string>{"Door", "Crypt Lid"}));
  EXPECT_EQ(observer.started, (std::vector<std::string>{"0/5 Door", "1/5 Mock", "2/5 Crypt Lid"}));
  // Every result reaches the observer, the stopped ones too.
  EXPECT_EQ(observer.ended,
            (std::vector<std::string>{"Door", "Mock", "Crypt Lid", "Safe", "Clock"}));
  ASSERT_EQ(results.size(), fleet.size());
  EXPECT_EQ(results[1].reason, kVirtualSkipReason);
  EXPECT_EQ(results[3].reason, kStoppedSkipReason);
  EXPECT_EQ(results[4].reason, kStoppedSkipReason);

  const auto counts = countResults(results);
  EXPECT_EQ(counts.done, 1u);
  EXPECT_EQ(counts.failed, 1u);
  EXPECT_EQ(counts.refused, 1u);
  EXPECT_EQ(counts.skipped, 3u);
  EXPECT_EQ(counts.stopped, 2u);
}

TEST(FleetLoop, OnlyAControllersRefusalOffersTheAdminCodeRetry) {
  const Device d = device("Door");
  for (auto kind : {ErrorKind::CloudRefused, ErrorKind::Unreachable, ErrorKind::Other}) {
    EXPECT_FALSE(refusedByController(resultFailed(d, Step::Send, Error{"http_401: no", kind})));
  }
  EXPECT_TRUE(
      refusedByController(resultFailed(d, Step::Send, Error{"x", ErrorKind::ControllerRefused})));
  // A retry starts at the refused step and keeps the backup already taken.
  auto refused = resultFailed(d, Step::HostManaged, Error{"x", ErrorKind::ControllerRefused});
  refused.backupPath = "/b/config.json";
  const Resume resume = resumeAfter(refused);
  EXPECT_EQ(resume.from, Step::HostManaged);
  EXPECT_TRUE(resume.backupTaken());
}

}  // namespace
}  // namespace halvo
