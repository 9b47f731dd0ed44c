/*
 * Turns the results of a fleet job into a CSV report and saves it, and writes the device list in
 * the same format. jobReportPath picks a name not yet taken, and writeJobReport builds the text
 * with jobReportCsv and puts it at the path it is given. Outcome and detail go through
 * reportOutcome and reportDetail, which map each result to its words.
 */
#include "backup/job_report.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "backup/backup.h"
#include "common/clock.h"
#include "common/csv.h"
#include "common/errno_text.h"
#include "common/files.h"

namespace halvo {
namespace {

// Milliseconds as seconds with one decimal: 12340 gives "12.3".
std::string seconds(int64_t ms) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(ms) / 1000.0);
  return std::string(buf, static_cast<std::size_t>(n > 0 ? n : 0));
}

// An empty path means no backup was recorded, and the column stays empty.
std::string backupFolder(const std::string& configPath) {
  if (configPath.empty()) return {};
  return std::filesystem::path(configPath).parent_path().string();
}

}  // namespace

std::string_view reportOutcome(const ControllerResult& result) {
  switch (result.outcome) {
    case Outcome::Done:
      return "done";
    case Outcome::Failed:
      return "failed";
    case Outcome::Skipped:
      return "skipped";
    // A result still at Started was never confirmed, so it leaves the switch for "unverified"
    // below.
    case Outcome::Started:
      break;
  }
  return "unverified";
}

std::string reportDetail(const ControllerResult& result) {
  if (result.outcome == Outcome::Failed) return result.error.text;
  if (result.outcome == Outcome::Skipped) return result.reason;
  return result.detail;
}

// The fields must keep the order and number of the columns in kJobReportHeader, fourteen of each;
// a new column has to be added in both places.
std::string jobReportCsv(std::string_view job, const std::vector<ControllerResult>& results) {
  std::string out(kJobReportHeader);
  out += kCsvLineEnd;
  for (const auto& r : results) {
    const Device& d = r.device;
    out +=
        csvRecord({localRFC3339(r.finishedAtMs), std::string(job), r.label(), d.room, d.ip, d.id,
                   d.chip, d.board, std::string(reportOutcome(r)), reportDetail(r), r.versionBefore,
                   r.versionAfter, backupFolder(r.backupPath), seconds(r.elapsedMs)});
    out += kCsvLineEnd;
  }
  return out;
}

std::string jobReportPath(const std::string& root, std::string_view job, int64_t nowMs) {
  const std::filesystem::path folder = std::filesystem::path(root) / kReportsFolder;
  const std::string stem = localFolderStamp(nowMs) + "-" + std::string(job);
  std::string name = stem + ".csv";
  std::error_code ec;
  // The first repeat gets "-2", and the count stops at "-999" so the search always ends.
  for (int n = 2; std::filesystem::exists(folder / name, ec) && n < 1000; ++n) {
    name = stem + "-" + std::to_string(n) + ".csv";
  }
  return (folder / name).string();
}

Status writeJobReport(const std::string& path, std::string_view job,
                      const std::vector<ControllerResult>& results) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (!folder.empty()) {
    std::error_code ec;
    // Has to be asked before makeFolders, after which the folder exists either way.
    const bool fresh = !std::filesystem::exists(folder, ec);
    if (auto made = makeFolders(folder, 0755); !made) return made;
    // The umask must not narrow a folder made here; one that was there keeps its mode.
    if (fresh && ::chmod(folder.c_str(), 0755) != 0) {
      return Error{"chmod " + folder + ": " + errnoPhrase(errno), ErrorKind::LocalFailure};
    }
  }
  // The file is kept to its owner although the folder is open to read.
  return writeFileAtomic(path, jobReportCsv(job, results), 0600);
}

// The record's nine fields follow the header line above them by position, so the two must change
// together.
std::string deviceListCsv(const std::vector<Device>& devices) {
  std::string out = "name,room,ip,id,chip,hostname,board,firmware,last_seen";
  out += kCsvLineEnd;
  for (const auto& d : devices) {
    // A device never seen has no positive time and gets an empty field instead of a date in 1970.
    out += csvRecord({d.device, d.room, d.ip, d.id, d.chip, d.hostname, d.board, d.fw,
                      d.lastSeenAt > 0 ? localRFC3339(d.lastSeenAt) : std::string()});
    out += kCsvLineEnd;
  }
  return out;
}

}  // namespace halvo
