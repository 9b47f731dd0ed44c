/*
 * Checks the CSV text made from job results and from the device list, and the report files written
 * to disk. Results are built with the factory for each outcome, given a fixed finishing time,
 * turned into CSV and parsed back, so the checks compare field values and not quoting. The file
 * tests use a temporary root and follow the order a caller needs: ask for a path, then write to
 * it, since the next free name depends on what is already there. Fields that a spreadsheet would
 * run as a formula are checked in both kinds of table.
 */
#include "backup/job_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "common/csv.h"
#include "common/files.h"
#include "testkit/devices.h"
#include "testkit/temp_dir.h"
#include "testkit/test_files.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

// Two rules act one after the other. A field that starts with =, +, -, @ or a tab gets an
// apostrophe in front; then one that holds a comma, semicolon, quote, CR or LF is wrapped in
// quotes, with inner quotes doubled. =HYPERLINK("x") meets both, so the apostrophe ends up inside
// the quotes. Only the first character counts for the first rule: a=b and 2.1.0-beta stay as they
// are.
TEST(CsvField, QuotesAsRfc4180AndDisarmsFormulas) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Vault Door", "Vault Door"},
      {"", ""},
      {"Door, north", "\"Door, north\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"+1", "'+1"},
      {"-2", "'-2"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tTab", "'\tTab"},
      {"a=b", "a=b"},
      {"a;=cmd()", "\"a;=cmd()\""},  // a semicolon separates fields in some locales
      {"Door; north", "\"Door; north\""},
      {"2.1.0-beta", "2.1.0-beta"},
  };
  for (const auto& c : cases) EXPECT_EQ(csvField(c.in), c.out) << c.in;
}

// Sets a fixed finishing time so that no check depends on the clock. The result is taken by value,
// so the caller's copy keeps its own times.
ControllerResult finished(ControllerResult r, int64_t elapsedMs) {
  r.finishedAtMs = 1'781'000'000'000;
  r.elapsedMs = elapsedMs;
  return r;
}

TEST(JobReport, OneRecordPerResultThatReadsBackAsWritten) {
  // The name holds a comma, quotes and a line break, so its record covers two lines of text and
  // only a real CSV parser gets it back as one field.
  auto done = resultDone(test::makeDevice({.id = "id-10.0.0.1",
                                           .name = "Door, \"north\"\nwing",
                                           .room = "Vault",
                                           .ip = "10.0.0.1",
                                           .chip = "CHIP",
                                           .board = "halvo-main",
                                           .fw = "2.0.0"}),
                         Step::Verify);
  done.versionAfter = "2.1.0";
  // The result stores the path of the config file, while the report is expected to show the folder
  // that holds it.
  done.backupPath = "/root/b/20261215-101010_door/config.json";
  auto failed = resultFailed(test::makeDevice({.id = "id-10.0.0.2",
                                               .name = "=cmd|' /C calc'!A0",
                                               .room = "Lab",
                                               .ip = "10.0.0.2",
                                               .chip = "CHIP",
                                               .board = "halvo-main",
                                               .fw = "2.0.0"}),
                             Step::Send, Error{"upload failed: HTTP 500", ErrorKind::Other});
  auto mock = resultSkipped(test::makeDevice({.id = "id-10.0.0.3",
                                              .name = "Virtual Door",
                                              .room = "Library",
                                              .ip = "10.0.0.3",
                                              .chip = "CHIP",
                                              .board = "halvo-main",
                                              .fw = "2.0.0"}),
                            SkipReason::MockController);
  auto started = resultStarted(test::makeDevice({.id = "id-10.0.0.4",
                                                 .name = "Chest",
                                                 .room = "Vault",
                                                 .ip = "10.0.0.4",
                                                 .chip = "CHIP",
                                                 .board = "halvo-main",
                                                 .fw = "2.0.0"}),
                               Step::Send);
  // A result that did not fail can still carry a remark, and it shares the column used for errors
  // and skip reasons.
  started.detail = "installed without a checksum: the manifest gives none";
  const std::vector<ControllerResult> results{finished(done, 12'340), finished(failed, 800),
                                              finished(mock, 0), finished(started, 61'000)};

  const auto rows = test::parseCsv(jobReportCsv(kJobUpdateAll, results));
  // One header and four results; the line break inside the first name must not add a row.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(test::parseCsv(std::string(kJobReportHeader))[0], rows[0]);
  // An ASSERT, because the checks below index up to column 13 and would read past the end of a
  // shorter row.
  for (const auto& row : rows) ASSERT_EQ(row.size(), 14u);

  EXPECT_EQ(rows[1][1], "update-all");
  EXPECT_EQ(rows[1][2], "Door, \"north\"\nwing");
  EXPECT_EQ(rows[1][8], "done");
  EXPECT_EQ(rows[1][9], "");
  EXPECT_EQ(rows[1][10], "2.0.0");
  EXPECT_EQ(rows[1][11], "2.1.0");
  EXPECT_EQ(rows[1][12], "/root/b/20261215-101010_door");
  // Milliseconds become seconds with one decimal: 12,340 gives 12.3, and 61,000 further down gives
  // 61.0 with its zero kept.
  EXPECT_EQ(rows[1][13], "12.3");
  // The formula arrives as text, not as something a spreadsheet would run.
  EXPECT_EQ(rows[2][2], "'=cmd|' /C calc'!A0");
  EXPECT_EQ(rows[2][8], "failed");
  EXPECT_EQ(rows[2][9], "upload failed: HTTP 500");
  EXPECT_EQ(rows[3][8], "skipped");
  EXPECT_EQ(rows[3][9], "mock controller");
  // A result that was only started is not reported as done, since nothing confirmed the new
  // version.
  EXPECT_EQ(rows[4][8], "unverified");
  // A success's note is its detail.
  EXPECT_EQ(rows[4][9], "installed without a checksum: the manifest gives none");
  EXPECT_EQ(rows[4][13], "61.0");
  // Local RFC 3339: date, time, then Z or an offset.
  EXPECT_EQ(rows[1][0].substr(0, 2), "20");
  // The date takes ten characters, so the T stands at index 10 in every time zone.
  EXPECT_EQ(rows[1][0][10], 'T');
}

TEST(JobReport, EndsEveryLineWithCrLf) {
  const auto text =
      jobReportCsv(kJobBackupAll, {finished(resultDone(test::makeDevice({.id = "id-10.0.0.1",
                                                                         .name = "A",
                                                                         .ip = "10.0.0.1",
                                                                         .chip = "CHIP",
                                                                         .board = "halvo-main",
                                                                         .fw = "2.0.0"}),
                                                       Step::Backup),
                                            5)});
  // The first LF must sit right behind the first CR. A bare LF before it would make the left side
  // smaller than the right.
  EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1);
  EXPECT_TRUE(text.ends_with("\r\n"));
}

class JobReportFile : public testing::Test {
 protected:
  // With an empty root, "reports" would become a relative path and the tests would write into the
  // working directory.
  void SetUp() override { ASSERT_FALSE(root.empty()); }
  static unsigned mode(const fs::path& p) {
    // Zeroed first, so a file that cannot be examined gives mode 0 and fails the comparison
    // instead of yielding leftover memory.
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file type bits and keeps the permissions along with setuid, setgid and sticky.
    return st.st_mode & 07777;
  }
  // Has to stay above root: members are initialized in the order of declaration, and root reads
  // its path from this one.
  test::TempDir temp{"halvo-report"};
  fs::path root = temp.path();
};

TEST_F(JobReportFile, WritesUnderReportsWithPrivateFileAndReadableFolder) {
  // This mask strips the rights of group and others from whatever is created, so a folder made
  // with 0755 would come out as 0700. Finding 0755 below shows that the mode does not depend on
  // the caller's mask.
  const mode_t old = ::umask(0077);
  const std::string path = jobReportPath(root, kJobBackupSelected, 1'781'000'000'000);
  const Status written =
      writeJobReport(path, kJobBackupSelected,
                     {finished(resultDone(test::makeDevice({.id = "id-10.0.0.1",
                                                            .name = "A",
                                                            .ip = "10.0.0.1",
                                                            .chip = "CHIP",
                                                            .board = "halvo-main",
                                                            .fw = "2.0.0"}),
                                          Step::Backup),
                               5)});
  ::umask(old);
  // Checked only after the old mask is back. A failing ASSERT leaves the function, and the mask
  // holds for the whole process, so later tests would inherit it.
  ASSERT_TRUE(written) << written.error();
  const fs::path file(path);
  EXPECT_EQ(file.parent_path(), root / "reports");
  EXPECT_TRUE(file.filename().string().ends_with("-backup-selected.csv"));
  // The stamp is in local time, so only the length of the name is compared, not its digits.
  EXPECT_EQ(file.filename().string().size(),
            std::string("YYYYMMDD-HHMMSS-backup-selected.csv").size());
  EXPECT_EQ(mode(file.parent_path()), 0755u);
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_EQ(test::parseCsv(test::readAll(path)).size(), 2u);
}

// Both calls get the same moment and so the same stamp. The first report must be on disk before
// the second path is asked for, because the suffix -2 comes from finding that name taken.
TEST_F(JobReportFile, TwoJobsInOneSecondKeepBothReports) {
  const int64_t now = 1'781'000'000'000;
  const std::string first = jobReportPath(root, kJobUpdateAll, now);
  ASSERT_TRUE(writeJobReport(first, kJobUpdateAll, {}));
  const std::string second = jobReportPath(root, kJobUpdateAll, now);
  EXPECT_NE(first, second);
  EXPECT_TRUE(second.ends_with("-update-all-2.csv"));
}

TEST_F(JobReportFile, AnUnwritableFolderIsAnErrorAndLeavesNothing) {
  // A plain file stands where the folder should be. Unlike missing permissions, this stops the
  // superuser as well, so the test gives the same result whoever runs it.
  const fs::path blocker = root / "reports";
  ASSERT_TRUE(writeFileAtomic(blocker.string(), "not a folder", 0600));
  const Status written = writeJobReport((blocker / "x.csv").string(), kJobUpdateAll, {});
  EXPECT_FALSE(written);
  // The file in the way must survive the failed attempt with its content untouched.
  EXPECT_EQ(test::readAll(blocker.string()), "not a folder");
}

TEST(DeviceListCsv, TheShownColumnsWithLastSeen) {
  Device d = test::makeDevice({.id = "id-10.0.0.9",
                               .name = "Safe, big",
                               .room = "Vault",
                               .ip = "10.0.0.9",
                               .chip = "CHIP",
                               .board = "halvo-main",
                               .fw = "2.0.0"});
  d.hostname = "halvo-safe";
  d.lastSeenAt = 1'781'000'000'000;
  // This one gets neither a room nor a time of last contact, which must come out as an empty field
  // and not as the start of the epoch.
  Device never = test::makeDevice({.id = "id-10.0.0.10",
                                   .name = "@Lamp",
                                   .ip = "10.0.0.10",
                                   .chip = "CHIP",
                                   .board = "halvo-main",
                                   .fw = "2.0.0"});
  const auto rows = test::parseCsv(deviceListCsv({d, never}));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"name", "room", "ip", "id", "chip", "hostname",
                                               "board", "firmware", "last_seen"}));
  EXPECT_EQ(rows[1][0], "Safe, big");
  EXPECT_EQ(rows[1][5], "halvo-safe");
  EXPECT_EQ(rows[1][7], "2.0.0");
  // The moment lies well inside the year, so no time zone can shift it into another one.
  EXPECT_EQ(rows[1][8].substr(0, 4), "2026");
  EXPECT_EQ(rows[2][0], "'@Lamp");
  EXPECT_EQ(rows[2][8], "");
}

}  // namespace
}  // namespace halvo
