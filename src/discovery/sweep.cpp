#include <curl/curl.h>

#include <deque>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "client/curl_handles.h"
#include "client/transport_error.h"
#include "common/ticker.h"
#include "discovery/ipv4.h"
#include "discovery/state_answer.h"
#include "discovery/sweep.h"
#include "discovery/udp.h"

namespace halvo {
namespace {

// One state probe: the address and what has arrived of the body.
struct Probe {
  SweepTarget target;
  std::string body;
  CurlEasy easy;
};

size_t collectBody(char* data, size_t size, size_t count, void* user) {
  auto* probe = static_cast<Probe*>(user);
  const size_t n = size * count;
  const size_t room = kSweepBodyLimit - probe->body.size();
  probe->body.append(data, std::min(n, room));
  // Returning less than offered ends the transfer: nothing past 32 KiB is read.
  return n <= room ? n : 0;
}

std::unique_ptr<Probe> makeProbe(const SweepTarget& target) {
  const auto& ip = target.ip;
  auto probe = std::make_unique<Probe>();
  probe->target = target;
  probe->easy.reset(curl_easy_init());
  CURL* h = probe->easy.get();
  if (h == nullptr) return nullptr;
  const auto url = "http://" + ip + "/api/state?minimal=1";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  // What answers at a redirect's target is not the controller at this address.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(kSweepProbeTimeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Controllers are on the local network: a proxy set for the web must not see the sweep.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, probe.get());
  return probe;
}

// The transfer's verdict: the status when a response arrived and its body was read (or cut
// at the limit); 0 and why when the probe failed.
StateProbeAnswer finishedProbe(Probe& probe, CURLcode code) {
  StateProbeAnswer answer{probe.target, 0, std::move(probe.body), {}, {}};
  CURL* h = probe.easy.get();
  const bool cut = code == CURLE_WRITE_ERROR && answer.body.size() == kSweepBodyLimit;
  if (code == CURLE_OK || cut) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    if (answer.status >= 300 && answer.status < 400) {
      char* target = nullptr;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target);
      answer.redirectTo = target != nullptr ? target : "";
    }
    return answer;
  }
  TransferFailure f = failureOf(h, code);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  f.headReceived = status != 0;
  f.deadlineHit = code == CURLE_OPERATION_TIMEDOUT;
  f.limit = kSweepProbeTimeout;
  f.host = probe.target.ip;
  f.port = 80;
  answer.failure = transferCause(f);
  answer.body.clear();
  return answer;
}

}  // namespace

HttpSweep::HttpSweep(DiscoveryJournal& journal, InterfaceLister interfaces, Answered answered)
    : journal_(journal), interfaces_(std::move(interfaces)), answered_(std::move(answered)) {}

std::vector<std::string> HttpSweep::localIPv4Candidates() const {
  std::vector<std::string> list;
  std::unordered_set<std::string> seen;
  for (const auto& nic : interfaces_()) {
    if (!nic.up || nic.loopback) continue;
    for (const auto& a : nic.ipv4) {
      if (!isPrivateIPv4(a.addr)) continue;
      // The /24 block that holds the address itself; for shorter masks the network's first
      // block would miss the computer's own neighbours.
      const uint32_t mask = a.mask >= 0xFFFFFF00u ? a.mask : 0xFFFFFF00u;
      const uint32_t prefix = a.addr & mask & 0xFFFFFF00u;
      const auto self = formatIPv4(a.addr);
      for (uint32_t host = 1; host <= 254; ++host) {
        auto text = formatIPv4(prefix | host);
        if (text == self || seen.count(text)) continue;
        seen.insert(text);
        list.push_back(std::move(text));
      }
    }
  }
  return list;
}

void HttpSweep::probeOne(const std::string& ip) const {
  auto probe = makeProbe({ip, FoundBy::Sweep});
  if (!probe) return;
  const auto code = curl_easy_perform(probe->easy.get());
  answered_(finishedProbe(*probe, code));
}

void probeStates(const std::vector<SweepTarget>& targets,
                 const std::function<void(const StateProbeAnswer&)>& answered,
                 std::stop_token stop) {
  if (targets.empty()) return;
  CurlMulti multi(curl_multi_init());
  if (!multi) return;

  // A window of at most 48 transfers: each starts its own 350 ms clock only when added, so
  // queued addresses never spend their time limit waiting.
  std::deque<SweepTarget> queue(targets.begin(), targets.end());
  std::unordered_map<CURL*, std::unique_ptr<Probe>> inFlight;
  auto fill = [&] {
    while (inFlight.size() < kSweepWorkers && !queue.empty()) {
      auto probe = makeProbe(queue.front());
      queue.pop_front();
      if (!probe) continue;
      if (curl_multi_add_handle(multi.get(), probe->easy.get()) != CURLM_OK) continue;
      CURL* easy = probe->easy.get();
      inFlight.emplace(easy, std::move(probe));
    }
  };
  std::stop_callback onStop(stop, [&multi] { curl_multi_wakeup(multi.get()); });

  fill();
  while (!inFlight.empty() && !stop.stop_requested()) {
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      const auto found = inFlight.find(msg->easy_handle);
      if (found == inFlight.end()) continue;
      auto probe = std::move(found->second);
      inFlight.erase(found);
      const auto code = msg->data.result;
      curl_multi_remove_handle(multi.get(), probe->easy.get());
      answered(finishedProbe(*probe, code));
    }
    fill();
    if (!inFlight.empty()) curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
  }
  // Stopped halfway: the transfers leave the multi handle before their handles go.
  for (auto& [easy, probe] : inFlight) curl_multi_remove_handle(multi.get(), easy);
}

void HttpSweep::sweep(std::stop_token stop) {
  const auto targets = this->targets();
  if (targets.empty()) return;
  queryAddedAddresses();
  std::vector<std::string> addresses;
  addresses.reserve(targets.size());
  for (const auto& t : targets) addresses.push_back(t.ip);
  journal_.sweepStarted(addresses);
  probeStates(targets, answered_, stop);
  journal_.sweepFinished();
}

void HttpSweep::periodicSweep(std::stop_token stop) {
  runTicker(
      kSweepPeriod, [this, stop] { sweep(stop); }, stop);
}

void HttpSweep::setAddedAddresses(std::vector<std::string> addresses) {
  std::lock_guard lock(addedMu_);
  added_ = std::move(addresses);
}

std::vector<std::string> HttpSweep::addedAddresses() const {
  std::lock_guard lock(addedMu_);
  return added_;
}

std::vector<SweepTarget> HttpSweep::targets() const {
  std::vector<SweepTarget> targets;
  std::unordered_set<std::string> local;
  for (auto& ip : localIPv4Candidates()) {
    local.insert(ip);
    targets.push_back({std::move(ip), FoundBy::Sweep});
  }
  for (auto& ip : addedAddresses()) {
    if (!local.contains(ip)) targets.push_back({std::move(ip), FoundBy::AddedAddress});
  }
  return targets;
}

void HttpSweep::queryAddedAddresses() const {
  const auto addresses = addedAddresses();
  if (addresses.empty()) return;
  // Their answers come back unicast, as those to the periodic query do.
  journal_.querySent();
  for (const auto& ip : addresses) UdpDiscovery::sendQueryTo(ip);
}

}  // namespace halvo
