#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "discovery/controller_result.h"
#include "discovery/device.h"

namespace halvo {

// The window's fleet jobs, as their reports name them.
inline constexpr const char* kJobBackupAll = "backup-all";
inline constexpr const char* kJobUpdateAll = "update-all";
inline constexpr const char* kJobBackupSelected = "backup-selected";
inline constexpr const char* kJobUpdateSelected = "update-selected";

// The folder under the backup root that holds the window's job reports.
inline constexpr const char* kReportsFolder = "reports";

inline constexpr std::string_view kJobReportHeader =
    "time,job,controller,room,ip,id,chip,board,outcome,detail,version_before,version_after,"
    "backup,seconds";

// A result's outcome in a report: "done", "failed", "skipped", or "unverified" for a command
// the controller took whose restart or version was not confirmed.
std::string_view reportOutcome(const ControllerResult& result);
// The error of a failure, the reason for a skip, or the note on a success.
std::string reportDetail(const ControllerResult& result);

// The report of one job: the header line and one record per result, in the results' order.
std::string jobReportCsv(std::string_view job, const std::vector<ControllerResult>& results);

// ROOT/reports/YYYYMMDD-HHMMSS-<job>.csv in local time; "-2", "-3"... before ".csv" when a
// report of that name is already there.
std::string jobReportPath(const std::string& root, std::string_view job, int64_t nowMs);

// Writes the report atomically, file 0600, making its folder (0755) when missing.
Status writeJobReport(const std::string& path, std::string_view job,
                      const std::vector<ControllerResult>& results);

// The device list as CSV: the header and one record per device, in the order given, each line
// ended by CRLF as the job report's are.
std::string deviceListCsv(const std::vector<Device>& devices);

}  // namespace halvo
