// The loop of fleet commands: one result per controller, in order, and a stop between them,
// one controller at a time or several at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "discovery/controller_result.h"
#include "testkit/devices.h"

namespace halvo {
namespace {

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
  const std::vector<Device> fleet = {
      test::makeDevice({.id = "id-Door", .name = "Door", .ip = "10.0.0.4"}),
      test::makeDevice({.id = "id-Mock", .name = "Mock", .ip = "10.0.0.4", .chip = "VIRTUAL-1"}),
      test::makeDevice({.id = "id-Crypt Lid", .name = "Crypt Lid", .ip = "10.0.0.9"}),
      test::makeDevice({.id = "id-Safe", .name = "Safe", .ip = "10.0.0.4"}),
      test::makeDevice({.id = "id-Clock", .name = "Clock", .ip = "10.0.0.5"})};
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
  EXPECT_EQ(results[1].skip, SkipReason::MockController);
  EXPECT_EQ(results[1].reason, "mock controller");
  for (const std::size_t i : {3u, 4u}) {
    EXPECT_EQ(results[i].skip, SkipReason::Stopped) << i;
    EXPECT_EQ(results[i].reason, "stopped") << i;
  }

  const auto counts = countResults(results);
  EXPECT_EQ(counts.done, 1u);
  EXPECT_EQ(counts.failed, 1u);
  EXPECT_EQ(counts.refused, 1u);
  EXPECT_EQ(counts.skipped, 3u);
  EXPECT_EQ(counts.stopped, 2u);
}

TEST(FleetLoop, OnlyAControllersRefusalOffersTheAdminCodeRetry) {
  const Device d = test::makeDevice({.id = "id-Door", .name = "Door", .ip = "10.0.0.4"});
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

// How long a test waits for the others before it gives up: far more than any scheduling delay.
constexpr auto kBound = std::chrono::seconds(5);

// Holds every call of the command until `size` calls are inside at once (a wave), then lets
// that wave go on, and counts the most calls ever inside at once. A wave that never fills
// fails its calls after a generous bound rather than hang the test.
class Meeting {
 public:
  explicit Meeting(std::size_t size, std::function<void()> whenFull = {})
      : size_(size), whenFull_(std::move(whenFull)) {}

  // True once the caller's wave is full.
  bool meet() {
    std::unique_lock lock(mu_);
    const std::size_t wave = arrived_++ / size_;
    peak_ = std::max(peak_, ++inside_);
    threads_.insert(std::this_thread::get_id());
    if (arrived_ == (wave + 1) * size_ && whenFull_) whenFull_();
    changed_.notify_all();
    return changed_.wait_for(lock, kBound, [&] { return arrived_ >= (wave + 1) * size_; });
  }
  void leave() {
    std::lock_guard lock(mu_);
    --inside_;
  }

  std::size_t peak() const { return peak_; }
  std::size_t arrived() const { return arrived_; }
  const std::set<std::thread::id>& threads() const { return threads_; }

 private:
  const std::size_t size_;
  std::function<void()> whenFull_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t arrived_ = 0, inside_ = 0, peak_ = 0;
  std::set<std::thread::id> threads_;
};

// A command that meets the others of its wave, then finishes Done (Failed when the wave never
// filled).
std::function<ControllerResult(std::size_t, const Device&)> meetingCommand(Meeting& meeting) {
  return [&meeting](std::size_t, const Device& d) {
    const bool met = meeting.meet();
    meeting.leave();
    return met ? resultDone(d, Step::Send)
               : resultFailed(d, Step::Send, Error{"alone", ErrorKind::Other});
  };
}

std::vector<Device> fleetOf(std::size_t count) {
  std::vector<Device> fleet;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "Prop " + std::to_string(i);
    fleet.push_back(test::makeDevice(
        {.id = "id-" + name, .name = name, .ip = "10.0.0." + std::to_string(name.size())}));
  }
  return fleet;
}

// Observer calls come from the workers, so it records under a lock.
class Recorder : public FleetObserver {
 public:
  void finished(std::size_t, std::size_t, const ControllerResult& r) override {
    std::lock_guard lock(mu_);
    ended.push_back(r.label());
    changed_.notify_all();
  }
  // Waits until pred holds for the labels ended so far; false when it does not in time.
  bool waitUntil(const std::function<bool(const std::vector<std::string>&)>& pred) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kBound, [&] { return pred(ended); });
  }
  std::vector<std::string> ended;

 private:
  std::mutex mu_;
  std::condition_variable changed_;
};

TEST(FleetLoop, SeveralAtOnceFillEveryPlaceAndNeverMore) {
  struct Case {
    std::size_t atATime, devices, atOnce;
  };
  // The number of controllers caps the threads, and so does kMostAtATime.
  const Case cases[] = {{2, 6, 2}, {4, 3, 3}, {20, 16, kMostAtATime}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "atATime " << c.atATime << ", " << c.devices << " devices");
    Meeting meeting(c.atOnce);
    Recorder observer;
    const auto results =
        forEachController(fleetOf(c.devices), observer, {}, meetingCommand(meeting), c.atATime);
    // Done everywhere: every wave filled, so atOnce controllers ran at once.
    EXPECT_EQ(countResults(results).done, c.devices);
    EXPECT_EQ(meeting.peak(), c.atOnce);
    EXPECT_EQ(meeting.threads().size(), c.atOnce);
    EXPECT_EQ(meeting.threads().count(std::this_thread::get_id()), 0u);
    EXPECT_EQ(observer.ended.size(), c.devices);
  }
}

TEST(FleetLoop, ResultsKeepTheDeviceOrderWhateverTheFinishingOrder) {
  const std::vector<Device> fleet = {
      test::makeDevice({.id = "id-Door", .name = "Door", .ip = "10.0.0.4"}),
      test::makeDevice({.id = "id-Mock", .name = "Mock", .ip = "10.0.0.4", .chip = "VIRTUAL-1"}),
      test::makeDevice({.id = "id-Crypt", .name = "Crypt", .ip = "10.0.0.5"}),
      test::makeDevice({.id = "id-Safe", .name = "Safe", .ip = "10.0.0.4"}),
      test::makeDevice({.id = "id-Ghost", .name = "Ghost", .ip = "10.0.0.5", .chip = "VIRTUAL-2"}),
      test::makeDevice({.id = "id-Clock", .name = "Clock", .ip = "10.0.0.5"})};
  const std::vector<std::string> real = {"Door", "Crypt", "Safe", "Clock"};
  const auto realOnes = [&](const std::vector<std::string>& labels) {
    std::vector<std::string> out;
    for (const auto& label : labels) {
      if (std::find(real.begin(), real.end(), label) != real.end()) out.push_back(label);
    }
    return out;
  };
  Meeting meeting(real.size());
  Recorder observer;
  const auto results = forEachController(
      fleet, observer, {},
      [&](std::size_t index, const Device& d) {
        EXPECT_EQ(fleet[index].device, d.device);
        // All four are under way; then the last in the list ends first, and so on back.
        const bool met = meeting.meet();
        meeting.leave();
        const auto later = static_cast<std::size_t>(
            real.end() - std::find(real.begin(), real.end(), d.device) - 1);
        const bool inTurn = observer.waitUntil(
            [&](const std::vector<std::string>& ended) { return realOnes(ended).size() == later; });
        return met && inTurn ? resultDone(d, Step::Send)
                             : resultFailed(d, Step::Send, Error{"x", ErrorKind::Other});
      },
      4);

  EXPECT_EQ(realOnes(observer.ended), (std::vector<std::string>{"Clock", "Safe", "Crypt", "Door"}));
  ASSERT_EQ(results.size(), fleet.size());
  for (std::size_t i = 0; i < fleet.size(); ++i) {
    EXPECT_EQ(results[i].device.device, fleet[i].device) << i;
    if (isVirtualDevice(fleet[i])) {
      EXPECT_EQ(results[i].outcome, Outcome::Skipped) << i;
      EXPECT_EQ(results[i].skip, SkipReason::MockController) << i;
    } else {
      EXPECT_EQ(results[i].outcome, Outcome::Done) << i;
    }
  }
  EXPECT_EQ(observer.ended.size(), fleet.size());
}

TEST(FleetLoop, AStopWhileSeveralRunLetsThemFinishAndStopsTheRest) {
  std::stop_source source;
  // The stop comes once the first three are all under way, before any of them ends.
  Meeting meeting(3, [&] { source.request_stop(); });
  Recorder observer;
  const auto fleet = fleetOf(8);
  const auto results =
      forEachController(fleet, observer, source.get_token(), meetingCommand(meeting), 3);

  EXPECT_EQ(meeting.arrived(), 3u);
  ASSERT_EQ(results.size(), fleet.size());
  for (std::size_t i = 0; i < fleet.size(); ++i) {
    EXPECT_EQ(results[i].device.device, fleet[i].device);
    if (i < 3) {
      EXPECT_EQ(results[i].outcome, Outcome::Done) << i;
    } else {
      EXPECT_TRUE(skippedByStop(results[i])) << i;
    }
  }
  EXPECT_EQ(countResults(results).stopped, 5u);
  EXPECT_EQ(observer.ended.size(), fleet.size());
}

TEST(FleetLoop, OneAtATimeRunsOnTheCallersThread) {
  for (std::size_t atATime : {0, 1}) {
    std::set<std::thread::id> threads;
    Recorder observer;
    const auto results = forEachController(
        fleetOf(3), observer, {},
        [&](std::size_t, const Device& d) {
          threads.insert(std::this_thread::get_id());
          return resultDone(d, Step::Send);
        },
        atATime);
    EXPECT_EQ(countResults(results).done, 3u) << atATime;
    EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()}) << atATime;
  }
}

}  // namespace
}  // namespace halvo
