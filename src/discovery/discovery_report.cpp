/*
 * Turns one journal snapshot into text for the operator, either as tables or as a plain report.
 * Both are put together from the same helpers for ports, sweeps, rejected answers and hints, so
 * they word a fact alike. The hints are the reasoning part: they compare what was swept, heard
 * over UDP and answered over HTTP, and name likely causes for what is absent. The code only reads
 * the snapshot, and ages are counted from the time it was taken, so the same snapshot gives the
 * same ages whenever it is rendered.
 */
#include "discovery/discovery_report.h"

#include <algorithm>
#include <bit>

#include "common/clock.h"
#include "common/text.h"
#include "discovery/discovery_port.h"
#include "discovery/ipv4.h"

namespace halvo {
namespace {

std::string ip(uint32_t addr) {
  return formatIPv4(addr);
}

std::string cidr(uint32_t addr, uint32_t mask) {
  return ip(addr) + "/" + std::to_string(std::popcount(mask));
}

std::string blockText(uint32_t block) {
  return ip(block | 1) + "-" + std::to_string(254);
}

bool inBlockOrSubnet(uint32_t a, const InterfaceRow& r) {
  return (a & 0xFFFFFF00u) == r.block || (r.mask != 0 && (a & r.mask) == (r.addr & r.mask));
}

constexpr const char* kPrivateRule =
    "Controllers are taken only at private IPv4 addresses (10.0.0.0/8, 172.16.0.0/12, "
    "192.168.0.0/16).";

// Whole KiB below 1 MiB, whole MiB from there when exact.
std::string sizeText(int bytes) {
  // 8388608 bytes give "8 MiB", while 1572864, which is no whole number of MiB, gives "1536 KiB".
  // The KiB division rounds down.
  if (bytes >= (1 << 20) && bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes / 1024) + " KiB";
}

std::string labelOf(const std::string& name, uint32_t addr) {
  return isBlank(name) ? ip(addr) : name + " (" + ip(addr) + ")";
}

const ControllerRow* controllerById(const JournalSnapshot& s, const std::string& id) {
  // The result points into the snapshot and is valid only as long as that is; null means the ID is
  // not listed, and callers then fall back to the bare address.
  for (const auto& c : s.controllers)
    if (c.id == id) return &c;
  return nullptr;
}

}  // namespace

std::string interfaceVerdictText(const InterfaceRow& r) {
  if (!r.hasIPv4) return "not swept, not broadcast on (no IPv4 address)";
  std::string out =
      r.swept ? "swept " + blockText(r.block) : "not swept (" + std::string(r.notSwept) + ")";
  out += r.broadcastOn ? ", broadcast on " + ip(r.broadcast)
                       : ", not broadcast on (" + std::string(r.notBroadcast) + ")";
  return out;
}

std::string portText(const PortRow& p) {
  // tried is checked first, because an unbound port is a failure with an error to show only after
  // an attempt.
  if (!p.tried) return "UDP " + std::to_string(kDiscoveryPort) + ": not tried yet";
  if (p.bound) return "UDP " + std::to_string(kDiscoveryPort) + ": bound, listening";
  return "UDP " + std::to_string(kDiscoveryPort) + ": not bound: " + p.error;
}

std::string receiveBufferText(const JournalSnapshot& s) {
  const auto& b = s.receiveBuffer;
  // A granted size of 0 stands for unknown, so neither sizes nor drops are reported then.
  if (b.granted == 0) return "Receive buffer: not known";
  std::string out =
      "Receive buffer: " + sizeText(b.granted) + " (" + sizeText(b.asked) + " asked for), ";
  if (b.dropped == 0) return out + "no datagram dropped";
  return out + std::to_string(b.dropped) + " datagrams dropped (last " +
         agoText(s.takenAt, b.lastDrop) + ")";
}

std::string waysText(const ControllerRow& c) {
  std::string out;
  // The order is fixed by this list, not by which way was heard first, so the text does not change
  // with the order of events.
  for (auto how :
       {FoundBy::Announcement, FoundBy::QueryAnswer, FoundBy::Sweep, FoundBy::AddedAddress}) {
    if (!c.heardBy(how)) continue;
    if (!out.empty()) out += ", ";
    out += foundByText(how);
  }
  return out;
}

std::string agoText(int64_t now, int64_t at) {
  // A time later than now, as after a clock change, counts as 0 s. Whole seconds are split without
  // hours: 125000 ms give "2 min 5 s ago", and 3700 s give "61 min 40 s ago".
  const int64_t s = std::max<int64_t>(0, (now - at) / 1000);
  if (s < 60) return std::to_string(s) + " s ago";
  return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s ago";
}

std::vector<Hint> discoveryHints(const JournalSnapshot& s) {
  std::vector<Hint> hints;
  // Excludes the UDP hints below, which need a bound port: with no listener, silence over UDP says
  // nothing about the network.
  if (s.port.tried && !s.port.bound) {
    hints.push_back(
        {Hint::Kind::PortNotBound,
         "UDP port 41000 could not be bound (" + s.port.error +
             "): no announcement can be heard, only the HTTP sweep finds controllers. Another "
             "program, or another copy of the manager, holds the port."});
  }

  // Only a drop within the journal's keep time before the snapshot counts. An older one leaves
  // dropped above 0 but no longer explains what is absent now.
  const bool overflowed =
      s.receiveBuffer.dropped > 0 && s.receiveBuffer.lastDrop >= s.takenAt - kJournalKeepMs;
  // Without a query sent, silence over UDP is weak evidence, so controllers found by the sweep
  // alone are not held against the network yet. An overflow is worth a hint even then.
  if (s.port.bound && (s.queries > 0 || overflowed)) {
    std::string only;
    size_t n = 0;
    for (const auto& c : s.controllers) {
      // What remains after these tests was found by the sweep and has no UDP contact. A controller
      // known only through an added address is passed over too.
      if (c.heardBy(FoundBy::Announcement) || c.heardBy(FoundBy::QueryAnswer)) continue;
      if (!c.heardBy(FoundBy::Sweep)) continue;
      // Its announcements came, under another device ID (an "ip" of their own).
      if (std::any_of(s.senders.begin(), s.senders.end(),
                      [&](const SenderRow& x) { return x.ip == c.ip && x.accepted > 0; }))
        continue;
      // n both places the separator, from the second label on, and later chooses between singular
      // and plural.
      only += (n++ ? ", " : "") + labelOf(c.name, c.ip);
    }
    // The overflow takes precedence over the sweep-only hint: lost datagrams on this computer
    // already explain the silence, so blaming the network as well would mislead. The sweep-only
    // controllers are then named inside this hint.
    if (overflowed) {
      // Answers to one query arrive together: lost here, not on the network.
      hints.push_back(
          {Hint::Kind::ReceiveBufferFull,
           "The receive buffer of UDP port 41000 overflowed: it holds " +
               sizeText(s.receiveBuffer.granted) + ", and this computer dropped " +
               std::to_string(s.receiveBuffer.dropped) + " datagrams (last " +
               agoText(s.takenAt, s.receiveBuffer.lastDrop) +
               "). Controllers answer a query all at once, so their answers were lost on this "
               "computer, not on the network" +
               (n > 0 ? "; found only by the HTTP sweep: " + only : std::string()) +
               ". The size granted is limited by net.core.rmem_max: raise it (sysctl -w "
               "net.core.rmem_max=8388608) and restart the manager."});
    } else if (n > 0) {
      hints.push_back(
          {Hint::Kind::SweepOnly,
           "Found only by the HTTP sweep, never heard over UDP: " + only +
               ". UDP is dropped between this computer and " +
               (n == 1 ? "that controller" : "those controllers") +
               ": Wi-Fi client isolation, a mesh system that drops broadcasts, or a firewall that "
               "blocks UDP port 41000."});
    }
  }

  for (const auto& r : s.interfaces) {
    if (!r.swept) continue;
    // Silence proves something only after a finished sweep covered this block. While the first
    // sweep is still running, or when the block was in none of those kept, no hint is given.
    const bool sweptHere = std::any_of(s.sweeps.begin(), s.sweeps.end(), [&](const SweepRow& w) {
      return w.finished != 0 &&
             std::find(w.blocks.begin(), w.blocks.end(), r.block) != w.blocks.end();
    });
    if (!sweptHere) continue;
    // Datagrams from one of this computer's own addresses are not a sign of life from the network,
    // so they must not suppress the hint.
    const auto own = [&](uint32_t a) {
      return std::any_of(s.interfaces.begin(), s.interfaces.end(),
                         [&](const InterfaceRow& i) { return i.hasIPv4 && i.addr == a; });
    };
    // Rejected datagrams and HTTP answers from non-controllers count as well: the question is
    // whether anything on that network can be reached, not whether it is a controller.
    const bool heard =
        std::any_of(s.senders.begin(), s.senders.end(),
                    [&](const SenderRow& x) {
                      return x.accepted + x.rejected > 0 && !own(x.ip) && inBlockOrSubnet(x.ip, r);
                    }) ||
        std::any_of(s.answers.begin(), s.answers.end(),
                    [&](const AnswerRow& a) { return a.answered > 0 && inBlockOrSubnet(a.ip, r); });
    if (heard) continue;
    hints.push_back({Hint::Kind::SilentInterface,
                     "Nothing heard on " + r.name + " (" + cidr(r.addr, r.mask) + ") although " +
                         blockText(r.block) +
                         " was swept: no announcement and no HTTP answer came from it. The "
                         "controllers may be on another VLAN or routed subnet, or on another "
                         "interface of this computer."});
  }

  for (const auto& a : s.answers) {
    // The rejection text doubles as the flag: an empty one means there is no rejection to report
    // for this address.
    if (a.rejected.empty()) continue;
    hints.push_back({Hint::Kind::NotAController,
                     ip(a.ip) + " answers HTTP but not as a controller (" + a.rejected +
                         "): it is another device, or a controller's address is now taken by "
                         "something else."});
  }

  for (const auto& x : s.senders) {
    if (x.announced != AnnouncedIp::Differs) continue;
    const auto* c = controllerById(s, x.deviceId);
    // The label carries the announced address, since that is where requests go; the refused case
    // below uses the sender's address for the same reason.
    const std::string who = c ? labelOf(c->name, x.announcedAddr) : ip(x.announcedAddr);
    hints.push_back({Hint::Kind::AddressDiffers,
                     who + " announces the address " + ip(x.announcedAddr) +
                         " but its datagrams come from " + ip(x.ip) +
                         ": requests go to the announced address. Its network settings may be "
                         "stale, or it is behind a router that rewrites addresses."});
  }

  for (const auto& x : s.senders) {
    // Sender here means that no announced address was refused. Of the other values, Refused comes
    // with an address that can be shown and explained; the rest are reported as text that is no
    // IPv4 address at all.
    if (x.refusal == AnnouncedIp::Sender) continue;
    const auto* c = controllerById(s, x.refusedId);
    const std::string who = c ? labelOf(c->name, x.ip) : ip(x.ip);
    const std::string what =
        x.refusal == AnnouncedIp::Refused
            ? "the address " + ip(x.refusedAddr) + ", " +
                  std::string(notControllerAddress(x.refusedAddr))
            : std::string("an \"ip\" that is not a dotted-decimal IPv4 address");
    hints.push_back({Hint::Kind::AddressRefused,
                     who + " announces " + what + ": it is not used, requests go to " + ip(x.ip) +
                         ", where its datagrams come from. " + kPrivateRule});
  }

  for (const auto& x : s.senders) {
    // Looks at the latest rejection only, so a sender whose last datagram was rejected for another
    // reason gets no hint here.
    if (x.lastRejection != DatagramVerdict::SenderRefused) continue;
    hints.push_back({Hint::Kind::SenderRefused, "Announcements from " + ip(x.ip) +
                                                    " are not listed: it is " +
                                                    std::string(notControllerAddress(x.ip)) +
                                                    ", not a controller's. " + kPrivateRule});
  }

  if (s.registryDropped > 0) {
    hints.push_back(
        {Hint::Kind::RegistryFull,
         "The controller list was full: it holds at most " + std::to_string(s.registryCap) +
             " controllers, and " + std::to_string(s.registryDropped) +
             " heard least recently were dropped (last " + agoText(s.takenAt, s.lastRegistryDrop) +
             "). Something on the network announces controllers by the thousand, each under a "
             "chip of its own: a flood, or a device gone wrong."});
  }
  return hints;
}

namespace {

// Via, from, how, why, count, last: datagrams first, then HTTP answers.
std::vector<std::vector<std::string>> rejectedRows(const JournalSnapshot& s) {
  // Each row holds six strings in a fixed order. The table headers in discoveryTables and the
  // indexes r[0] to r[5] in discoveryReport depend on it, so a column must be changed in all three
  // places.
  std::vector<std::vector<std::string>> rows;
  for (const auto& x : s.senders) {
    if (x.rejected == 0) continue;
    // The reason is that of the latest rejection, while the count covers all of the sender's
    // rejected datagrams, whatever their reasons.
    std::string why(datagramVerdictText(x.lastRejection));
    if (x.lastRejection == DatagramVerdict::SenderRefused)
      why += " (" + std::string(notControllerAddress(x.ip)) + ")";
    rows.push_back({"UDP", ip(x.ip), "datagram", std::move(why), std::to_string(x.rejected),
                    agoText(s.takenAt, x.lastHeard)});
  }
  for (const auto& a : s.answers) {
    if (a.rejected.empty()) continue;
    // The count is derived: 10 answers of which 7 were accepted show as 3.
    rows.push_back({"HTTP", ip(a.ip), std::string(foundByText(a.how)), a.rejected,
                    std::to_string(a.answered - a.accepted), agoText(s.takenAt, a.lastAnswer)});
  }
  return rows;
}

std::string controllerLabel(const ControllerRow& c) {
  return labelOf(c.name, c.ip);
}

// 10.1.2.5, 10.1.2.2-254, or 10.1.2.1-10.1.3.254 across blocks.
std::string spanText(uint32_t first, uint32_t last) {
  if (first == last) return ip(first);
  if ((first & 0xFFFFFF00u) == (last & 0xFFFFFF00u))
    return ip(first) + "-" + std::to_string(last & 0xFF);
  return ip(first) + "-" + ip(last);
}

// Enough runs to tell what was swept; many single added addresses would make a long line.
constexpr size_t kSpansShown = 16;

std::string sweepText(const JournalSnapshot& s, const SweepRow& w) {
  std::string out =
      agoText(s.takenAt, w.started) + ": " + std::to_string(w.probed) + " addresses probed";
  // The first span opens the parenthesis, which is closed below only when there are spans. With 20
  // spans, 16 are listed, followed by "and 4 more ranges".
  for (size_t i = 0; i < w.spans.size() && i < kSpansShown; ++i)
    out += (i ? ", " : " (") + spanText(w.spans[i].first, w.spans[i].second);
  if (w.spans.size() > kSpansShown)
    out += " and " + std::to_string(w.spans.size() - kSpansShown) + " more ranges";
  if (!w.spans.empty()) out += ")";
  out += ", " + std::to_string(w.answered) + " answered, " + std::to_string(w.accepted) +
         " accepted, " + std::to_string(w.rejected) + " not a controller, " +
         std::to_string(w.silent) + " silent";
  // Splits the silent addresses by the reason noted for them, one count per reason.
  for (const auto& [why, n] : w.silence) out += "; " + why + ": " + std::to_string(n);
  // A finish time of 0 marks a sweep under way, so the counts before it may still grow.
  if (w.finished == 0) out += " (still running)";
  return out;
}

std::string queriesText(const JournalSnapshot& s) {
  std::string out = "Discovery queries sent: " + std::to_string(s.queries);
  if (s.queries > 0) out += " (last " + agoText(s.takenAt, s.lastQuery) + ")";
  return out;
}

std::string registryText(const JournalSnapshot& s) {
  std::string out = "Controller list: at most " + std::to_string(s.registryCap) + " controllers";
  // Returns before the age is built, since there is no last drop to date when nothing was dropped.
  if (s.registryDropped == 0) return out + ", none dropped";
  return out + ", " + std::to_string(s.registryDropped) +
         " dropped, the least recently heard first (last " +
         agoText(s.takenAt, s.lastRegistryDrop) + ")";
}

}  // namespace

ReportTables discoveryTables(const JournalSnapshot& s) {
  ReportTables t;
  t.interfaces.headers = {"Interface", "Address", "Broadcast", "Verdict"};
  for (const auto& r : s.interfaces) {
    // An interface without IPv4 gets empty cells rather than fewer, so that its verdict stays
    // under the fourth header.
    t.interfaces.rows.push_back({r.name, r.hasIPv4 ? cidr(r.addr, r.mask) : "",
                                 r.hasIPv4 ? ip(r.broadcast) : "", interfaceVerdictText(r)});
  }
  t.controllers.headers = {"Controller", "Device ID", "Found by", "Heard by", "Last heard"};
  for (const auto& c : s.controllers) {
    t.controllers.rows.push_back({controllerLabel(c), c.id, std::string(foundByText(c.firstBy)),
                                  waysText(c), agoText(s.takenAt, c.lastHeard)});
  }
  t.rejected.headers = {"Via", "From", "How", "Why", "Times", "Last"};
  t.rejected.rows = rejectedRows(s);
  t.port = portText(s.port) + ". " + queriesText(s) + ". " + receiveBufferText(s) + ". " +
           registryText(s) + ".";
  // The last element is taken as the latest sweep; the empty check must come first, as back() on
  // an empty list is undefined.
  t.sweeps = s.sweeps.empty() ? "No sweep yet." : "Last sweep " + sweepText(s, s.sweeps.back());
  // The loop owns the temporary list of hints, so the texts can be moved out; the hint kinds are
  // dropped here.
  for (auto& h : discoveryHints(s)) t.hints.push_back(std::move(h.text));
  return t;
}

std::string discoveryReport(const JournalSnapshot& s) {
  std::string out;
  // Names, IDs and reasons come from the network: each line is escaped whole, so none can
  // break into a line of its own or drive the terminal.
  const auto line = [&out](const std::string& text) {
    // The line break is added after escaping, so it is the only one that reaches the output
    // unescaped. Text for the report must go through this lambda and not be appended to out
    // directly.
    out += escapeControls(text);
    out += '\n';
  };
  // Whole seconds, rounded down; a clock set back since the start gives 0 rather than a negative
  // span.
  line("Halvo discovery report, " + localRFC3339(s.takenAt) + ", over the last " +
       std::to_string(std::max<int64_t>(0, s.takenAt - s.startedAt) / 1000) + " s");
  line("");
  line("Interfaces:");
  if (s.interfaces.empty()) line("  none");
  for (const auto& r : s.interfaces) {
    std::string text = "  " + r.name;
    if (r.hasIPv4) text += " " + cidr(r.addr, r.mask) + " broadcast " + ip(r.broadcast);
    line(text + ": " + interfaceVerdictText(r));
  }
  line("");
  line("Port: " + portText(s.port));
  line(receiveBufferText(s));
  line(queriesText(s));
  line(registryText(s));
  line("");
  line("Sweeps: " + std::to_string(s.sweeps.size()));
  for (const auto& w : s.sweeps) line("  " + sweepText(s, w));

  line("");
  line("Controllers found: " + std::to_string(s.controllers.size()));
  for (const auto& c : s.controllers) {
    line("  " + controllerLabel(c) + " [" + c.id + "]: found by " +
         std::string(foundByText(c.firstBy)) + ", heard by " + waysText(c) + ", last heard " +
         agoText(s.takenAt, c.lastHeard));
  }

  // Built before printing because the heading states the number of rows, which is senders and
  // addresses, not single rejections.
  const auto rejected = rejectedRows(s);
  line("");
  line("Rejected answers: " + std::to_string(rejected.size()));
  // The count is already text in r[4], so the singular is chosen by comparing it with "1".
  for (const auto& r : rejected)
    line("  " + r[0] + " from " + r[1] + " (" + r[2] + "): " + r[3] + " (" + r[4] +
         (r[4] == "1" ? " time" : " times") + ", last " + r[5] + ")");

  // Computed from the same snapshot as the sections above, so a hint cannot contradict the rows it
  // refers to through newer data.
  const auto hints = discoveryHints(s);
  line("");
  line("Hints: " + std::to_string(hints.size()));
  for (const auto& h : hints) line("  - " + h.text);
  return out;
}

}  // namespace halvo
