#include "controller_server.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <set>

#include "common/clock.h"
#include "common/digest.h"
#include "common/text.h"
#include "multipart.h"

namespace halvo::sim {
namespace {

using httplib::Request;
using httplib::Response;

constexpr int kMaxEventsPerPage = 500;
constexpr size_t kWorkers = 4;
// A longer manifest is still parsed and checked; just its verbatim text is left out of the record.
constexpr size_t kRecordedManifestLimit = 64 * 1024;

json refusal(const std::string& error, const std::string& message = "") {
  json body = {{"ok", false}, {"error", error}};
  if (!message.empty()) body["message"] = message;
  return body;
}

// Accepts digits and nothing around them. "12x" stops before the end, " 12" and "" fail to parse,
// a value beyond int64_t reports a range error, and a negative one is turned down by the last
// test.
std::optional<int64_t> wholeNumber(const std::string& text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end || v < 0) return std::nullopt;
  return v;
}

// Returns the first part with that name, or null. The pointer leads into the vector, so it holds
// only while the vector lives unchanged.
const FormPart* findPart(const std::vector<FormPart>& parts, std::string_view name) {
  for (const auto& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace

ControllerServer::ControllerServer(ControllerSetup setup, RequestRecord& record,
                                   const ReleaseCatalog* catalog)
    : setup_(std::move(setup)),
      catalog_(catalog),
      faults_(setup_.faults),
      endpoint_(
          {"controller", setup_.name, setup_.ip, setup_.port}, record,
          [this](httplib::Server& s) { routes(s); },
          static_cast<size_t>(setup_.maxUploadBytes) + 64 * 1024, kWorkers),
      fw_(setup_.fw),
      fsVersion_(setup_.fsVersion),
      config_(setup_.config) {
  const int64_t now = systemNowMs();
  static const char* kTypes[] = {"input", "puzzle", "output", "sound"};
  for (int i = 0; i < setup_.eventCount; ++i) {
    const char* type = kTypes[i % 4];
    events_.push_back({{"seq", nextSeq_++},
                       {"ts_ms", now - (setup_.eventCount - i) * 60'000LL},
                       {"type", type},
                       {"msg", std::string(type) + " event " + std::to_string(i + 1)}});
  }
  for (int i = 0; i < setup_.persistentEventCount; ++i) {
    persistentEvents_.push_back({{"seq", nextPersistentSeq_++},
                                 {"ts_ms", now - (setup_.persistentEventCount - i) * 3'600'000LL},
                                 {"type", i % 2 ? "config" : "boot"},
                                 {"msg", i % 2 ? "config saved" : "started " + setup_.fw}});
  }
  fillPersistentLog(now);
  bootMs_ = now;
}

// More persistent events, one line each, until the export is persistent_log_bytes long; the
// last event's message is padded to make the length exact.
void ControllerServer::fillPersistentLog(int64_t now) {
  if (setup_.persistentLogBytes <= 0) return;
  const auto target = static_cast<size_t>(setup_.persistentLogBytes);
  size_t size = 0;
  for (const auto& e : persistentEvents_) size += dumpCompact(e).size() + 1;
  const auto event = [&](const std::string& msg) {
    return json{{"seq", nextPersistentSeq_++}, {"ts_ms", now}, {"type", "input"}, {"msg", msg}};
  };
  // Room for the padded last line: no event line is this long.
  constexpr size_t kLastLineRoom = 256;
  for (int n = 1; size + kLastLineRoom < target; ++n) {
    persistentEvents_.push_back(event("button " + std::to_string(n % 8) + " pressed"));
    size += dumpCompact(persistentEvents_.back()).size() + 1;
  }
  json last = event("");
  const size_t bare = dumpCompact(last).size() + 1;
  if (size + bare <= target) last["msg"] = std::string(target - size - bare, 'x');
  persistentEvents_.push_back(std::move(last));
}

// The lifecycle thread is joined before the endpoint stops, because it could otherwise start the
// endpoint again after the stop. Ending the pauses first keeps a held handler from delaying the
// shutdown.
ControllerServer::~ControllerServer() {
  {
    // The flag is set under the mutex so that it cannot change between the thread's check of its
    // condition and its going to sleep, where the notification would be lost.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  pauses_.end();
  // The thread exists only if start() succeeded.
  if (lifecycle_.joinable()) lifecycle_.join();
  endpoint_.stop();
}

// The controller counts as online once its port is open, and a failed start leaves no thread
// behind. A second successful call would assign to a running std::thread, which ends the program,
// so call this once.
Status ControllerServer::start() {
  if (auto st = endpoint_.start(); !st) return st;
  {
    std::lock_guard lock(mu_);
    online_ = true;
  }
  lifecycle_ = std::thread([this] { lifecycle(); });
  return {};
}

// Gives the discovery message, or nothing while the controller is offline, has UDP turned off or
// plays a WLED device.
std::optional<std::string> ControllerServer::announcement() const {
  if (!setup_.udp || setup_.hasFault(FaultKind::Wled)) return std::nullopt;
  std::lock_guard lock(mu_);
  if (!online_) return std::nullopt;
  json a = {
      {"type", "halvo_discovery"},
      {"ip", setup_.ip},
      {"chip", setup_.chip},
      {"device", setup_.name},
      {"room", setup_.room},
      {"hostname", setup_.hostname},
      {"chip_model", setup_.chipModel},
      {"chip_rev", setup_.chipRev},
      {"board", setup_.board},
      {"fw", fw_},
      {"allow_credential_mesh", setup_.allowCredentialMesh},
  };
  // A merge patch can add or change fields, and a null in it removes one. The test is needed
  // because merging a patch that is itself null would replace the whole announcement with null.
  if (!setup_.announcePatch.is_null()) a.merge_patch(setup_.announcePatch);
  return dumpCompact(a);
}

std::vector<std::string> ControllerServer::madeUpAnnouncements() const {
  std::vector<std::string> out;
  if (setup_.madeUpChips == 0) return out;
  const auto own = announcement();
  if (!own) return out;
  json a = json::parse(*own);
  std::lock_guard lock(mu_);
  for (int i = 0; i < setup_.madeUpChips; ++i) {
    a["chip"] = setup_.chip + "-" + std::to_string(++madeUpSoFar_);
    out.push_back(dumpCompact(a));
  }
  return out;
}

// --- Request handling ---------------------------------------------------------------------

void ControllerServer::route(httplib::Server& server, const std::string& method,
                             const std::string& path, Access access, Body body) {
  // httplib keeps the handler for the life of the server, so the lambda owns its copy of body.
  auto handler = [this, access, body = std::move(body)](const Request& req, Response& res) {
    serve(req, res, access, body);
  };
  if (method == "GET") {
    server.Get(path, handler);
  } else {
    server.Post(path, handler);
  }
}

// Faults come before the admin check, so a simulated failure looks the same with or without a
// code. If either one stops the request, the handler and the trailing faults are skipped, but the
// answer is recorded.
void ControllerServer::serve(const Request& req, Response& res, Access access, const Body& body) {
  if (applyLeadingFaults(faults_, pauses_, endpoint_, req, res) && admit(req, res, access)) {
    body(req, res);
    applyTrailingFaults(faults_, req, res);
  }
  endpoint_.recordAnswer(req, res);
}

void ControllerServer::endWithReset(const Request& req, const std::string& outcome) {
  // The outcome is noted before the connection goes, as no normal answer will follow.
  endpoint_.recordNow(req, outcome);
  resetConnection(req);
}

// A wrong code is refused on every route that comes through here, even an open one, while a
// missing code matters only where one is needed. With a code configured, GET / without a token is
// served, but with a wrong token it gets 403.
bool ControllerServer::admit(const Request& req, Response& res, Access access) {
  const std::string token = req.get_header_value("X-Admin-Token");
  std::string verdict = "not_required";
  if (!setup_.adminCode.empty()) {
    verdict = token.empty() ? "missing" : token == setup_.adminCode ? "ok" : "wrong";
  }
  exchangeNotes().extra["admin"] = verdict;
  if (verdict == "wrong") {
    setJson(res, 403, refusal("unauthorized", "admin code rejected"));
    return false;
  }
  // Writes need the code whenever one is configured; reads need it only if the setup says so.
  const bool needed = access == Access::Write || (access == Access::Read && setup_.readsNeedAdmin);
  if (verdict == "missing" && needed) {
    setJson(res, 401, refusal("unauthorized", "admin code required"));
    return false;
  }
  return true;
}

void ControllerServer::routes(httplib::Server& server) {
  // A device playing WLED gets none of the Halvo routes except its own versions of "/" and
  // /api/state.
  if (setup_.hasFault(FaultKind::Wled)) {
    wledRoutes(server);
    return;
  }
  route(server, "GET", "/", Access::Open, [this](const Request&, Response& res) {
    res.set_content("<!doctype html><title>" + setup_.name + "</title><h1>" + setup_.name +
                        "</h1><p>Halvo prop controller (simulated) at " + setup_.ip + "</p>",
                    "text/html");
  });
  route(server, "GET", "/api/state", Access::Open, [this](const Request& req, Response& res) {
    setJson(res, 200, statePayload(req.get_param_value("minimal") == "1"));
  });
  route(server, "GET", "/api/config", Access::Read, [this](const Request&, Response& res) {
    // Another worker may replace config_, so the lock is held while the answer is built from it.
    std::lock_guard lock(mu_);
    setJson(res, 200, config_);
  });
  route(server, "GET", "/api/config_snapshot", Access::Read, [this](const Request&, Response& res) {
    std::lock_guard lock(mu_);
    setJson(res, 200,
            {{"device_id", setup_.deviceId},
             {"chip", setup_.chip},
             {"board", setup_.board},
             {"fw", fw_},
             {"security_required", setup_.security.required},
             {"security_commissioned", setup_.security.commissioned},
             {"security_present", setup_.security.present},
             {"se_pubkey_sha256", setup_.security.sePubkeySha256},
             {"captured_at_ms", systemNowMs()},
             {"config", config_}});
  });
  route(server, "GET", "/api/events/export", Access::Read, [this](const Request&, Response& res) {
    std::lock_guard lock(mu_);
    setJson(res, 200,
            {{"device", setup_.name},
             {"chip", setup_.chip},
             {"exported_at_ms", systemNowMs()},
             {"count", events_.size()},
             {"events", events_}});
  });
  route(server, "GET", "/api/events", Access::Read,
        [this](const Request& req, Response& res) { getEvents(req, res); });
  // Sends one JSON object per line, each closed by a newline; an empty log gives an empty body.
  route(server, "GET", "/api/events/persistent/export", Access::Read,
        [this](const Request&, Response& res) {
          std::string text;
          std::lock_guard lock(mu_);
          for (const auto& e : persistentEvents_) text += dumpCompact(e) + "\n";
          res.set_content(text, "application/x-ndjson");
        });
  route(server, "POST", "/api/config", Access::Write,
        [this](const Request& req, Response& res) { postConfig(req, res); });
  route(server, "POST", "/api/device/reboot", Access::Write,
        [this](const Request& req, Response& res) {
          {
            // The lock has its own block because restartAfterAnswer takes mu_ again further down.
            std::lock_guard lock(mu_);
            addEventLocked("system", "restart requested", true);
          }
          setJson(res, 200, {{"ok", true}, {"message", "restarting"}});
          restartAfterAnswer(req);
        });
  route(server, "POST", "/api/factory_reset_keep_network", Access::Write,
        [this](const Request& req, Response& res) { postKeepNetworkReset(req, res); });
  route(server, "POST", "/api/device/neuralyze", Access::Write,
        [this](const Request& req, Response& res) { postNeuralyze(req, res); });
  route(server, "POST", "/api/ota/apply", Access::Write,
        [this](const Request& req, Response& res) { postOtaApply(req, res); });
  // This route reads the body itself, so it does not go through route(); receiveUpload calls serve
  // once the bytes are in.
  server.Post("/api/ota/upload",
              [this](const Request& req, Response& res, const httplib::ContentReader& reader) {
                receiveUpload(req, res, reader);
              });
  // httplib sends a POST without a body past the reader route.
  route(server, "POST", "/api/ota/upload", Access::Write,
        [this](const Request& req, Response& res) {
          acceptUpload(req, res, req.get_header_value("Content-Type"), req.body);
        });
}

// The device still answers /api/state, but with WLED's brand and version, so a client has to look
// at the content to tell it from a Halvo controller.
void ControllerServer::wledRoutes(httplib::Server& server) {
  route(server, "GET", "/api/state", Access::Open,
        [this](const Request&, Response& res) { setJson(res, 200, wledPayload()); });
  for (const char* path : {"/json", "/json/info"}) {
    route(server, "GET", path, Access::Open, [this](const Request&, Response& res) {
      setJson(res, 200,
              {{"ver", "0.14.0"},
               {"name", setup_.name},
               {"brand", "WLED"},
               {"product", "FOSS"},
               {"arch", "esp32"},
               {"ip", setup_.ip}});
    });
  }
  route(server, "GET", "/", Access::Open, [](const Request&, Response& res) {
    res.set_content("<!doctype html><title>WLED</title><h1>WLED</h1>", "text/html");
  });
}

json ControllerServer::statePayload(bool minimal) const {
  std::lock_guard lock(mu_);
  // Uptime is cut to whole seconds: 59,999 ms after a boot it reads 59.
  json s = {
      {"device", setup_.name},
      {"room", setup_.room},
      {"hostname", setup_.hostname},
      {"board", setup_.board},
      {"fw", fw_},
      {"fs_version", fsVersion_},
      {"chip", setup_.chip},
      {"chip_model", setup_.chipModel},
      {"chip_rev", setup_.chipRev},
      {"allow_credential_mesh", setup_.allowCredentialMesh},
      {"ip", setup_.ip},
      {"uptime_s", (systemNowMs() - bootMs_) / 1000},
  };
  // The full form adds the names of the config sections but not their values, and shows a null
  // pending_fw when no image is waiting.
  if (!minimal) {
    json sections = json::array();
    for (const auto& [key, value] : config_.items()) sections.push_back(key);
    s["config_sections"] = std::move(sections);
    s["event_count"] = events_.size();
    s["pending_fw"] = pendingFw_ ? json(*pendingFw_) : json(nullptr);
    s["heap_free"] = 183424;
    s["rssi"] = -51;
  }
  return s;
}

json ControllerServer::wledPayload() const {
  // Makes sure that the host name contains "wled": "Prop-3" becomes "wled-prop-3", while "My-WLED"
  // stays as it is, capitals included.
  const std::string hostname = contains(toLower(setup_.hostname), "wled")
                                   ? setup_.hostname
                                   : "wled-" + toLower(setup_.hostname);
  return {{"device", setup_.name},
          {"room", setup_.room},
          {"hostname", hostname},
          {"board", "esp32"},
          {"fw", "0.14.0"},
          {"chip", setup_.chip},
          {"chip_model", "ESP32"},
          {"brand", "WLED"},
          {"product", "FOSS"},
          {"ver", "0.14.0"},
          {"allow_credential_mesh", true}};
}

// Serves the log in pages, with next_since as the cursor for the next call. With events 1 to 5,
// since=1 and max=2 return events 2 and 3, next_since 3 and more true.
void ControllerServer::getEvents(const Request& req, Response& res) {
  const std::string sinceText = req.has_param("since") ? req.get_param_value("since") : "0";
  const std::string maxText = req.has_param("max") ? req.get_param_value("max") : "50";
  const auto since = wholeNumber(sinceText);
  const auto max = wholeNumber(maxText);
  if (!since || !max) {
    setJson(res, 400, refusal("since and max must be whole numbers"));
    return;
  }
  // Out-of-range sizes are adjusted, not refused: max=0 gives 1 and max=9999 gives 500.
  const int64_t limit = std::clamp<int64_t>(*max, 1, kMaxEventsPerPage);
  std::lock_guard lock(mu_);
  json page = json::array();
  // Starting from the caller's value means that an empty page hands back the same cursor instead
  // of sending the client to the start.
  int64_t next = *since;
  bool more = false;
  for (const auto& e : events_) {
    if (e["seq"].get<int64_t>() <= *since) continue;
    // The test comes before the push, so more is set only when a further event really exists
    // beyond a full page.
    if (static_cast<int64_t>(page.size()) == limit) {
      more = true;
      break;
    }
    page.push_back(e);
    next = e["seq"].get<int64_t>();
  }
  setJson(res, 200, {{"events", std::move(page)}, {"next_since", next}, {"more", more}});
}

void ControllerServer::postConfig(const Request& req, Response& res) {
  const auto value = parseOneValue(req.body);
  if (!value || !value->is_object()) {
    setJson(res, 400, refusal("config must be a JSON object"));
    return;
  }
  const bool allowEmpty = req.get_header_value("X-Allow-Empty") == "1";
  const bool allowDestructive = req.get_header_value("X-Allow-Destructive") == "1";
  std::set<std::string> emptySections;
  std::string list = req.get_header_value("X-Allow-Empty-Sections");
  for (size_t start = 0; start <= list.size();) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    emptySections.insert(toLower(trim(list.substr(start, comma - start))));
    start = comma + 1;
  }

  if (value->empty() && !allowEmpty) {
    setJson(res, 409, refusal("empty config refused; allow it with X-Allow-Empty: 1"));
    return;
  }
  for (const auto& [key, section] : value->items()) {
    const bool empty = (section.is_object() || section.is_array()) && section.empty();
    if (empty && !emptySections.count("all") && !emptySections.count(toLower(key))) {
      setJson(res, 409,
              refusal("section " + key + " is empty; allow it with X-Allow-Empty-Sections"));
      return;
    }
  }
  std::lock_guard lock(mu_);
  std::string dropped;
  for (const auto& [key, section] : config_.items()) {
    if (!value->contains(key)) dropped += (dropped.empty() ? "" : ", ") + key;
  }
  if (!dropped.empty() && !allowDestructive) {
    setJson(
        res, 409,
        refusal("config drops sections (" + dropped + "); allow it with X-Allow-Destructive: 1"));
    return;
  }
  config_ = *value;
  // Firmware that takes a configuration and keeps something else than it was sent.
  if (setup_.hasFault(FaultKind::ReadbackDiffers)) config_["drift"] = true;
  addEventLocked("config", "config replaced", true);
  setJson(
      res, 200,
      {{"ok", true}, {"message", "config applied"}, {"reboot_required", value->contains("io")}});
}

void ControllerServer::postKeepNetworkReset(const Request& req, Response& res) {
  const auto body = parseOneObject(req.body);
  if (!body || asString(*body, "confirm") != "KEEP_NET") {
    setJson(res, 400, refusal("confirm must be KEEP_NET"));
    return;
  }
  {
    std::lock_guard lock(mu_);
    // The network section is copied out before the defaults overwrite it. If there was none, the
    // one from the defaults, if any, stays.
    json network = member(config_, "network");
    config_ = defaultConfig(setup_);
    if (!network.is_null()) config_["network"] = network;
    // Only the short log is cleared; the persistent one survives this reset. nextSeq_ is not set
    // back, so a client's since cursor stays valid.
    events_.clear();
    addEventLocked("system", "factory reset, network kept", true);
  }
  setJson(res, 200, {{"ok", true}, {"message", "factory reset (network kept); restarting"}});
  restartAfterAnswer(req);
}

// Needs both words exactly as written, capitals included. Unlike the reset that keeps the network,
// this one also drops the network settings and the persistent log.
void ControllerServer::postNeuralyze(const Request& req, Response& res) {
  const auto body = parseOneObject(req.body);
  if (!body || asString(*body, "confirm") != "NEURALYZE" || asString(*body, "reset") != "RESET") {
    setJson(res, 400, refusal("confirm must be NEURALYZE and reset must be RESET"));
    return;
  }
  {
    std::lock_guard lock(mu_);
    config_ = defaultConfig(setup_);
    events_.clear();
    persistentEvents_.clear();
    addEventLocked("system", "full factory reset", true);
  }
  setJson(res, 200, {{"ok", true}, {"message", "full factory reset; restarting"}});
  restartAfterAnswer(req);
}

void ControllerServer::postOtaApply(const Request& req, Response& res) {
  if (!setup_.otaSystem) {
    setJson(res, 404, refusal("no ota system"));
    return;
  }
  // Without a catalog, or without a default version for the board, nothing is queued and the
  // controller restarts with what it has; the answer then carries a null version.
  std::optional<std::string> version;
  if (catalog_) version = catalog_->defaultVersionFor(setup_.board);
  {
    std::lock_guard lock(mu_);
    // fw_ stays the same until bootLocked takes the pending version over.
    if (version) pendingFw_ = *version;
    addEventLocked("ota", "self-update from the default channel", true);
  }
  setJson(res, 200,
          {{"ok", true},
           {"message", "updating from the default channel"},
           {"version", version ? json(*version) : json(nullptr)}});
  restartAfterAnswer(req);
}

// Collects the raw body up to a limit and only then calls serve, so the admin check and the
// leading faults come after the transfer. A configured upload reset cuts the transfer at a given
// number of bytes instead.
void ControllerServer::receiveUpload(const Request& req, Response& res,
                                     const httplib::ContentReader& reader) {
  auto& extra = exchangeNotes().extra;
  // httplib would split a multipart body into its own parts; hiding the type makes it hand
  // over the raw bytes, which our own strict reader then checks.
  auto& mutableReq = const_cast<Request&>(req);
  // Keeps a missing header apart from an empty one, so that the request is put back just as it
  // came.
  const bool typed = req.has_header("Content-Type");
  const std::string contentType = req.get_header_value("Content-Type");
  mutableReq.headers.erase("Content-Type");

  const Fault* cut = faults_.take(FaultKind::ResetUpload, req.path);
  const auto limit = static_cast<size_t>(setup_.maxUploadBytes);
  std::string body;
  const auto declared = req.get_header_value<uint64_t>("Content-Length");
  // Memory is set aside only for a declared length within the limit, so a huge Content-Length
  // alone allocates nothing.
  if (declared <= limit) body.reserve(static_cast<size_t>(declared));
  bool tooLarge = false;
  bool complete = true;
  // A cut at 0 bytes skips the reader altogether, and the reset follows with nothing read.
  if (!cut || cut->bytes > 0) {
    const size_t stopAt = cut ? static_cast<size_t>(cut->bytes) : limit;
    complete = reader([&](const char* data, size_t n) {
      // Returning false ends the transfer. With a cut at 1000 and blocks of 600 bytes, the second
      // block would reach 1200, so 400 of its bytes are kept and the body ends at exactly 1000.
      // Without a cut the block that goes over the limit is dropped and the upload counts as too
      // large.
      if (body.size() + n > stopAt) {
        tooLarge = !cut;
        if (cut) body.append(data, stopAt - body.size());
        return false;
      }
      body.append(data, n);
      return true;
    });
  }
  // The header goes back before the request is recorded or passed on.
  if (typed) mutableReq.headers.emplace("Content-Type", contentType);
  extra["body_bytes"] = body.size();

  // The reset follows even when the whole body was shorter than the cut.
  if (cut) {
    extra["fault"] = "reset_upload";
    endWithReset(req, "reset after " + std::to_string(body.size()) + " body bytes");
    return;
  }
  // httplib sets 413 itself when a body exceeds the server's own limit, so both ways of being too
  // large get the same JSON answer.
  if (tooLarge || res.status == 413) {
    setJson(res, 413, refusal("upload larger than " + std::to_string(limit) + " bytes"));
    return;
  }
  if (!complete) {
    setJson(res, 400, refusal("upload body incomplete"));
    return;
  }
  // serve runs the lambda before it returns, so capturing the local body and type by reference is
  // enough.
  serve(req, res, Access::Write,
        [&](const Request& r, Response& rs) { acceptUpload(r, rs, contentType, body); });
}

// Checks the form field by field and changes the controller only after the last check has passed.
// The upload object grows along the way, so the record of a refused upload shows how far it got.
void ControllerServer::acceptUpload(const Request& req, Response& res,
                                    const std::string& contentType, const std::string& body) {
  auto& extra = exchangeNotes().extra;
  json upload = {{"accepted", false}, {"content_type", contentType}};
  // Returns nothing, which lets the checks below refuse and leave in one statement.
  auto refuse = [&](const std::string& error) {
    upload["error"] = error;
    extra["upload"] = upload;
    setJson(res, 400, refusal(error));
  };

  auto parts = parseFormData(contentType, body);
  if (!parts) return refuse("bad multipart body: " + parts.error());
  json partList = json::array();
  std::set<std::string> seen;
  for (const auto& p : *parts) {
    json entry = {{"name", p.name}, {"bytes", p.data.size()}};
    if (p.fileName) entry["file_name"] = *p.fileName;
    if (!p.contentType.empty()) entry["content_type"] = p.contentType;
    partList.push_back(std::move(entry));
    // insert reports false for a name already seen. Refusing it leaves findPart no choice between
    // two fields of the same name.
    if (!seen.insert(p.name).second) return refuse("field " + p.name + " given twice");
  }
  upload["parts"] = partList;

  const FormPart* target = findPart(*parts, "target");
  const FormPart* reboot = findPart(*parts, "reboot");
  const FormPart* firmware = findPart(*parts, "firmware");
  const FormPart* manifestPart = findPart(*parts, "manifest");
  if (!target || (target->data != "app" && target->data != "fs"))
    return refuse("target must be app or fs");
  upload["target"] = target->data;
  if (!reboot || (reboot->data != "0" && reboot->data != "1"))
    return refuse("reboot must be 0 or 1");
  upload["reboot"] = reboot->data == "1";
  // The image has to arrive as a file: a plain form field called firmware has no file name and is
  // refused.
  if (!firmware || !firmware->fileName) return refuse("firmware file part missing");
  upload["file_name"] = *firmware->fileName;
  upload["file_content_type"] = firmware->contentType;
  upload["firmware_bytes"] = firmware->data.size();
  // Computed before the test for an empty file, so size and hash are in the record even when the
  // upload is refused.
  const std::string sha = sha256Hex(firmware->data);
  upload["firmware_sha256"] = sha;
  if (firmware->data.empty()) return refuse("firmware file is empty");

  // The manifest is optional and stays null when none is sent. A hash, image type or version that
  // reads as empty skips the step that would use it.
  json manifest;
  if (manifestPart) {
    if (manifestPart->data.size() <= kRecordedManifestLimit)
      upload["manifest_text"] = std::string(manifestPart->data);
    auto parsed = parseOneObject(manifestPart->data);
    if (!parsed) return refuse("manifest is not a JSON object");
    manifest = *parsed;
  }
  upload["manifest"] = manifest;
  // Trimming and lower case let a hash pasted with capitals or a trailing newline still match.
  const std::string declaredSha = toLower(trim(asString(manifest, "sha256")));
  if (!declaredSha.empty() && declaredSha != sha)
    return refuse("sha256 mismatch: manifest says " + declaredSha + ", image is " + sha);
  // For target fs both "filesystem" and "fs" fit; for target app only "app" does.
  const std::string imageType = asString(manifest, "image_type");
  const bool fsTarget = target->data == "fs";
  if (!imageType.empty() &&
      (fsTarget ? imageType != "filesystem" && imageType != "fs" : imageType != "app"))
    return refuse("image_type " + imageType + " does not fit target " + std::string(target->data));

  // A published image runs as the version built into it; other bytes as the upload declares.
  std::string version = trim(asString(manifest, "version"));
  if (auto builtIn = catalog_ ? catalog_->builtInVersion(sha) : std::nullopt) {
    version = *builtIn;
    upload["built_in_version"] = *builtIn;
  }
  {
    std::lock_guard lock(mu_);
    // A file system version counts at once, while a firmware version waits for the next boot. With
    // no version known neither changes, and the event names the image by the first 12 digits of
    // its hash.
    if (!version.empty() && fsTarget) fsVersion_ = version;
    if (!version.empty() && !fsTarget) pendingFw_ = version;
    addEventLocked("ota",
                   "uploaded " + std::string(target->data) + " image " +
                       (version.empty() ? sha.substr(0, 12) : version),
                   true);
  }
  upload["accepted"] = true;
  extra["upload"] = upload;
  setJson(res, 200,
          {{"ok", true},
           {"target", target->data},
           {"bytes", firmware->data.size()},
           {"sha256", sha},
           {"reboot", reboot->data == "1"}});
  // With reboot 0 the firmware stays pending until some later request restarts the controller.
  if (reboot->data == "1") restartAfterAnswer(req);
}

// --- Restarts -----------------------------------------------------------------------------

void ControllerServer::restartAfterAnswer(const Request& req) {
  // The port closes before the answer leaves: whoever has the answer finds the controller gone.
  if (!setup_.hasFault(FaultKind::FastReboot)) {
    {
      std::lock_guard lock(mu_);
      online_ = false;
    }
    // Only the port closes here. This runs inside a handler whose answer must still go out, so the
    // full stop is left to the lifecycle thread.
    endpoint_.closePort();
  }
  // In this case the client gets a reset instead of the answer, so the restart begins here and not
  // in the hook below.
  if (faults_.take(FaultKind::RebootReset, req.path)) {
    exchangeNotes().extra["fault"] = "reboot_reset";
    endWithReset(req, "reset: restarting");
    beginRestart();
    return;
  }
  // Starting the restart at once could stop the endpoint before the answer is sent, so it waits
  // for this hook.
  exchangeNotes().afterAnswer = [this] { beginRestart(); };
}

void ControllerServer::beginRestart() {
  {
    std::lock_guard lock(mu_);
    // A second request while a restart is pending changes nothing, so two reboot calls close
    // together give one boot.
    if (restarting_ || stopping_) return;
    restarting_ = true;
  }
  cv_.notify_all();
}

// Sleeps until a restart or the shutdown is asked for. It has its own thread because a handler
// cannot wait for the server that is running it to stop. A normal restart goes offline, waits
// rebootMs, boots and opens the port again.
void ControllerServer::lifecycle() {
  std::unique_lock lock(mu_);
  while (true) {
    // The condition is tested again after each wake-up, so a spurious one does no harm; stopping_
    // is looked at first and wins over a restart.
    cv_.wait(lock, [&] { return stopping_ || restarting_; });
    if (stopping_) return;
    // A fast reboot happens entirely under the lock with the port left open, so clients never find
    // the controller offline.
    if (setup_.hasFault(FaultKind::FastReboot)) {
      bootLocked();
      restarting_ = false;
      continue;
    }
    online_ = false;
    // Handlers that are still running may need mu_ to finish, so holding it while the endpoint
    // stops could deadlock.
    lock.unlock();
    pauses_.interrupt();
    endpoint_.stop();
    lock.lock();
    // The controller stays offline until it is destroyed. restarting_ remains set, so later
    // restart requests are ignored.
    if (setup_.hasFault(FaultKind::NoReturn)) {
      cv_.wait(lock, [&] { return stopping_; });
      return;
    }
    // True means that the shutdown came during the wait; false means that the reboot time has
    // passed.
    if (cv_.wait_for(lock, std::chrono::milliseconds(setup_.rebootMs), [&] { return stopping_; }))
      return;
    // Booting before the port opens makes sure that the first client to get through sees the new
    // version and uptime.
    bootLocked();
    lock.unlock();
    const Status started = endpoint_.start();
    lock.lock();
    // If the port cannot be opened again, online_ stays false, so no announcement goes out, and
    // the thread goes back to waiting.
    if (!started) {
      std::fprintf(stderr, "halvo-sim: %s stays offline: %s\n", setup_.name.c_str(),
                   started.error().c_str());
    } else {
      online_ = true;
    }
    restarting_ = false;
  }
}

// Needs mu_ held. With fw_ 2.0.3 and 2.1.0 pending, the boot reports 2.1.0; with NoInstall it
// stays at 2.0.3, and the pending version is dropped all the same.
void ControllerServer::bootLocked() {
  if (pendingFw_ && !setup_.hasFault(FaultKind::NoInstall)) fw_ = *pendingFw_;
  pendingFw_.reset();
  bootMs_ = systemNowMs();
  addEventLocked("system", "started " + fw_, true);
}

// Needs mu_ held. The two logs count separately, so the same event can have a different seq in
// each; both copies share one timestamp.
void ControllerServer::addEventLocked(const std::string& type, const std::string& msg,
                                      bool persistent) {
  const int64_t now = systemNowMs();
  events_.push_back({{"seq", nextSeq_++}, {"ts_ms", now}, {"type", type}, {"msg", msg}});
  if (persistent) {
    persistentEvents_.push_back(
        {{"seq", nextPersistentSeq_++}, {"ts_ms", now}, {"type", type}, {"msg", msg}});
  }
}

}  // namespace halvo::sim
