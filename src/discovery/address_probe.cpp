/*
 * Asks given addresses over two channels, an HTTP state request and a unicast UDP query, and
 * merges what comes back into one record per address. The probe registers a watch on the agent's
 * listener, sends the queries, runs the HTTP requests and then waits out what is left of the UDP
 * time. The watch and the HTTP callback fill different fields of the same results, found through a
 * shared index. The verdict is derived from those fields on demand, and the one-line text is built
 * from the verdict.
 */
#include "discovery/address_probe.h"

#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "common/text.h"
#include "discovery/added_addresses.h"
#include "discovery/state_answer.h"
#include "discovery/state_probe.h"

namespace halvo {
namespace {

// Names come from the network: a line break in one must not start a line of its own.
std::string oneLine(std::string text) {
  for (char& c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the < 0x20 test; the
    // cast keeps UTF-8 names intact.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return text;
}

std::string udpText(const AddressProbe& p) {
  switch (p.udp) {
    case UdpAnswer::Answered:
      return "udp answered";
    case UdpAnswer::None:
      return "no udp answer";
    case UdpAnswer::NotHeard:
      break;
  }
  return "udp not heard (port 41000 not bound here)";
}

}  // namespace

ProbeVerdict AddressProbe::verdict() const {
  // The order decides: an address that announced itself but answered HTTP with a 404 that yields
  // no device is NotController, not UdpOnly.
  if (device) return ProbeVerdict::Controller;
  if (status != 0) return ProbeVerdict::NotController;
  return udp == UdpAnswer::Answered ? ProbeVerdict::UdpOnly : ProbeVerdict::Silent;
}

std::vector<AddressProbe> probeAddresses(Agent& agent, const std::vector<std::string>& addresses,
                                         std::stop_token stop) {
  std::vector<AddressProbe> results(addresses.size());
  std::unordered_map<std::string, size_t> index;
  std::vector<SweepTarget> targets;
  for (size_t i = 0; i < addresses.size(); ++i) {
    results[i].ip = addresses[i];
    index.emplace(addresses[i], i);
    targets.push_back({addresses[i], FoundBy::AddedAddress});
  }

  std::mutex mu;  // guards the results' udp fields and answered
  std::condition_variable_any heard;
  size_t answered = 0;
  // Read once, so that the default answer, the watch and its removal agree even if the listener
  // starts or ends meanwhile.
  const bool listening = agent.isListening();
  const UdpAnswer unanswered = listening ? UdpAnswer::None : UdpAnswer::NotHeard;
  for (auto& r : results) r.udp = unanswered;
  auto mark = [&](const std::string& ip, const json& datagram) {
    const auto at = index.find(ip);
    // Counts addresses, not datagrams: a repeated announcement, or an "ip" equal to the sender,
    // must not raise answered twice, or the wait would end early.
    if (at == index.end() || results[at->second].udp == UdpAnswer::Answered) return;
    results[at->second].udp = UdpAnswer::Answered;
    results[at->second].announcedAs = asString(datagram, "device");
    ++answered;
    heard.notify_all();
  };
  uint64_t watch = 0;
  if (listening) {
    // Registered before the queries go out, so a fast answer is not missed. The lambda refers to
    // locals, so it must be removed before they go.
    watch = agent.watchAnnouncements([&](const std::string& sender, const json& datagram) {
      const auto& type = member(datagram, "type");
      if (!type.is_string() || type.get<std::string>() != "halvo_discovery") return;
      std::lock_guard lock(mu);
      mark(sender, datagram);
      mark(asString(datagram, "ip"), datagram);
    });
  }

  for (const auto& ip : addresses) Agent::sendQueryToAddress(ip);
  // Set before the HTTP requests so that both waits overlap: if those take 300 ms, at most 700 ms
  // remain below; after 1 s or more, none.
  const auto udpDeadline = std::chrono::steady_clock::now() + kProbeUdpWait;

  probeStates(
      targets,
      [&](const StateProbeAnswer& a) {
        auto& r = results[index.at(a.target.ip)];
        // status stays 0 here, which verdict() takes as no HTTP answer.
        if (!a.failure.empty()) {
          r.reason = a.failure;
          return;
        }
        r.status = a.status;
        auto verdict = readStateAnswer(a.target.ip, a.status, a.body, a.redirectTo);
        r.device = std::move(verdict.device);
        r.reason = std::move(verdict.reason);
      },
      stop);

  if (listening) {
    {
      std::unique_lock lock(mu);
      // Ends early once each address has answered or a stop is requested; what was marked until
      // then stands.
      heard.wait_until(lock, stop, udpDeadline, [&] { return answered == results.size(); });
    }
    // After this no watch call runs: the agent calls watches under the lock this takes.
    agent.unwatchAnnouncements(watch);
  }
  return results;
}

Result<std::vector<AddressProbe>> probeAddressEntries(Agent& agent,
                                                      const std::vector<std::string>& entries,
                                                      std::stop_token stop) {
  auto expanded = expandAddressEntries(entries);
  if (!expanded.refused.empty()) {
    std::string text;
    for (const auto& e : expanded.refused) text += (text.empty() ? "" : "\n") + e.text;
    return Error{text, ErrorKind::BadInput};
  }
  return probeAddresses(agent, expanded.addresses, stop);
}

std::string probeLine(const AddressProbe& p) {
  const std::string http = "http " + std::to_string(p.status);
  switch (p.verdict()) {
    case ProbeVerdict::Controller: {
      const Device& d = *p.device;
      std::string facts;
      if (!d.chip.empty()) facts += "chip " + d.chip;
      if (!d.fw.empty()) facts += (facts.empty() ? "" : ", ") + std::string("fw ") + d.fw;
      return oneLine("controller " + p.ip + ": " + displayLabel(d) +
                     (facts.empty() ? "" : " (" + facts + ")") + "; " + http + "; " + udpText(p));
    }
    case ProbeVerdict::NotController: {
      // The reason of a status outside 2xx is the status already.
      const bool success = p.status >= 200 && p.status <= 299;
      return oneLine("not-a-controller " + p.ip + ": " + p.reason + (success ? "; " + http : "") +
                     "; " + udpText(p));
    }
    case ProbeVerdict::UdpOnly:
      return oneLine("udp-only " + p.ip + ": no HTTP answer: " + p.reason + "; udp answered" +
                     (isBlank(p.announcedAs) ? "" : " as " + p.announcedAs));
    case ProbeVerdict::Silent:
      break;
  }
  return oneLine("silent " + p.ip + ": no HTTP answer: " + p.reason + "; " + udpText(p));
}

}  // namespace halvo
