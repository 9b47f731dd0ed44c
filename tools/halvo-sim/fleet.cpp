/*
 * Turns the JSON text of a fleet file into a checked Fleet, or into an Error for the first problem
 * found. parseFleet hands nested objects to read functions, which wrap them in an ObjectReader,
 * fill a setup struct with defaults for absent keys and call finish() to refuse leftovers. A
 * problem at any depth is thrown as a FleetError, which parseFleet catches and returns as the
 * Error. Order counts inside the read functions, since some defaults are built from fields read
 * earlier. Clashes between servers are checked last.
 */
#include "fleet.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "common/digest.h"
#include "common/text.h"
#include "discovery/ipv4.h"

namespace halvo::sim {
namespace {

// Unwinds the reader to parseFleet with the first problem found; never leaves this file.
struct FleetError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Builds the key path shown in errors: "controllers[1]" and "ip" give "controllers[1].ip". The
// top-level object has an empty path, so its keys stand alone.
std::string join(const std::string& where, const std::string& key) {
  return where.empty() ? key : where + "." + key;
}

[[noreturn]] void fail(const std::string& where, const std::string& problem) {
  throw FleetError(where.empty() ? problem : where + ": " + problem);
}

// Reads one JSON object key by key and refuses keys it was not asked about, so a typo in a
// fleet file is an error instead of a silently ignored setting.
class ObjectReader {
 public:
  // Keeps a reference to the value, not a copy, so the parsed document must outlive the reader and
  // the pointers that raw() returns.
  ObjectReader(const json& value, std::string where) : obj_(value), where_(std::move(where)) {
    if (!obj_.is_object()) fail(where_, "must be a JSON object");
  }

  // Marks the key as known even when it is absent, then returns null for an absent key. A key that
  // is present with a JSON null gives a non-null pointer, so the typed readers below report a
  // wrong type instead of using the fallback.
  const json* raw(const std::string& key) {
    used_.insert(key);
    auto it = obj_.find(key);
    return it == obj_.end() ? nullptr : &*it;
  }

  // An empty string in the file counts as given and wins over the fallback.
  std::string text(const std::string& key, std::string fallback) {
    const json* v = raw(key);
    if (!v) return fallback;
    if (!v->is_string()) fail(join(where_, key), "must be a string");
    return v->get<std::string>();
  }

  bool flag(const std::string& key, bool fallback) {
    const json* v = raw(key);
    if (!v) return fallback;
    if (!v->is_boolean()) fail(join(where_, key), "must be true or false");
    return v->get<bool>();
  }

  // The range applies to values from the file, not to the fallback. Callers use this to mark an
  // absent key: "count" falls back to -1 although its minimum is 1, so a file cannot write -1
  // itself.
  int64_t integer(const std::string& key, int64_t fallback, int64_t min, int64_t max) {
    const json* v = raw(key);
    if (!v) return fallback;
    // A number written as 3.0 is refused here too, because the JSON library stores it as floating
    // point.
    if (!v->is_number_integer()) fail(join(where_, key), "must be a whole number");
    const auto n = v->get<int64_t>();
    if (n < min || n > max)
      fail(join(where_, key), "must be from " + std::to_string(min) + " to " + std::to_string(max));
    return n;
  }

  std::vector<std::string> texts(const std::string& key) {
    std::vector<std::string> out;
    const json* v = raw(key);
    if (!v) return out;
    if (!v->is_array()) fail(join(where_, key), "must be a list of strings");
    for (const auto& item : *v) {
      if (!item.is_string()) fail(join(where_, key), "must be a list of strings");
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  std::string where(const std::string& key) const { return join(where_, key); }

  // Must come after every key has been asked for, since a key first read later would still count
  // as unknown here.
  void finish() const {
    for (const auto& [key, value] : obj_.items()) {
      if (!used_.count(key)) fail(where_, "unknown key \"" + key + "\"");
    }
  }

 private:
  const json& obj_;
  std::string where_;
  std::set<std::string> used_;
};

void requireIPv4(const std::string& ip, const std::string& where) {
  if (!parseDottedIPv4(ip)) fail(where, "not a dotted-decimal IPv4 address");
}

// Channel and version texts become path segments of image addresses.
void requireSafeName(const std::string& text, const std::string& where) {
  if (text.empty() || text.size() > 64) fail(where, "must hold 1 to 64 characters");
  // The unsigned type matters: isalnum is undefined for the negative values that bytes above 127
  // can have as plain char.
  for (unsigned char c : text) {
    const bool ok = std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '+';
    if (!ok) fail(where, "may only hold letters, digits and . _ - +");
  }
}

// Maps the "kind" text of a fleet file to its enumerator. The table has to agree with faultName
// below; a kind left out of it cannot be chosen in a file.
std::optional<FaultKind> faultKindFrom(std::string_view name) {
  static const std::pair<std::string_view, FaultKind> kKinds[] = {
      {"slow", FaultKind::Slow},
      {"http_error", FaultKind::HttpError},
      {"reject", FaultKind::Reject},
      {"garbage", FaultKind::Garbage},
      {"oversized", FaultKind::Oversized},
      {"reset", FaultKind::Reset},
      {"reset_upload", FaultKind::ResetUpload},
      {"reboot_reset", FaultKind::RebootReset},
      {"no_return", FaultKind::NoReturn},
      {"fast_reboot", FaultKind::FastReboot},
      {"no_install", FaultKind::NoInstall},
      {"wled", FaultKind::Wled},
      {"redirect", FaultKind::Redirect},
      {"readback_differs", FaultKind::ReadbackDiffers},
  };
  for (const auto& [n, k] : kKinds) {
    if (n == name) return k;
  }
  return std::nullopt;
}

// Besides allowing the "paths" key, this decides which faults the cloud side may have, as
// readFault refuses the others there. A new kind falls under default, so it is for controllers
// only and has no paths until it is listed here.
bool takesPaths(FaultKind kind) {
  switch (kind) {
    case FaultKind::Slow:
    case FaultKind::HttpError:
    case FaultKind::Reject:
    case FaultKind::Redirect:
    case FaultKind::Garbage:
    case FaultKind::Oversized:
    case FaultKind::Reset:
      return true;
    default:
      return false;
  }
}

// For the kinds left out, "count" and "skip" are not asked for, so finish() refuses them as
// unknown keys.
bool takesCount(FaultKind kind) {
  return takesPaths(kind) || kind == FaultKind::ResetUpload || kind == FaultKind::RebootReset;
}

// Reads the kind first, because it decides which other keys are legal. Settings that the kind does
// not take keep the defaults of Fault.
Fault readFault(const json& value, const std::string& where, bool controller) {
  ObjectReader r(value, where);
  const std::string kindName = r.text("kind", "");
  if (kindName.empty()) fail(r.where("kind"), "missing; one of the fault kinds is needed");
  const auto kind = faultKindFrom(kindName);
  if (!kind) fail(r.where("kind"), "unknown fault kind \"" + kindName + "\"");
  if (!controller && !takesPaths(*kind))
    fail(r.where("kind"), "\"" + kindName + "\" applies to controllers only");

  Fault f;
  f.kind = *kind;
  if (takesPaths(f.kind)) {
    f.paths = r.texts("paths");
    for (const auto& p : f.paths) {
      // Fault::matches calls back() on each path and relies on this refusal of empty ones.
      if (p.empty() || p[0] != '/') fail(r.where("paths"), "every path must begin with /");
    }
  }
  if (takesCount(f.kind)) {
    // An absent count gives -1, which stands for no limit; a written count must be at least 1.
    f.count = r.integer("count", -1, 1, 1'000'000'000);
    f.skip = r.integer("skip", 0, 0, 1'000'000'000);
  }
  switch (f.kind) {
    case FaultKind::Slow:
      // Without this check an absent "ms" would slip through as the fallback 0, which integer()
      // does not test against the minimum of 1. "bytes" is handled the same way below.
      if (!r.raw("ms")) fail(r.where("ms"), "missing; slow needs the pause in milliseconds");
      f.ms = r.integer("ms", 0, 1, kMaxPauseMs);
      break;
    case FaultKind::HttpError:
      f.status = static_cast<int>(r.integer("status", 500, 400, 599));
      f.body = r.text("body", "");
      break;
    case FaultKind::Reject:
      f.body = r.text("body", "");
      break;
    case FaultKind::Redirect:
      f.status = static_cast<int>(r.integer("status", 307, 300, 399));
      f.location = r.text("location", "");
      if (f.location.empty()) fail(r.where("location"), "missing; redirect needs the address");
      break;
    case FaultKind::Oversized:
      if (!r.raw("bytes")) fail(r.where("bytes"), "missing; oversized needs the answer size");
      f.bytes = r.integer("bytes", 0, 1, 256LL * 1024 * 1024);
      break;
    case FaultKind::ResetUpload:
      // Shares the bytes field with oversized but has its own key name. 0 is allowed here, whereas
      // oversized needs at least 1.
      f.bytes = r.integer("after_bytes", 65536, 0, kMaxImageBytes);
      break;
    default:
      break;
  }
  // Also catches a setting that belongs to another kind: "ms" on a reject fault ends here as an
  // unknown key.
  r.finish();
  return f;
}

// Takes the caller's reader by reference so that "faults" is marked as used there, before the
// caller's own finish(). Entries are numbered from 0, giving paths such as
// "controllers[0].faults[2].kind".
std::vector<Fault> readFaults(ObjectReader& r, bool controller) {
  std::vector<Fault> out;
  const json* list = r.raw("faults");
  if (!list) return out;
  if (!list->is_array()) fail(r.where("faults"), "must be a list of fault objects");
  for (size_t i = 0; i < list->size(); ++i)
    out.push_back(
        readFault((*list)[i], r.where("faults") + "[" + std::to_string(i) + "]", controller));
  return out;
}

std::string hexUpper(uint32_t v) {
  // Eight digits and the terminating zero. The padding keeps the width fixed, so 0x0A000001
  // becomes "0A000001" with its leading zero.
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// Reads the address before the chip, and the chip before the hostname, device ID and key digest,
// because each of those defaults is derived from what came before. The index is zero-based in
// error paths but one-based in the default name: index 0 is "Controller 1".
ControllerSetup readController(const json& value, size_t index) {
  const std::string where = "controllers[" + std::to_string(index) + "]";
  ObjectReader r(value, where);
  ControllerSetup c;
  c.ip = r.text("ip", "");
  if (c.ip.empty()) fail(r.where("ip"), "missing; every controller needs its address");
  requireIPv4(c.ip, r.where("ip"));
  c.port = static_cast<int>(r.integer("port", 80, 1, 65535));
  c.name = r.text("name", "Controller " + std::to_string(index + 1));
  c.room = r.text("room", "");
  // A chip identifier that stays the same for the same address, like a MAC-based chip ID.
  c.chip = r.text("chip", "5A1A" + hexUpper(*parseDottedIPv4(c.ip)));
  // The default takes the last six characters of the chip in lower case: "AB12CD34EF56" gives
  // "halvo-34ef56". A chip of six characters or fewer is used whole; without the size test the
  // subtraction would wrap around.
  c.hostname = r.text("hostname",
                      "halvo-" + toLower(c.chip.substr(c.chip.size() > 6 ? c.chip.size() - 6 : 0)));
  c.chipModel = r.text("chip_model", c.chipModel);
  // Taken over as it stands, so any JSON type is accepted, text as well as a number.
  if (const json* rev = r.raw("chip_rev")) c.chipRev = *rev;
  c.board = r.text("board", c.board);
  c.fw = r.text("fw", c.fw);
  // Falls back to the firmware version just read, so a file that sets only "fw" gets matching
  // versions.
  c.fsVersion = r.text("fs_version", c.fw);
  c.allowCredentialMesh = r.flag("allow_credential_mesh", true);
  c.deviceId = r.text("device_id", "hv-" + toLower(c.chip));
  c.adminCode = r.text("admin_code", "");
  c.readsNeedAdmin = r.flag("reads_need_admin", false);
  c.udp = r.flag("udp", true);
  c.otaSystem = r.flag("ota_system", true);
  c.rebootMs = r.integer("reboot_ms", 3000, 0, kMaxPauseMs);
  c.maxUploadBytes = r.integer("max_upload_bytes", c.maxUploadBytes, 1, kMaxImageBytes);
  c.eventCount = static_cast<int>(r.integer("event_count", 24, 0, 10000));
  c.persistentEventCount = static_cast<int>(r.integer("persistent_event_count", 8, 0, 10000));
  c.persistentLogBytes = r.integer("persistent_log_bytes", 0, 0, 64LL * 1024 * 1024);
  c.madeUpChips = static_cast<int>(r.integer("announce_made_up_chips", 0, 0, 10000));

  if (const json* sec = r.raw("security")) {
    // The nested object needs a reader and a finish() of its own, as the outer reader knows only
    // the key "security".
    ObjectReader s(*sec, r.where("security"));
    c.security.required = s.flag("required", true);
    c.security.commissioned = s.flag("commissioned", true);
    c.security.present = s.flag("present", true);
    c.security.sePubkeySha256 = s.text("se_pubkey_sha256", "");
    s.finish();
  }
  // Stands outside the block above so that the digest is also filled in when "security" is absent.
  // Being computed from the chip, it stays the same from run to run and differs between chips.
  if (c.security.sePubkeySha256.empty()) c.security.sePubkeySha256 = sha256Hex("se:" + c.chip);

  if (const json* patch = r.raw("announce_patch")) {
    if (!patch->is_object()) fail(r.where("announce_patch"), "must be a JSON object");
    c.announcePatch = *patch;
  }
  c.faults = readFaults(r, true);
  if (const json* cfg = r.raw("config")) {
    if (!cfg->is_object()) fail(r.where("config"), "must be a JSON object");
    // A given config replaces the default one whole; the two are not merged.
    c.config = *cfg;
  } else {
    // Needs name, room, hostname and ip, which are set by now.
    c.config = defaultConfig(c);
  }
  r.finish();
  return c;
}

ReleaseSetup readRelease(const json& value, const std::string& where) {
  ObjectReader r(value, where);
  ReleaseSetup rel;
  rel.version = r.text("version", "");
  // The empty fallback fails this check, which makes "version" a required key; "channel" below
  // works the same way.
  requireSafeName(rel.version, r.where("version"));
  rel.channel = r.text("channel", "");
  requireSafeName(rel.channel, r.where("channel"));
  rel.special = r.flag("special", false);
  rel.isDefault = r.flag("default", false);
  rel.boards = r.texts("boards");
  rel.appBytes = r.integer("app_bytes", rel.appBytes, 0, kMaxImageBytes);
  rel.fsBytes = r.integer("fs_bytes", rel.fsBytes, 0, kMaxImageBytes);
  rel.declareLength = r.flag("declare_length", true);
  rel.runsAs = r.text("runs_as", "");
  // Optional, so the name rules apply only when a text was given; empty keeps its meaning of "same
  // as version".
  if (!rel.runsAs.empty()) requireSafeName(rel.runsAs, r.where("runs_as"));
  rel.contentLength = r.integer("content_length", -1, 1, kMaxImageBytes);
  if (const json* patch = r.raw("manifest_patch")) {
    if (!patch->is_object()) fail(r.where("manifest_patch"), "must be a JSON object");
    rel.manifestPatch = *patch;
  }
  r.finish();
  return rel;
}

// The length test refuses a bare "/". A "?" or "#" would begin a query or a fragment, which are
// not part of a path.
void requirePath(const std::string& path, const std::string& where) {
  if (path.size() < 2 || path[0] != '/' || path.find_first_of("?#") != std::string::npos)
    fail(where, "must be a path such as /api/manifest");
}

// A disabled cloud side is still read and checked in full; only its address may then be missing.
CloudSetup readCloud(const json& value) {
  ObjectReader r(value, "cloud");
  CloudSetup cloud;
  // CloudSetup itself starts out disabled, so a "cloud" object turns the cloud side on merely by
  // being there, unless it says "enabled": false.
  cloud.enabled = r.flag("enabled", true);
  cloud.ip = r.text("ip", "");
  if (cloud.ip.empty() && cloud.enabled)
    fail(r.where("ip"), "missing; the cloud side needs its address");
  if (!cloud.ip.empty()) requireIPv4(cloud.ip, r.where("ip"));
  cloud.port = static_cast<int>(r.integer("port", 8080, 1, 65535));
  cloud.manifestPath = r.text("manifest_path", cloud.manifestPath);
  requirePath(cloud.manifestPath, r.where("manifest_path"));
  cloud.supportPath = r.text("support_path", cloud.supportPath);
  requirePath(cloud.supportPath, r.where("support_path"));
  // Keeps the two configured paths apart from each other and out of the /firmware/ tree:
  // "/firmware/manifest" is refused for either of them.
  if (cloud.manifestPath == cloud.supportPath || cloud.manifestPath.starts_with("/firmware/") ||
      cloud.supportPath.starts_with("/firmware/"))
    fail("cloud", "manifest_path, support_path and /firmware/ must differ");
  cloud.supportStatus = static_cast<int>(r.integer("support_status", 201, 100, 599));
  cloud.supportApiKey = r.text("support_api_key", "");
  cloud.supportRedirect = r.text("support_redirect", "");
  if (!cloud.supportRedirect.empty() && !cloud.supportRedirect.starts_with("http://") &&
      !cloud.supportRedirect.starts_with("https://"))
    fail(r.where("support_redirect"), "must be an http:// or https:// address");
  cloud.supportRedirectStatus =
      static_cast<int>(r.integer("support_redirect_status", 307, 100, 599));
  // The range above is only a first filter. 304, for one, passes it and is refused here.
  if (!std::set<int>{301, 302, 303, 307, 308}.contains(cloud.supportRedirectStatus))
    fail(r.where("support_redirect_status"), "must be 301, 302, 303, 307 or 308");
  cloud.manifestError = r.text("manifest_error", "");
  if (const json* auth = r.raw("auth")) {
    if (!auth->is_object()) fail(r.where("auth"), "must be a JSON object");
    cloud.auth = *auth;
  }
  if (const json* list = r.raw("releases")) {
    if (!list->is_array()) fail(r.where("releases"), "must be a list of release objects");
    std::set<std::pair<std::string, std::string>> seen;
    for (size_t i = 0; i < list->size(); ++i) {
      const std::string where = "cloud.releases[" + std::to_string(i) + "]";
      auto rel = readRelease((*list)[i], where);
      // The pair is the identity of a release, so one version may appear in several channels. The
      // insert copies both texts, which leaves rel intact for the message and for the move below.
      if (!seen.insert({rel.channel, rel.version}).second)
        fail(where, "channel " + rel.channel + " lists version " + rel.version + " twice");
      cloud.releases.push_back(std::move(rel));
    }
  }
  cloud.faults = readFaults(r, false);
  r.finish();
  return cloud;
}

UdpSetup readUdp(const json& value) {
  ObjectReader r(value, "udp");
  UdpSetup udp;
  udp.enabled = r.flag("enabled", true);
  udp.announceEveryMs = r.integer("announce_every_ms", 0, 0, kMaxPauseMs);
  // 0 switches the timer off, 1 to 99 are refused, and 100 is the shortest interval.
  if (udp.announceEveryMs != 0 && udp.announceEveryMs < 100)
    fail(r.where("announce_every_ms"), "must be 0 (off) or at least 100");
  // Tells an absent key from an empty list: without the key the broadcast default stays, while []
  // leaves no targets at all.
  if (r.raw("announce_to")) {
    udp.announceTo = r.texts("announce_to");
    for (const auto& ip : udp.announceTo) requireIPv4(ip, r.where("announce_to"));
  }
  r.finish();
  return udp;
}

// Controllers may share an address as long as their ports differ. The later entry gets the blame:
// if controllers 0 and 3 clash, the error names controllers[3]. A disabled cloud side takes no
// part.
void requireDistinctEndpoints(const Fleet& fleet) {
  std::set<std::pair<std::string, int>> seen;
  for (size_t i = 0; i < fleet.controllers.size(); ++i) {
    const auto& c = fleet.controllers[i];
    if (!seen.insert({c.ip, c.port}).second)
      fail("controllers[" + std::to_string(i) + "]",
           c.ip + ":" + std::to_string(c.port) + " is used twice");
  }
  if (fleet.cloud.enabled && !seen.insert({fleet.cloud.ip, fleet.cloud.port}).second)
    fail("cloud", fleet.cloud.ip + ":" + std::to_string(fleet.cloud.port) +
                      " is already used by a controller");
}

}  // namespace

// The reverse of faultKindFrom. The switch has no default, so a compiler can warn about an
// enumerator that was not added; the last return is for values outside the enum. The views point
// to string literals and stay valid.
std::string_view faultName(FaultKind kind) {
  switch (kind) {
    case FaultKind::Slow:
      return "slow";
    case FaultKind::HttpError:
      return "http_error";
    case FaultKind::Reject:
      return "reject";
    case FaultKind::Garbage:
      return "garbage";
    case FaultKind::Oversized:
      return "oversized";
    case FaultKind::Reset:
      return "reset";
    case FaultKind::ResetUpload:
      return "reset_upload";
    case FaultKind::RebootReset:
      return "reboot_reset";
    case FaultKind::NoReturn:
      return "no_return";
    case FaultKind::FastReboot:
      return "fast_reboot";
    case FaultKind::NoInstall:
      return "no_install";
    case FaultKind::Wled:
      return "wled";
    case FaultKind::Redirect:
      return "redirect";
    case FaultKind::ReadbackDiffers:
      return "readback_differs";
  }
  return "unknown";
}

// "/api/" matches "/api/" and "/api/status" but not "/api"; a path without a final slash must be
// equal.
bool Fault::matches(std::string_view path) const {
  if (paths.empty()) return true;
  for (const auto& p : paths) {
    if (p == path || (p.back() == '/' && path.starts_with(p))) return true;
  }
  return false;
}

// Asks whether the fault was configured at all; its paths, count and skip play no part.
bool ControllerSetup::hasFault(FaultKind kind) const {
  for (const auto& f : faults) {
    if (f.kind == kind) return true;
  }
  return false;
}

// Brace lists of pairs that begin with a string become JSON objects, so json::array is spelled out
// where a list is meant.
json defaultConfig(const ControllerSetup& setup) {
  return {
      {"device", {{"name", setup.name}, {"room", setup.room}}},
      {"network", {{"hostname", setup.hostname}, {"ip", setup.ip}, {"dhcp", false}}},
      {"io",
       {{"inputs", json::array({{{"pin", 4}, {"mode", "pullup"}, {"name", "door_sensor"}}})},
        {"outputs", json::array({{{"pin", 12}, {"name", "maglock"}, {"default", 1}}})}}},
      {"game", {{"reset_delay_s", 5}, {"solve_sound", "chime"}}},
  };
}

Result<Fleet> parseFleet(std::string_view text) {
  const auto root = parseOneValue(text);
  // root lives until the function returns, as the readers below point into it.
  if (!root) return Error{"not valid JSON", ErrorKind::BadInput};
  try {
    ObjectReader r(*root, "");
    Fleet fleet;
    if (const json* list = r.raw("controllers")) {
      if (!list->is_array()) fail("controllers", "must be a list of controller objects");
      // Checked before any entry is read, so an overlong list is refused at once.
      if (list->size() > 1024) fail("controllers", "at most 1024 controllers");
      for (size_t i = 0; i < list->size(); ++i)
        fleet.controllers.push_back(readController((*list)[i], i));
    }
    if (const json* cloud = r.raw("cloud")) fleet.cloud = readCloud(*cloud);
    if (const json* udp = r.raw("udp")) fleet.udp = readUdp(*udp);
    r.finish();
    if (fleet.controllers.empty() && !fleet.cloud.enabled)
      fail("", "the fleet has neither controllers nor an enabled cloud side");
    // Runs after the readers because it compares addresses and ports with their defaults filled
    // in: two entries on one address without a "port" clash on 80.
    requireDistinctEndpoints(fleet);
    return fleet;
  } catch (const FleetError& e) {
    return Error{e.what(), ErrorKind::BadInput};
  }
}

Result<Fleet> readFleetFile(const std::string& path) {
  // Binary mode hands the bytes to the parser without line-end translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{"cannot read " + path, ErrorKind::LocalFailure};
  std::ostringstream bytes;
  bytes << in.rdbuf();
  auto fleet = parseFleet(bytes.str());
  // parseFleet sees only the text, so the path is added here.
  if (!fleet) return wrapError(path, fleet.failure());
  return fleet;
}

std::vector<std::string> fleetAddresses(const Fleet& fleet) {
  std::vector<std::string> out;
  // A linear search instead of a set, because the order of first appearance must be kept.
  // Controllers on one address with different ports give one entry.
  auto add = [&](const std::string& ip) {
    for (const auto& seen : out) {
      if (seen == ip) return;
    }
    out.push_back(ip);
  };
  for (const auto& c : fleet.controllers) add(c.ip);
  if (fleet.cloud.enabled) add(fleet.cloud.ip);
  return out;
}

}  // namespace halvo::sim
