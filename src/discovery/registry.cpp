#include "discovery/registry.h"

#include <algorithm>
#include <unordered_set>

namespace halvo {
namespace {

bool listedBefore(const Device* a, const Device* b) {
  if (int c = a->device.compare(b->device); c != 0) return c < 0;
  if (int c = a->ip.compare(b->ip); c != 0) return c < 0;
  return a->id < b->id;
}

}  // namespace

DeviceRegistry::DeviceRegistry(size_t cap, int64_t expiryMs)
    : cap_(std::max<size_t>(cap, 1)), expiryMs_(expiryMs) {}

RegistryLeavers DeviceRegistry::store(Device d, FoundBy how, uint32_t heardIp, bool meshFromEntry) {
  RegistryLeavers left;
  std::lock_guard lock(mu_);
  bool added = false;
  auto& entry = entryFor(d.id, d.lastSeenAt, added, left.dropped)->second;
  if (meshFromEntry) d.allowCredentialMesh = !added && entry.device.allowCredentialMesh;
  entry.heard.note(how, heardIp, d.lastSeenAt);
  // entryFor already moved the entry's time, so a hearing that brings nothing new compares
  // equal and keeps its revision.
  d.revision = entry.device.revision;
  if (added || !(d == entry.device)) d.revision = ++counter_;
  entry.device = std::move(d);
  return left;
}

DeviceRegistry::EntryAt DeviceRegistry::entryFor(const std::string& id, int64_t at, bool& added,
                                                 uint32_t& dropped) {
  auto [it, made] = devices_.try_emplace(id);
  added = made;
  if (!made) byAge_.erase({it->second.device.lastSeenAt, it->first});
  it->second.device.lastSeenAt = at;
  byAge_.emplace(at, it->first);
  while (made && devices_.size() > cap_) {
    auto oldest = byAge_.begin();
    if (oldest->second == it->first) ++oldest;  // never the one just heard
    forget(devices_.find(std::string(oldest->second)));
    ++dropped;
  }
  return it;
}

DeviceRegistry::EntryAt DeviceRegistry::forget(EntryAt at) {
  byAge_.erase({at->second.device.lastSeenAt, at->first});
  removed_.emplace_back(++counter_, at->first);
  // As many as the registry holds: enough for a reader that keeps up, bounded under a flood.
  if (removed_.size() > cap_) {
    forgottenUpTo_ = removed_.front().first;
    removed_.pop_front();
  }
  return devices_.erase(at);
}

void DeviceRegistry::expire(int64_t now, RegistryLeavers& left) {
  for (auto it = byAge_.begin(); it != byAge_.end() && now - it->first > expiryMs_;
       it = byAge_.begin()) {
    auto entry = devices_.find(std::string(it->second));
    left.expired.push_back(entry->second.heard.row(entry->first, entry->second.device.device));
    forget(entry);
  }
}

std::vector<Device> DeviceRegistry::sortedCopies(std::vector<const Device*> live) const {
  // Sort pointers and copy once, in order: records are too big to shuffle around.
  std::sort(live.begin(), live.end(), listedBefore);
  std::vector<Device> out;
  out.reserve(live.size());
  for (const auto* d : live) out.push_back(*d);
  return out;
}

std::vector<Device> DeviceRegistry::list(int64_t now, RegistryLeavers& left) {
  return listWhere(now, {}, left);
}

std::vector<Device> DeviceRegistry::listWhere(int64_t now,
                                              const std::function<bool(const Device&)>& keep,
                                              RegistryLeavers& left) {
  std::lock_guard lock(mu_);
  expire(now, left);
  std::vector<const Device*> live;
  if (!keep) live.reserve(devices_.size());
  for (const auto& [id, entry] : devices_) {
    if (!keep || keep(entry.device)) live.push_back(&entry.device);
  }
  return sortedCopies(std::move(live));
}

RegistryChanges DeviceRegistry::changesSince(std::uint64_t counter, int64_t now,
                                             RegistryLeavers& left) {
  std::lock_guard lock(mu_);
  expire(now, left);
  RegistryChanges out;
  out.counter = counter_;
  out.full = counter == 0 || counter < forgottenUpTo_ || counter > counter_;
  std::vector<const Device*> changed;
  for (const auto& [id, entry] : devices_) {
    if (out.full || entry.device.revision > counter) changed.push_back(&entry.device);
  }
  out.changed = sortedCopies(std::move(changed));
  if (out.full) return out;
  auto from = std::upper_bound(removed_.begin(), removed_.end(), counter,
                               [](std::uint64_t c, const auto& r) { return c < r.first; });
  std::unordered_set<std::string_view> told;
  for (; from != removed_.end(); ++from) {
    // Gone and back again: the reader sees it among the changed, once.
    if (devices_.contains(from->second) || !told.insert(from->second).second) continue;
    out.removed.push_back(from->second);
  }
  return out;
}

std::vector<ControllerRow> DeviceRegistry::heardRows() const {
  std::lock_guard lock(mu_);
  std::vector<ControllerRow> rows;
  rows.reserve(devices_.size());
  for (const auto& [id, entry] : devices_) rows.push_back(entry.heard.row(id, entry.device.device));
  return rows;
}

size_t DeviceRegistry::size() const {
  std::lock_guard lock(mu_);
  return devices_.size();
}

}  // namespace halvo
