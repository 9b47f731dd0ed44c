#pragma once

#include <httplib.h>

#include <atomic>

#include "common/result.h"
#include "faults.h"
#include "fleet.h"
#include "http_endpoint.h"
#include "pause.h"
#include "release_catalog.h"
#include "request_record.h"

namespace halvo::sim {

// The maker's web services on one address: the firmware manifest, the image files and the
// support inbox.
class CloudServer {
 public:
  CloudServer(const CloudSetup& setup, const ReleaseCatalog& catalog, RequestRecord& record);
  ~CloudServer();
  CloudServer(const CloudServer&) = delete;
  CloudServer& operator=(const CloudServer&) = delete;

  Status start();

 private:
  void routes(httplib::Server& server);
  void getManifest(const httplib::Request& req, httplib::Response& res);
  void getImage(const httplib::Request& req, httplib::Response& res);
  void postSupport(const httplib::Request& req, httplib::Response& res);

  const CloudSetup& setup_;
  const ReleaseCatalog& catalog_;
  FaultPlan faults_;
  Pauses pauses_;
  std::atomic<int64_t> supportCount_{0};
  HttpEndpoint endpoint_;
};

// "http://ip:port" of the cloud side.
std::string cloudBaseUrl(const CloudSetup& setup);

}  // namespace halvo::sim
