#pragma once

#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "faults.h"
#include "fleet.h"
#include "http_endpoint.h"
#include "pause.h"
#include "release_catalog.h"
#include "request_record.h"

namespace halvo::sim {

// One simulated prop controller: its JSON API on its own address, its admin code, its
// configuration and event logs, firmware uploads and restarts, and its faults.
class ControllerServer {
 public:
  // catalog: the cloud side's releases, for the self-update of /api/ota/apply; may be null.
  ControllerServer(ControllerSetup setup, RequestRecord& record, const ReleaseCatalog* catalog);
  ~ControllerServer();
  ControllerServer(const ControllerServer&) = delete;
  ControllerServer& operator=(const ControllerServer&) = delete;

  Status start();
  const ControllerSetup& setup() const { return setup_; }

  // The UDP announcement as sent now; none while the controller is offline, when it does not
  // announce, or when it is no Halvo controller at all.
  std::optional<std::string> announcement() const;
  // The announcements that follow it (announce_made_up_chips), each under a chip of its own
  // that no earlier one used: a flood of controllers that do not exist.
  std::vector<std::string> madeUpAnnouncements() const;

 private:
  enum class Access { Open, Read, Write };
  using Body = std::function<void(const httplib::Request&, httplib::Response&)>;

  void routes(httplib::Server& server);
  void wledRoutes(httplib::Server& server);
  void route(httplib::Server& server, const std::string& method, const std::string& path,
             Access access, Body body);
  void serve(const httplib::Request& req, httplib::Response& res, Access access, const Body& body);
  bool admit(const httplib::Request& req, httplib::Response& res, Access access);
  void endWithReset(const httplib::Request& req, const std::string& outcome);

  json statePayload(bool minimal) const;
  json wledPayload() const;
  void getEvents(const httplib::Request& req, httplib::Response& res);
  void postConfig(const httplib::Request& req, httplib::Response& res);
  void postKeepNetworkReset(const httplib::Request& req, httplib::Response& res);
  void postNeuralyze(const httplib::Request& req, httplib::Response& res);
  void postOtaApply(const httplib::Request& req, httplib::Response& res);
  void receiveUpload(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader);
  void acceptUpload(const httplib::Request& req, httplib::Response& res,
                    const std::string& contentType, const std::string& body);

  // Restarts once the answer to req has gone out (or at once, with a reset, under the
  // reboot_reset fault).
  void restartAfterAnswer(const httplib::Request& req);
  void beginRestart();
  void lifecycle();
  void bootLocked();  // mu_ held
  void addEventLocked(const std::string& type, const std::string& msg, bool persistent);
  void fillPersistentLog(int64_t now);

  const ControllerSetup setup_;
  const ReleaseCatalog* catalog_;
  FaultPlan faults_;
  Pauses pauses_;
  HttpEndpoint endpoint_;

  mutable std::mutex mu_;
  mutable uint64_t madeUpSoFar_ = 0;  // the made-up chips announced so far
  std::condition_variable cv_;
  std::string fw_;
  std::string fsVersion_;
  std::optional<std::string> pendingFw_;  // takes effect at the next start
  json config_;
  std::vector<json> events_;
  std::vector<json> persistentEvents_;
  int64_t nextSeq_ = 1;
  int64_t nextPersistentSeq_ = 1;
  int64_t bootMs_ = 0;
  bool online_ = false;
  bool restarting_ = false;
  bool stopping_ = false;
  std::thread lifecycle_;
};

}  // namespace halvo::sim
