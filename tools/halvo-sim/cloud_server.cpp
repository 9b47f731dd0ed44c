/*
 * Answers the cloud side's HTTP requests: a manifest chosen by query, firmware images, and posted
 * support records. Each of these routes passes through one wrapper that applies the configured
 * faults around the handler and then records the answer. Handlers add what they saw to the
 * exchange notes along the way. Images are streamed in pieces, with a declared length that may
 * differ from the real one.
 */
#include "cloud_server.h"

#include <regex>

#include "common/text.h"

namespace halvo::sim {
namespace {

using httplib::Request;
using httplib::Response;

constexpr size_t kSupportBodyLimit = 8 * 1024 * 1024;
constexpr size_t kChunk = 256 * 1024;
constexpr size_t kWorkers = 16;

}  // namespace

std::string cloudBaseUrl(const CloudSetup& setup) {
  std::string url = "http://" + setup.ip;
  // Port 80 is the HTTP default and is left out; port 8080 appends ":8080".
  if (setup.port != 80) url += ':' + std::to_string(setup.port);
  return url;
}

// Keeps references to setup and catalog, so both must outlive the server. endpoint_ is declared
// last, so the members its route callback uses are built before it.
CloudServer::CloudServer(const CloudSetup& setup, const ReleaseCatalog& catalog,
                         RequestRecord& record)
    : setup_(setup),
      catalog_(catalog),
      faults_(setup.faults),
      endpoint_(
          {"cloud", "cloud", setup.ip, setup.port}, record,
          [this](httplib::Server& s) { routes(s); }, kSupportBodyLimit, kWorkers) {}

CloudServer::~CloudServer() {
  // Order matters: running handlers share pauses_ through their fault step, so it is ended before
  // the endpoint they run on is stopped.
  pauses_.end();
  endpoint_.stop();
}

Status CloudServer::start() {
  return endpoint_.start();
}

void CloudServer::routes(httplib::Server& server) {
  auto wrap = [this](void (CloudServer::*handler)(const Request&, Response&)) {
    return [this, handler](const Request& req, Response& res) {
      // When the leading faults return false, the handler and the trailing faults are skipped, but
      // the answer is still recorded.
      if (applyLeadingFaults(faults_, pauses_, endpoint_, req, res)) {
        (this->*handler)(req, res);
        applyTrailingFaults(faults_, req, res);
      }
      endpoint_.recordAnswer(req, res);
    };
  };
  server.Get(setup_.manifestPath, wrap(&CloudServer::getManifest));
  // The three groups become matches 1 to 3 in getImage: channel, version, and "app" or "fs". None
  // of them can contain a slash.
  server.Get(R"(/firmware/([^/]+)/([^/]+)/(app|fs)\.bin)", wrap(&CloudServer::getImage));
  server.Post(setup_.supportPath, wrap(&CloudServer::postSupport));
  // Registered without the wrapper, so this help page gets no faults and no recordAnswer call.
  server.Get("/", [this](const Request&, Response& res) {
    res.set_content("Halvo cloud side (simulated)\nmanifest: GET " + setup_.manifestPath +
                        "\nimages: GET /firmware/<channel>/<version>/app.bin|fs.bin\n"
                        "support: POST " +
                        setup_.supportPath + "\n",
                    "text/plain");
  });
}

void CloudServer::getManifest(const Request& req, Response& res) {
  // httplib returns an empty string for a missing parameter, so absent and empty ones look the
  // same in the query and in the notes.
  ManifestQuery q;
  q.deviceId = req.get_param_value("device_id");
  q.chipId = req.get_param_value("chip_id");
  q.board = req.get_param_value("board");
  q.channel = trim(req.get_param_value("channel"));
  q.version = trim(req.get_param_value("version"));
  exchangeNotes().extra["manifest_request"] = {{"device_id", q.deviceId},
                                               {"chip_id", q.chipId},
                                               {"board", q.board},
                                               {"channel", q.channel},
                                               {"version", q.version}};
  setJson(res, 200, catalog_.manifestFor(q));
}

void CloudServer::getImage(const Request& req, Response& res) {
  const FirmwareImage* img =
      catalog_.image(req.matches[1].str(), req.matches[2].str(), req.matches[3].str());
  if (!img) {
    setJson(res, 404, {{"error", "no such image"}});
    return;
  }
  exchangeNotes().extra["image_bytes"] = img->bytes->size();
  // The providers capture bytes by value because httplib calls them after this handler has
  // returned.
  auto bytes = img->bytes;
  auto provide = [bytes](size_t offset, httplib::DataSink& sink) {
    if (offset >= bytes->size()) {
      sink.done();
      return true;
    }
    // Sends at most kChunk (262144) bytes a call: an image of 600000 goes out as 262144, 262144
    // and 75712.
    return sink.write(bytes->data() + offset, std::min(kChunk, bytes->size() - offset));
  };
  if (bytes->empty()) {
    // A content provider of length 0 would never finish the answer.
    res.set_content(std::string(), "application/octet-stream");
  } else if (img->declareLength) {
    // A negative contentLength means the real size. Otherwise the configured number is declared
    // even if it is wrong: with 1000 declared for 600 bytes, the first call sends 600 and the
    // next, at offset 600, returns false and cuts the answer short.
    const size_t declared =
        img->contentLength >= 0 ? static_cast<size_t>(img->contentLength) : bytes->size();
    res.set_content_provider(declared, "application/octet-stream",
                             [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                               // A declared length past the image ends the answer early.
                               if (offset >= bytes->size()) return false;
                               // length is what remains of the declared size, so a declaration
                               // below the image size sends just that many bytes.
                               return sink.write(
                                   bytes->data() + offset,
                                   std::min({kChunk, length, bytes->size() - offset}));
                             });
  } else {
    // Chunked transfer: the client learns the size only at the end.
    res.set_chunked_content_provider("application/octet-stream", provide);
  }
}

void CloudServer::postSupport(const Request& req, Response& res) {
  auto& extra = exchangeNotes().extra;
  // The redirect comes before the key check and the parsing, so a redirected post is neither
  // checked nor counted.
  if (!setup_.supportRedirect.empty()) {
    // 307 and 308 keep the method and the body; 301, 302 and 303 let a client turn the POST
    // into a GET without the record.
    extra["redirected_to"] = setup_.supportRedirect;
    res.status = setup_.supportRedirectStatus;
    res.set_header("Location", setup_.supportRedirect);
    return;
  }
  // An empty configured key turns the check off.
  if (!setup_.supportApiKey.empty() && req.get_header_value("X-API-Key") != setup_.supportApiKey) {
    extra["api_key"] = req.has_header("X-API-Key") ? "wrong" : "missing";
    setJson(res, 401, {{"error", "invalid api key"}});
    return;
  }
  extra["api_key"] = setup_.supportApiKey.empty() ? "not_required" : "ok";
  const auto record = parseOneObject(req.body);
  if (!record) {
    setJson(res, 400, {{"error", "support record must be a JSON object"}});
    return;
  }
  extra["support_record"] = *record;
  // Rejected bodies use up no number, while records answered with a simulated failure do. The
  // first id is 1, and the atomic increment keeps ids distinct when posts run in parallel.
  const int64_t id = ++supportCount_;
  if (setup_.supportStatus >= 200 && setup_.supportStatus < 300) {
    setJson(res, setup_.supportStatus, {{"ok", true}, {"id", id}});
  } else {
    setJson(res, setup_.supportStatus, {{"ok", false}, {"error", "simulated status"}});
  }
}

}  // namespace halvo::sim
