#include <iostream>

#include "backup/job_report.h"
#include "session.h"

namespace halvoctl {

int runDiscover(const Args& args) {
  auto parsed = parseArgs(args, halvo::CommandId::Discover);
  if (!parsed) return usageError(parsed.error());
  if (!parsed->words.empty()) return usageError("unexpected argument '" + parsed->words[0] + "'");

  std::vector<halvo::Device> devices;
  {
    Session session(*parsed);
    if (session.stopped()) return stoppedBeforeWork("");
    devices = session.agent().listDevices();
  }
  if (parsed->has("--csv")) {
    std::cout << halvo::deviceListCsv(devices);
  } else {
    for (const auto& d : devices) std::cout << halvo::dumpCompact(halvo::deviceToJson(d)) << '\n';
  }
  std::cout.flush();
  return std::cout ? kExitOk : kExitFailed;
}

}  // namespace halvoctl
