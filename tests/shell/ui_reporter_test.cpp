#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTest>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "shell/ui_reporter.h"
#include "shell_fixture.h"

namespace halvo::test {
namespace {

using UiReporterTest = ShellTest;

TEST_F(UiReporterTest, CoreReportsFromAWorkerReachTheWindowBeforeTheyReturn) {
  UiReporter reporter(*ui);
  Reporter& core = reporter;
  std::vector<std::string> seen;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    const auto record = [&] {
      ui->runOnUi([&] {
        seen.push_back(statusText() + "|" + ui->progressLabel->text().toStdString() + "|" +
                       std::to_string(ui->progressBar->value()) + "|" +
                       std::to_string(visibleDialogs("errorDialog").size()));
      });
    };
    core.status("Downloading application image...");
    record();
    core.progress("Uploading filesystem", 0.25);
    record();
    core.progress("", 1.5);
    record();
    core.error(Error{"upload failed: connection reset"});
    record();
    done = true;
  });
  EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 10'000));
  worker.join();
  const std::vector<std::string> expected = {
      "Downloading application image...|No active update.|0|0",
      "Downloading application image...|Uploading filesystem|250|0",
      "Downloading application image...|Uploading filesystem|1000|0",
      "Downloading application image...|Uploading filesystem|1000|1",
  };
  EXPECT_EQ(seen, expected);
  auto dialogs = visibleDialogs("errorDialog");
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0]->findChild<QPlainTextEdit*>()->toPlainText(),
            "upload failed: connection reset");
}

}  // namespace
}  // namespace halvo::test
