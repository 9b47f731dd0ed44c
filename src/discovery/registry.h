#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/device.h"
#include "discovery/journal.h"

namespace halvo {

// What changed in the registry after a reader's counter.
struct RegistryChanges {
  std::uint64_t counter = 0;         // pass it to the next call
  std::vector<Device> changed;       // added or changed, in listing order
  std::vector<std::string> removed;  // device IDs
  bool full = false;                 // the counter was too old: changed holds everything
};

// Entries that left the registry in one call, for the journal.
struct RegistryLeavers {
  uint32_t dropped = 0;                // for the cap
  std::vector<ControllerRow> expired;  // not heard for longer than the expiry
};

// The controllers heard of, by device ID, each with how it was heard. Every stored change of
// what a listing shows, other than the time last heard, takes the next value of one counter
// as the device's revision; a reader that keeps the counter learns what changed since.
class DeviceRegistry {
 public:
  DeviceRegistry(size_t cap, int64_t expiryMs);

  // Stores d heard at d.lastSeenAt by `how` from heardIp. With meshFromEntry the entry keeps
  // its own allowCredentialMesh, false for a new one.
  RegistryLeavers store(Device d, FoundBy how, uint32_t heardIp, bool meshFromEntry);
  // Copies of the live entries in listing order (by name, then address); entries older than
  // the expiry go first.
  std::vector<Device> list(int64_t now, RegistryLeavers& left);
  // The same, only the entries that `keep` takes; none is copied or sorted otherwise.
  std::vector<Device> listWhere(int64_t now, const std::function<bool(const Device&)>& keep,
                                RegistryLeavers& left);
  RegistryChanges changesSince(std::uint64_t counter, int64_t now, RegistryLeavers& left);
  // How each entry held now was heard, expired or not.
  std::vector<ControllerRow> heardRows() const;
  size_t size() const;

 private:
  struct Entry {
    Device device;
    HeardTrack heard;  // for the journal
  };
  using Entries = std::map<std::string, Entry>;
  using EntryAt = Entries::iterator;

  // Under mu_.
  EntryAt entryFor(const std::string& id, int64_t at, bool& added, uint32_t& dropped);
  EntryAt forget(EntryAt at);
  void expire(int64_t now, RegistryLeavers& left);
  std::vector<Device> sortedCopies(std::vector<const Device*> live) const;

  const size_t cap_;
  const int64_t expiryMs_;
  mutable std::mutex mu_;
  Entries devices_;
  // (lastSeenAt, device ID) of every entry, the least recently heard first; the IDs are the
  // keys of devices_.
  std::set<std::pair<int64_t, std::string_view>> byAge_;
  std::uint64_t counter_ = 0;
  // (counter, device ID) of each entry that left, oldest first; bounded, so a reader whose
  // counter predates forgottenUpTo_ gets the whole listing instead.
  std::deque<std::pair<std::uint64_t, std::string>> removed_;
  std::uint64_t forgottenUpTo_ = 0;
};

}  // namespace halvo
