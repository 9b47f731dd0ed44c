#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "discovery/interfaces.h"
#include "discovery/state_answer.h"

namespace halvo {

// How long the journal remembers, and how much at most.
inline constexpr int64_t kJournalKeepMs = 5 * 60 * 1000;
inline constexpr size_t kJournalMaxEntries = 4000;
inline constexpr size_t kJournalMaxSweeps = 16;

// What the listener made of one datagram.
enum class DatagramVerdict : uint8_t {
  Accepted,
  Query,          // a discovery query (ours or another manager's), not an announcement
  TooLong,        // cut at 4096 bytes and not one JSON object within them
  NulByte,        // a NUL byte in it
  ByteOrderMark,  // a byte-order mark before the value
  NotJson,        // not JSON
  NotObject,      // JSON, but not one object
  TypeMissing,    // no "type" text
  TypeWrong,      // "type" is not "halvo_discovery"
  NotIPv4,        // the sender is not an IPv4 address
  SenderRefused,  // an announcement from an address that cannot be a controller's
};
std::string_view datagramVerdictText(DatagramVerdict v);
inline bool isRejection(DatagramVerdict v) {
  return v != DatagramVerdict::Accepted && v != DatagramVerdict::Query;
}

// What became of an accepted announcement's "ip".
enum class AnnouncedIp : uint8_t {
  Sender,     // absent, empty or 0.0.0.0: the sender's address is used
  Same,       // the sender's address
  Differs,    // another dotted-decimal address: it is used
  NotDotted,  // not dotted decimal: not taken, the sender's address is used
  Refused,    // dotted decimal but not private unicast: not taken, the sender's is used
};

// One interface address as discovery sees it.
struct InterfaceRow {
  std::string name;
  bool hasIPv4 = false;
  uint32_t addr = 0, mask = 0, broadcast = 0;
  bool swept = false;
  std::string_view notSwept;  // why not: "down", "loopback", "not a private address", ...
  uint32_t block = 0;         // the swept /24 block's prefix
  bool broadcastOn = false;
  std::string_view notBroadcast;
};
// The rows for these interfaces: every IPv4 address, and one row for an interface without any.
std::vector<InterfaceRow> interfaceRows(const std::vector<NetInterface>& nics);

struct PortRow {
  bool tried = false;
  bool bound = false;
  std::string error;  // the system's reason when not bound
};

// The listening socket's receive buffer and what the system dropped for want of room in it.
struct ReceiveBufferRow {
  int asked = 0, granted = 0;  // bytes; granted 0: not known
  uint64_t dropped = 0;        // datagrams, over every socket listened on
  int64_t lastDrop = 0;
};

struct ControllerRow {
  std::string id;
  std::string name;  // as first heard
  uint32_t ip = 0;
  uint8_t ways = 0;  // bit (1 << FoundBy) for each way it was heard
  FoundBy firstBy = FoundBy::Announcement;
  FoundBy lastBy = FoundBy::Announcement;
  int64_t firstHeard = 0, lastHeard = 0;
  uint32_t heard = 0;
  bool heardBy(FoundBy how) const { return (ways & (1u << static_cast<unsigned>(how))) != 0; }
};

// How one controller in the registry was heard; small, since it sits beside every entry.
struct HeardTrack {
  int64_t firstHeard = 0, lastHeard = 0;
  uint32_t ip = 0, heard = 0;
  uint8_t ways = 0;
  FoundBy firstBy = FoundBy::Announcement, lastBy = FoundBy::Announcement;

  void note(FoundBy how, uint32_t at_ip, int64_t at);
  ControllerRow row(std::string id, std::string name) const;
};

struct SenderRow {
  uint32_t ip = 0;
  uint32_t accepted = 0, rejected = 0, queries = 0;
  DatagramVerdict last = DatagramVerdict::Accepted;
  DatagramVerdict lastRejection = DatagramVerdict::Accepted;  // Accepted: none
  int64_t lastHeard = 0;
  AnnouncedIp announced = AnnouncedIp::Sender;
  uint32_t announcedAddr = 0;  // where it was stored
  std::string deviceId;        // of the last announcement whose address differs
  // The last announced "ip" that was not taken (Refused or NotDotted; Sender: none), kept
  // while the sender's row lives, as later announcements may be fine.
  AnnouncedIp refusal = AnnouncedIp::Sender;
  uint32_t refusedAddr = 0;  // for Refused
  std::string refusedId;     // the device ID it was stored under instead
};

// One address that got an HTTP state probe.
struct AnswerRow {
  uint32_t ip = 0;
  FoundBy how = FoundBy::Sweep;
  uint32_t answered = 0, silent = 0, accepted = 0;
  long status = 0;       // of the last answer
  std::string rejected;  // why the last answer was not a controller's; empty when it was
  int64_t lastAnswer = 0;
};

struct SweepRow {
  int64_t started = 0, finished = 0;  // finished 0: still running
  uint32_t probed = 0, answered = 0, accepted = 0, rejected = 0, silent = 0;
  std::vector<uint32_t> blocks;  // /24 prefixes probed
  // The addresses probed as runs of consecutive ones (first, last), ascending.
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  // Why probes got no answer: the transport's reasons, each with its count.
  std::vector<std::pair<std::string, uint32_t>> silence;
};

// One thing discovery did or saw, kept small: no text is made while recording.
struct JournalEntry {
  enum class Kind : uint8_t { Datagram, ProbeAnswer, ProbeSilent, Query, Sweep, Bind };
  int64_t at = 0;
  Kind kind = Kind::Datagram;
  uint8_t code = 0;  // DatagramVerdict; for ProbeAnswer 1 when accepted
  FoundBy how = FoundBy::Announcement;
  uint32_t ip = 0;
  int32_t status = 0;  // HTTP status; curl code for ProbeSilent
};

struct JournalSnapshot {
  int64_t takenAt = 0;
  int64_t startedAt = 0;
  std::vector<InterfaceRow> interfaces;
  PortRow port;
  ReceiveBufferRow receiveBuffer;
  uint32_t queries = 0;
  int64_t lastQuery = 0;
  std::vector<ControllerRow> controllers;  // by name, then address
  std::vector<SenderRow> senders;          // by address
  std::vector<AnswerRow> answers;          // addresses that answered HTTP, by address
  std::vector<SweepRow> sweeps;            // oldest first
  std::vector<JournalEntry> entries;       // oldest first
  size_t registryCap = 0;                  // controllers the registry holds at most
  uint64_t registryDropped = 0;            // entries dropped for the cap
  int64_t lastRegistryDrop = 0;
};

// What discovery did and saw over the last few minutes, with summaries per sender, per
// probed address and per controller. Its own lock; recording stores small records only.
class DiscoveryJournal {
 public:
  explicit DiscoveryJournal(std::function<int64_t()> now);

  void interfaces(const std::vector<NetInterface>& nics);
  void bindResult(bool bound, const std::string& error = {});
  // A socket now listens with this receive buffer; its drop count starts at 0.
  void receiveBuffer(int asked, int granted);
  // The listening socket's count of datagrams dropped since it was made.
  void socketDrops(uint32_t total);
  void querySent();
  // Whether a unicast datagram now reads as the answer to a query of ours.
  bool answersRecentQuery() const;

  // A datagram the listener dropped before the intake.
  void datagram(uint32_t sender, DatagramVerdict verdict);
  // An announcement the intake took: the device ID it went to. How each controller was heard
  // is kept beside its registry entry, so the intake looks nothing up twice.
  void announcement(uint32_t sender, const std::string& deviceId, uint32_t storedIp,
                    AnnouncedIp announced, int64_t at, uint32_t refusedIp = 0);
  // The registry was full: `dropped` entries, the least recently heard, made room.
  void registryDropped(uint32_t dropped);
  // Controllers that left the registry: their rows stay for the journal's time.
  void departed(std::vector<ControllerRow> rows);

  // A sweep of these addresses begins.
  void sweepStarted(const std::vector<std::string>& candidates);
  void sweepFinished();
  // An HTTP answer: accepted when rejected is empty, or rejected with why.
  void probeAnswer(uint32_t ip, FoundBy how, long status, const std::string& rejected);
  // A probe that got no answer; reason the transport's, may be empty.
  void probeSilent(uint32_t ip, FoundBy how, std::string_view reason);

  // With the rows of the controllers in the registry now (id filled in).
  JournalSnapshot snapshot(std::vector<ControllerRow> live = {}) const;

 private:
  void add(const JournalEntry& e);
  void prune(int64_t at);
  void capControllers();

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using ControllerMap = std::unordered_map<std::string, ControllerRow, TextHash, std::equal_to<>>;

  std::function<int64_t()> now_;
  const int64_t startedAt_;
  std::atomic<int64_t> lastQueryMono_{0};  // steady clock, ms; 0: none yet
  mutable std::mutex mu_;                  // guards everything below
  std::vector<NetInterface> nics_;
  PortRow port_;
  ReceiveBufferRow receiveBuffer_;
  uint32_t socketDrops_ = 0;  // the listening socket's own count
  uint32_t queries_ = 0;
  int64_t lastQuery_ = 0;
  std::vector<JournalEntry> entries_;  // a ring once full; head_ is the oldest
  size_t head_ = 0;
  ControllerMap controllers_;  // departed ones, by device ID; row.id is filled in by snapshot()
  std::unordered_map<uint32_t, SenderRow> senders_;
  std::unordered_map<uint32_t, AnswerRow> answers_;
  std::deque<SweepRow> sweeps_;
  int64_t lastPrune_ = 0;
  uint64_t registryDropped_ = 0;
  int64_t lastRegistryDrop_ = 0;
};

}  // namespace halvo
