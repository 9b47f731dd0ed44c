#include "discovery/journal.h"

#include <algorithm>

#include "discovery/discovery_port.h"
#include "discovery/ipv4.h"

namespace halvo {
namespace {

// A datagram to a unicast address of ours within this long of our last query reads as its
// answer: controllers answer at once, to the asker's address.
constexpr std::chrono::milliseconds kQueryAnswerWindow{2'000};
// Rows of the summaries, beyond which the least recently heard go first, a quarter at a time.
constexpr size_t kMaxRows = 16384;
constexpr int64_t kPruneEveryMs = 1'000;

int64_t monoMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint32_t blockOf(uint32_t addr, uint32_t mask) {
  const uint32_t m = mask >= 0xFFFFFF00u ? mask : 0xFFFFFF00u;
  return addr & m & 0xFFFFFF00u;
}

// Drops the oldest quarter of a map that has grown past kMaxRows.
template <class Map, class Time>
void capRows(Map& rows, Time time) {
  if (rows.size() <= kMaxRows) return;
  std::vector<int64_t> times;
  times.reserve(rows.size());
  for (const auto& [key, row] : rows) times.push_back(time(row));
  auto cut = times.begin() + static_cast<std::ptrdiff_t>(rows.size() / 4);
  std::nth_element(times.begin(), cut, times.end());
  const int64_t limit = *cut;
  const size_t target = kMaxRows * 3 / 4;
  std::erase_if(rows, [&](const auto& kv) {
    const auto t = time(kv.second);
    return t < limit || (t == limit && rows.size() > target);
  });
}

}  // namespace

std::string_view datagramVerdictText(DatagramVerdict v) {
  switch (v) {
    case DatagramVerdict::Accepted:
      return "accepted";
    case DatagramVerdict::Query:
      return "a discovery query, not an announcement";
    case DatagramVerdict::TooLong:
      return "too long: cut at 4096 bytes, no JSON object within them";
    case DatagramVerdict::NulByte:
      return "not one JSON object: a NUL byte in it";
    case DatagramVerdict::ByteOrderMark:
      return "not one JSON object: a byte-order mark before it";
    case DatagramVerdict::NotJson:
      return "not JSON";
    case DatagramVerdict::NotObject:
      return "JSON, but not one object";
    case DatagramVerdict::TypeMissing:
      return "\"type\" missing";
    case DatagramVerdict::TypeWrong:
      return "\"type\" is not \"halvo_discovery\"";
    case DatagramVerdict::NotIPv4:
      return "sender is not IPv4";
    case DatagramVerdict::SenderRefused:
      return "sent from an address that cannot be a controller's";
  }
  return "unknown";
}

std::vector<InterfaceRow> interfaceRows(const std::vector<NetInterface>& nics) {
  std::vector<InterfaceRow> rows;
  for (const auto& nic : nics) {
    if (nic.ipv4.empty()) {
      InterfaceRow r;
      r.name = nic.name;
      r.notSwept = r.notBroadcast = "no IPv4 address";
      rows.push_back(std::move(r));
      continue;
    }
    for (const auto& a : nic.ipv4) {
      InterfaceRow r;
      r.name = nic.name;
      r.hasIPv4 = true;
      r.addr = a.addr;
      r.mask = a.mask;
      r.broadcast = a.addr | ~a.mask;
      r.block = blockOf(a.addr, a.mask);
      if (!nic.up) {
        r.notSwept = "down";
      } else if (nic.loopback) {
        r.notSwept = "loopback";
      } else if (!isPrivateIPv4(a.addr)) {
        r.notSwept = "not a private address";
      } else {
        r.swept = true;
      }
      r.broadcastOn = !nic.loopback;
      if (nic.loopback) r.notBroadcast = "loopback";
      rows.push_back(std::move(r));
    }
  }
  return rows;
}

DiscoveryJournal::DiscoveryJournal(std::function<int64_t()> now)
    : now_(std::move(now)), startedAt_(now_()) {}

void DiscoveryJournal::interfaces(const std::vector<NetInterface>& nics) {
  std::lock_guard lock(mu_);
  nics_ = nics;
}

void DiscoveryJournal::bindResult(bool bound, const std::string& error) {
  const auto at = now_();
  std::lock_guard lock(mu_);
  port_ = {true, bound, error};
  add({at, JournalEntry::Kind::Bind, static_cast<uint8_t>(bound), {}, 0, 0});
}

void DiscoveryJournal::receiveBuffer(int asked, int granted) {
  std::lock_guard lock(mu_);
  receiveBuffer_.asked = asked;
  receiveBuffer_.granted = granted;
  socketDrops_ = 0;
}

void DiscoveryJournal::socketDrops(uint32_t total) {
  const auto at = now_();
  std::lock_guard lock(mu_);
  if (total <= socketDrops_) return;
  receiveBuffer_.dropped += total - socketDrops_;
  receiveBuffer_.lastDrop = at;
  socketDrops_ = total;
}

void DiscoveryJournal::querySent() {
  lastQueryMono_ = monoMs();
  const auto at = now_();
  std::lock_guard lock(mu_);
  ++queries_;
  lastQuery_ = at;
  add({at, JournalEntry::Kind::Query, 0, {}, 0, 0});
}

bool DiscoveryJournal::answersRecentQuery() const {
  const auto last = lastQueryMono_.load();
  return last != 0 && monoMs() - last <= kQueryAnswerWindow.count();
}

void DiscoveryJournal::add(const JournalEntry& e) {
  if (entries_.size() < kJournalMaxEntries) {
    entries_.push_back(e);
  } else {
    entries_[head_] = e;
    head_ = (head_ + 1) % kJournalMaxEntries;
  }
  prune(e.at);
}

void DiscoveryJournal::prune(int64_t at) {
  capControllers();
  capRows(senders_, [](const SenderRow& r) { return r.lastHeard; });
  capRows(answers_, [](const AnswerRow& r) { return r.lastAnswer; });
  if (at - lastPrune_ < kPruneEveryMs) return;
  lastPrune_ = at;
  const int64_t limit = at - kJournalKeepMs;
  std::erase_if(controllers_, [&](const auto& kv) { return kv.second.lastHeard < limit; });
  std::erase_if(senders_, [&](const auto& kv) { return kv.second.lastHeard < limit; });
  std::erase_if(answers_, [&](const auto& kv) { return kv.second.lastAnswer < limit; });
  while (!sweeps_.empty() && sweeps_.front().finished != 0 && sweeps_.front().finished < limit)
    sweeps_.pop_front();
}

void DiscoveryJournal::capControllers() {
  capRows(controllers_, [](const ControllerRow& r) { return r.lastHeard; });
}

void HeardTrack::note(FoundBy how, uint32_t at_ip, int64_t at) {
  if (heard == 0) {
    firstBy = how;
    firstHeard = at;
  }
  ip = at_ip;
  ways |= static_cast<uint8_t>(1u << static_cast<unsigned>(how));
  lastBy = how;
  lastHeard = at;
  ++heard;
}

ControllerRow HeardTrack::row(std::string id, std::string name) const {
  ControllerRow r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.ip = ip;
  r.ways = ways;
  r.firstBy = firstBy;
  r.lastBy = lastBy;
  r.firstHeard = firstHeard;
  r.lastHeard = lastHeard;
  r.heard = heard;
  return r;
}

namespace {

// The row of one controller heard before and after it left the registry.
void mergeRows(ControllerRow& into, const ControllerRow& other) {
  const bool otherFirst = other.firstHeard < into.firstHeard;
  const bool otherLast = other.lastHeard > into.lastHeard;
  if (otherFirst) {
    into.firstHeard = other.firstHeard;
    into.firstBy = other.firstBy;
    into.name = other.name;
  }
  if (otherLast) {
    into.lastHeard = other.lastHeard;
    into.lastBy = other.lastBy;
    into.ip = other.ip;
  }
  into.ways |= other.ways;
  into.heard += other.heard;
}

}  // namespace

void DiscoveryJournal::departed(std::vector<ControllerRow> rows) {
  std::lock_guard lock(mu_);
  for (auto& r : rows) {
    auto [it, added] = controllers_.try_emplace(r.id);
    if (added) {
      it->second = std::move(r);
    } else {
      mergeRows(it->second, r);
    }
  }
  capControllers();
}

void DiscoveryJournal::datagram(uint32_t sender, DatagramVerdict verdict) {
  const auto at = now_();
  std::lock_guard lock(mu_);
  add({at, JournalEntry::Kind::Datagram, static_cast<uint8_t>(verdict), FoundBy::Announcement,
       sender, 0});
  auto& s = senders_[sender];
  s.ip = sender;
  s.last = verdict;
  s.lastHeard = at;
  if (verdict == DatagramVerdict::Query) {
    ++s.queries;
  } else {
    ++s.rejected;
    s.lastRejection = verdict;
  }
}

void DiscoveryJournal::announcement(uint32_t sender, const std::string& deviceId, uint32_t storedIp,
                                    AnnouncedIp announced, int64_t at, uint32_t refusedIp) {
  std::lock_guard lock(mu_);
  // Accepted announcements are counted per sender only: an entry each would churn the ring
  // at the intake's rate and push out what a report needs.
  prune(at);
  auto& s = senders_[sender];
  s.ip = sender;
  ++s.accepted;
  s.last = DatagramVerdict::Accepted;
  s.lastHeard = at;
  s.announced = announced;
  s.announcedAddr = storedIp;
  // Only the hint on a differing address names the controller.
  if (announced == AnnouncedIp::Differs && s.deviceId != deviceId) s.deviceId = deviceId;
  if (announced == AnnouncedIp::Refused || announced == AnnouncedIp::NotDotted) {
    s.refusal = announced;
    s.refusedAddr = refusedIp;
    if (s.refusedId != deviceId) s.refusedId = deviceId;
  }
}

void DiscoveryJournal::registryDropped(uint32_t dropped) {
  const auto at = now_();
  std::lock_guard lock(mu_);
  registryDropped_ += dropped;
  lastRegistryDrop_ = at;
}

void DiscoveryJournal::sweepStarted(const std::vector<std::string>& candidates) {
  SweepRow row;
  std::vector<uint32_t> addrs;
  addrs.reserve(candidates.size());
  for (const auto& c : candidates) {
    const uint32_t addr = parseDottedIPv4(c).value_or(0);
    addrs.push_back(addr);
    const uint32_t block = addr & 0xFFFFFF00u;
    if (std::find(row.blocks.begin(), row.blocks.end(), block) == row.blocks.end())
      row.blocks.push_back(block);
  }
  std::sort(addrs.begin(), addrs.end());
  for (uint32_t a : addrs) {
    if (!row.spans.empty() && a <= row.spans.back().second + 1) {
      row.spans.back().second = std::max(row.spans.back().second, a);
    } else {
      row.spans.emplace_back(a, a);
    }
  }
  const auto probed = static_cast<uint32_t>(candidates.size());
  const auto at = now_();
  std::lock_guard lock(mu_);
  row.started = at;
  row.probed = probed;
  sweeps_.push_back(std::move(row));
  while (sweeps_.size() > kJournalMaxSweeps) sweeps_.pop_front();
  add({at, JournalEntry::Kind::Sweep, 0, FoundBy::Sweep, 0, static_cast<int32_t>(probed)});
}

void DiscoveryJournal::sweepFinished() {
  const auto at = now_();
  std::lock_guard lock(mu_);
  if (!sweeps_.empty() && sweeps_.back().finished == 0) sweeps_.back().finished = at;
  add({at, JournalEntry::Kind::Sweep, 1, FoundBy::Sweep, 0, 0});
}

void DiscoveryJournal::probeAnswer(uint32_t addr, FoundBy how, long status,
                                   const std::string& rejected) {
  const auto at = now_();
  std::lock_guard lock(mu_);
  const bool accepted = rejected.empty();
  add({at, JournalEntry::Kind::ProbeAnswer, static_cast<uint8_t>(accepted), how, addr,
       static_cast<int32_t>(status)});
  auto& a = answers_[addr];
  a.ip = addr;
  a.how = how;
  ++a.answered;
  a.status = status;
  a.lastAnswer = at;
  if (accepted) {
    ++a.accepted;
    a.rejected.clear();
  } else {
    a.rejected = rejected;
  }
  // Only the sweep hands answers over, its added addresses' too: they count in its figures.
  if (!sweeps_.empty() && sweeps_.back().finished == 0) {
    auto& sweep = sweeps_.back();
    ++sweep.answered;
    ++(accepted ? sweep.accepted : sweep.rejected);
  }
}

void DiscoveryJournal::probeSilent(uint32_t addr, FoundBy how, std::string_view reason) {
  const auto at = now_();
  std::lock_guard lock(mu_);
  add({at, JournalEntry::Kind::ProbeSilent, 0, how, addr, 0});
  if (!sweeps_.empty() && sweeps_.back().finished == 0) {
    auto& sweep = sweeps_.back();
    ++sweep.silent;
    const std::string why = reason.empty() ? "no answer" : std::string(reason);
    auto found = std::find_if(sweep.silence.begin(), sweep.silence.end(),
                              [&](const auto& p) { return p.first == why; });
    if (found == sweep.silence.end()) {
      sweep.silence.emplace_back(why, 1);
    } else {
      ++found->second;
    }
  }
  // An address probed on its own (not by the sweep) keeps its row, so it shows as silent.
  if (how == FoundBy::Sweep && !answers_.contains(addr)) return;
  auto& a = answers_[addr];
  a.ip = addr;
  a.how = how;
  ++a.silent;
  a.lastAnswer = std::max(a.lastAnswer, at);
}

JournalSnapshot DiscoveryJournal::snapshot(std::vector<ControllerRow> live) const {
  JournalSnapshot s;
  s.takenAt = now_();
  s.startedAt = startedAt_;
  std::vector<NetInterface> nics;
  {
    std::lock_guard lock(mu_);
    nics = nics_;
    s.port = port_;
    s.receiveBuffer = receiveBuffer_;
    s.queries = queries_;
    s.lastQuery = lastQuery_;
    const int64_t limit = s.takenAt - kJournalKeepMs;
    std::unordered_map<std::string_view, size_t> liveAt;
    for (size_t i = 0; i < live.size(); ++i) liveAt.emplace(live[i].id, i);
    for (const auto& [id, c] : controllers_) {
      if (auto found = liveAt.find(id); found != liveAt.end()) {
        mergeRows(live[found->second], c);
        continue;
      }
      if (c.lastHeard < limit) continue;
      s.controllers.push_back(c);
      s.controllers.back().id = id;
    }
    for (auto& c : live)
      if (c.lastHeard >= limit) s.controllers.push_back(std::move(c));
    for (const auto& [addr, r] : senders_)
      if (r.lastHeard >= limit) s.senders.push_back(r);
    for (const auto& [addr, r] : answers_)
      if (r.lastAnswer >= limit) s.answers.push_back(r);
    s.sweeps.assign(sweeps_.begin(), sweeps_.end());
    s.registryDropped = registryDropped_;
    s.lastRegistryDrop = lastRegistryDrop_;
    s.entries.reserve(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) {
      const auto& e = entries_[(head_ + i) % entries_.size()];
      if (e.at >= limit) s.entries.push_back(e);
    }
  }
  s.interfaces = interfaceRows(nics);
  std::sort(s.controllers.begin(), s.controllers.end(), [](const auto& a, const auto& b) {
    if (int c = a.name.compare(b.name); c != 0) return c < 0;
    return a.ip < b.ip;
  });
  std::sort(s.senders.begin(), s.senders.end(),
            [](const auto& a, const auto& b) { return a.ip < b.ip; });
  std::sort(s.answers.begin(), s.answers.end(),
            [](const auto& a, const auto& b) { return a.ip < b.ip; });
  return s;
}

}  // namespace halvo
