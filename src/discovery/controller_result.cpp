#include "discovery/controller_result.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "common/clock.h"
#include "common/text.h"

namespace halvo {
namespace {

ControllerResult make(const Device& device, Outcome outcome, Step step) {
  ControllerResult out;
  out.device = device;
  out.outcome = outcome;
  out.step = step;
  out.versionBefore = trim(device.fw);
  return out;
}

}  // namespace

void addDetail(ControllerResult& result, const std::string& text) {
  if (text.empty()) return;
  result.detail = result.detail.empty() ? text : result.detail + "; " + text;
}

std::string detailSuffix(const ControllerResult& result) {
  return result.detail.empty() ? std::string() : " (" + result.detail + ")";
}

ControllerResult resultDone(const Device& device, Step step) {
  return make(device, Outcome::Done, step);
}

ControllerResult resultStarted(const Device& device, Step step) {
  return make(device, Outcome::Started, step);
}

ControllerResult resultFailed(const Device& device, Step step, Error error) {
  auto out = make(device, Outcome::Failed, step);
  out.error = std::move(error);
  return out;
}

std::string skipText(SkipReason why, const std::string& detail) {
  switch (why) {
    case SkipReason::None:
      return std::string();
    case SkipReason::MockController:
      return "mock controller";
    case SkipReason::SpecialBuild:
      return "special build " + trim(detail);
    case SkipReason::AlreadyCurrent:
      return "already on " + trim(detail);
    case SkipReason::Stopped:
      return "stopped";
    case SkipReason::NoChange:
      return "the file changes nothing";
  }
  return std::string();
}

void markSkipped(ControllerResult& result, SkipReason why, const std::string& detail) {
  result.outcome = Outcome::Skipped;
  result.skip = why;
  result.reason = skipText(why, detail);
}

ControllerResult resultSkipped(const Device& device, SkipReason why, const std::string& detail) {
  auto out = make(device, Outcome::Skipped, Step::None);
  markSkipped(out, why, detail);
  return out;
}

std::string codeToSend(const DeviceCodes& codes, const Device& device, const std::string& jobCode) {
  const auto own = codes.find(device.id);
  return own == codes.end() ? jobCode : own->second;
}

bool refusedByController(const ControllerResult& result) {
  return result.outcome == Outcome::Failed && result.error.kind == ErrorKind::ControllerRefused;
}

bool skippedByStop(const ControllerResult& result) {
  return result.outcome == Outcome::Skipped && result.skip == SkipReason::Stopped;
}

ControllerResult timed(const std::function<ControllerResult()>& one) {
  const auto began = std::chrono::steady_clock::now();
  ControllerResult out = one();
  out.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - began)
                      .count();
  out.finishedAtMs = systemNowMs();
  return out;
}

Resume resumeAfter(const ControllerResult& failed) {
  return Resume{failed.step, failed.backupPath,
                failed.backupPath.empty() ? std::string() : failed.device.ip};
}

std::vector<ControllerResult> forEachController(
    const std::vector<Device>& devices, FleetObserver& observer, std::stop_token stop,
    const std::function<ControllerResult(std::size_t index, const Device& device)>& one,
    std::size_t atATime) {
  const std::size_t total = devices.size();
  std::vector<ControllerResult> results(total);
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < total; i = next++) {
      const Device& device = devices[i];
      if (stop.stop_requested()) {
        results[i] = timed([&] { return resultSkipped(device, SkipReason::Stopped); });
        observer.finished(i, total, results[i]);
        continue;
      }
      observer.starting(i, total, device);
      results[i] = timed([&] {
        return isVirtualDevice(device) ? resultSkipped(device, SkipReason::MockController)
                                       : one(i, device);
      });
      observer.finished(i, total, results[i]);
    }
  };
  const std::size_t threads = std::min({std::max<std::size_t>(atATime, 1), kMostAtATime, total});
  if (threads <= 1) {
    work();
    return results;
  }
  {
    std::vector<std::jthread> workers;
    workers.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) workers.emplace_back(work);
  }
  return results;
}

FleetCounts countResults(const std::vector<ControllerResult>& results) {
  FleetCounts counts;
  for (const auto& r : results) {
    switch (r.outcome) {
      case Outcome::Done:
        ++counts.done;
        break;
      case Outcome::Started:
        ++counts.started;
        break;
      case Outcome::Failed:
        ++counts.failed;
        if (refusedByController(r)) ++counts.refused;
        break;
      case Outcome::Skipped:
        ++counts.skipped;
        if (skippedByStop(r)) ++counts.stopped;
        break;
    }
  }
  return counts;
}

}  // namespace halvo
