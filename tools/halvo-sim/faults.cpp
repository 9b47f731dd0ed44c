#include "faults.h"

#include "common/json.h"

namespace halvo::sim {
namespace {

constexpr const char* kGarbage = "\x1f\x8b\x08<html><body>Gateway says hello\xff\xfe</body>";

}  // namespace

FaultPlan::FaultPlan(std::vector<Fault> faults) : faults_(std::move(faults)) {
  // Loops over the member because the parameter has been moved from. The three vectors share one
  // index.
  for (const auto& f : faults_) {
    left_.push_back(f.count);
    skipLeft_.push_back(f.skip);
  }
}

// With skip 2 and count 1, an entry lets two matching requests pass, hits the third and is then
// spent. A skipped entry does not end the search, so a later one of the same kind may still apply.
// The pointer stays valid because faults_ never changes after construction.
const Fault* FaultPlan::take(FaultKind kind, std::string_view path) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < faults_.size(); ++i) {
    const auto& f = faults_[i];
    if (f.kind != kind || left_[i] == 0 || !f.matches(path)) continue;
    if (skipLeft_[i] > 0) {
      --skipLeft_[i];
      continue;
    }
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

bool applyLeadingFaults(FaultPlan& plan, Pauses& pauses, HttpEndpoint& endpoint,
                        const httplib::Request& req, httplib::Response& res) {
  auto& extra = exchangeNotes().extra;
  if (const Fault* f = plan.take(FaultKind::Slow, req.path)) {
    extra["fault"] = "slow";
    // A server that restarts or stops during the pause drops the connection.
    if (!pauses.pause(f->ms)) {
      endpoint.recordNow(req, "reset: restarted or stopped while answering");
      resetConnection(req);
      return false;
    }
  }
  if (plan.take(FaultKind::Reset, req.path)) {
    extra["fault"] = "reset";
    endpoint.recordNow(req, "reset");
    resetConnection(req);
    return false;
  }
  if (const Fault* f = plan.take(FaultKind::HttpError, req.path)) {
    extra["fault"] = "http_error";
    if (f->body.empty()) {
      setJson(res, f->status, {{"ok", false}, {"error", "simulated failure"}});
    } else {
      res.status = f->status;
      res.set_content(f->body, "text/plain");
    }
    return false;
  }
  if (const Fault* f = plan.take(FaultKind::Reject, req.path)) {
    extra["fault"] = "reject";
    const std::string body = f->body.empty() ? R"({"ok":false})" : f->body;
    res.status = 200;
    res.set_content(body, isOneValue(body) ? "application/json" : "text/plain");
    return false;
  }
  if (const Fault* f = plan.take(FaultKind::Redirect, req.path)) {
    extra["fault"] = "redirect";
    res.status = f->status;
    res.set_header("Location", f->location);
    return false;
  }
  return true;
}

void applyTrailingFaults(FaultPlan& plan, const httplib::Request& req, httplib::Response& res) {
  if (res.content_provider_) return;  // image downloads stream; their bytes stay as they are
  auto& extra = exchangeNotes().extra;
  if (plan.take(FaultKind::Garbage, req.path)) {
    extra["fault"] = "garbage";
    res.status = 200;
    res.set_content(kGarbage, "text/html");
  }
  // Comes after garbage, so a request that takes both gets the garbage text padded.
  if (const Fault* f = plan.take(FaultKind::Oversized, req.path)) {
    extra["fault"] = "oversized";
    const std::string type = res.get_header_value("Content-Type");
    res.set_content(padAnswer(res.body, f->bytes), type.empty() ? "application/json" : type);
  }
}

std::string padAnswer(const std::string& body, int64_t bytes) {
  const auto target = static_cast<size_t>(bytes);
  if (auto obj = parseOneObject(body); obj && !obj->empty()) {
    (*obj)["padding"] = "";
    const std::string base = dumpCompact(*obj);
    // A base of 24 bytes and a target of 30 gives six x, which need no escaping.
    if (base.size() < target) (*obj)["padding"] = std::string(target - base.size(), 'x');
    return dumpCompact(*obj);
  }
  std::string out = body;
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  const std::string head = "{\"padding\":\"", tail = "\"}\n";
  if (out.size() + head.size() + tail.size() < target)
    out += head + std::string(target - out.size() - head.size() - tail.size(), 'x') + tail;
  return out;
}

}  // namespace halvo::sim
