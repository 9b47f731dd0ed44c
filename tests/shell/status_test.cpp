/*
 * Drives the status line, the error dialog and the operation progress through the calls commands
 * use, and reads the outcome back from the widgets. Time comes from the fixture's monotonic clock,
 * which the tests advance by hand, so pins of 20 s and 45 s are checked without waiting. An
 * operation normally goes from start through progress to finish, and shows both in the main
 * window's progress box and in a modal dialog. The last test makes these calls from a worker
 * thread and checks that they have taken effect, in order, when they return.
 */
#include <QDialog>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTest>

#include <atomic>
#include <thread>

#include "shell_fixture.h"

namespace halvo::test {
namespace {

using namespace std::chrono_literals;
using StatusLine = ShellTest;
using OperationProgress = ShellTest;

// Holds copies, not a live link to the widgets, so view() is called again after each change.
struct DialogView {
  QString label;
  int value, maximum;
};

// The dialog must contain a progress bar and a label; findChild() takes the first of each.
DialogView view(QWidget* dialog) {
  auto* bar = dialog->findChild<QProgressBar*>();
  return {dialog->findChild<QLabel*>()->text(), bar->value(), bar->maximum()};
}

TEST_F(StatusLine, CommandTextsPinTheLineAgainstDiscoverySummaries) {
  ui->setStatus("A");
  advanceMono(5s);
  ui->statusArea().setDiscoveryStatus("B");
  EXPECT_EQ(statusText(), "A");
  // 5 s plus 14.999 s is 19.999 s after the command text, the last millisecond in which the pin
  // still drops a discovery text.
  advanceMono(14999ms);
  ui->statusArea().setDiscoveryStatus("B");
  EXPECT_EQ(statusText(), "A");
  advanceMono(1ms);  // the pin ends at exactly 20 s
  ui->statusArea().setDiscoveryStatus("B");
  EXPECT_EQ(statusText(), "B");
  ui->statusArea().setDiscoveryStatus("C");  // a discovery text sets no pin
  EXPECT_EQ(statusText(), "C");
  // An empty command text clears the line, whereas a blank progress text leaves the previous one
  // standing.
  ui->setStatus("");
  EXPECT_EQ(statusText(), "");
}

TEST_F(StatusLine, RunningOperationHoldsTheLineAndItsEndPinsFor45Seconds) {
  ui->startOperationProgress("Updating");
  // 60 s is longer than either pin, so it is the running operation itself that holds the line
  // here.
  advanceMono(60s);
  ui->statusArea().setDiscoveryStatus("discovery");
  EXPECT_EQ(statusText(), "Ready.");
  ui->setStatus("step");
  ui->finishOperationProgress("Done", true);
  EXPECT_EQ(statusText(), "step");  // finishing leaves the text alone

  // "step" was set at the same instant as the finish and would pin for only 20 s, so holding at 44
  // s shows the finish's own pin. At 46 s it has run out.
  advanceMono(44s);
  ui->statusArea().setDiscoveryStatus("discovery");
  EXPECT_EQ(statusText(), "step");
  advanceMono(2s);
  ui->statusArea().setDiscoveryStatus("discovery");
  EXPECT_EQ(statusText(), "discovery");

  // The later write wins: a command text during the 45 s pin shortens it to 20 s.
  ui->finishOperationProgress("Again", true);
  advanceMono(1s);
  ui->setStatus("short");
  // "short" came 1 s after the finish, so its pin ends at 21 s. The clock now reads 22 s, well
  // before the 45 s at which the finish's pin would have ended.
  advanceMono(21s);
  ui->statusArea().setDiscoveryStatus("discovery 2");
  EXPECT_EQ(statusText(), "discovery 2");
}

TEST_F(StatusLine, ErrorDialogShowsTheTrimmedTextOrUnknownError) {
  // A success status carries no error, so no dialog may appear.
  ui->showError(Status::success());
  EXPECT_TRUE(visibleDialogs("errorDialog").empty());

  struct Case {
    std::string text, shown;
  };
  const Case cases[] = {
      {"  upload failed: http_500:boom \n", "upload failed: http_500:boom"},
      {"   \n", "Unknown error"},
      {"", "Unknown error"},
  };
  // Each case must leave no dialog behind, since the next one expects to find exactly one.
  for (const auto& c : cases) {
    ui->showError(Error{c.text, ErrorKind::Other});
    auto dialogs = visibleDialogs("errorDialog");
    ASSERT_EQ(dialogs.size(), 1u) << c.text;
    auto* d = dialogs[0];
    EXPECT_EQ(d->windowTitle(), "Error");
    EXPECT_EQ(d->size(), QSize(680, 280));
    EXPECT_EQ(d->parentWidget(), ui->window());
    EXPECT_EQ(d->findChild<QPlainTextEdit*>()->toPlainText().toStdString(), c.shown);
    EXPECT_EQ(d->findChild<QLabel*>()->text(), "Error details (select and copy as needed):");
    ASSERT_NE(button("Close", d), nullptr);
    // Typing changes nothing, the keyboard selects the text for copying, and Enter closes.
    auto* text = d->findChild<QPlainTextEdit*>();
    text->setFocus();
    QTest::keyClicks(text, "x");
    EXPECT_EQ(text->toPlainText().toStdString(), c.shown);
    QTest::keyClick(text, Qt::Key_A, Qt::ControlModifier);
    // selectedText() replaces line breaks with a paragraph separator, so this direct comparison
    // suits the single-line texts used here.
    EXPECT_EQ(text->textCursor().selectedText().toStdString(), c.shown);
    QTest::keyClick(text, Qt::Key_Return);
    settle();
    EXPECT_TRUE(visibleDialogs("errorDialog").empty());
    // If Enter failed to close the dialog, closing it here keeps the failure from spreading to the
    // next case's count.
    for (auto* w : visibleDialogs("errorDialog")) w->close();
  }
}

TEST_F(StatusLine, ModalProgressUpdatesUntilClosedAndIgnoresTheOperator) {
  // The last argument chooses the bar: true shows a fraction, false a busy indicator. Both dialogs
  // are open together, to show that each handle moves only its own.
  auto det = ui->statusArea().showModalProgress("Backing Up", "Starting", true);
  auto busy = ui->showModalProgressFor(ui->window(), "Pushing", "Sending", false);
  auto dialogs = visibleDialogs("progressDialog");
  ASSERT_EQ(dialogs.size(), 2u);
  // The dialogs are told apart by title, so the order in which they are listed does not matter.
  QWidget* d1 = dialogs[0]->windowTitle() == "Backing Up" ? dialogs[0] : dialogs[1];
  QWidget* d2 = d1 == dialogs[0] ? dialogs[1] : dialogs[0];
  EXPECT_TRUE(d1->isModal());

  det.update("Half", 0.5);
  EXPECT_EQ(view(d1).label, "Half");
  // Twice the value equals the maximum at one half, whatever range the bar uses.
  EXPECT_EQ(view(d1).value * 2, view(d1).maximum);
  // A blank text keeps the label while the fraction still applies, here cut from 3.0 to a full
  // bar.
  det.update("  ", 3.0);
  EXPECT_EQ(view(d1).label, "Half");
  EXPECT_EQ(view(d1).value, view(d1).maximum);
  // A text with any visible character is shown untrimmed, and the 0.9 does not turn the busy
  // indicator into a measured bar.
  busy.update(" Still sending", 0.9);
  EXPECT_EQ(view(d2).label, " Still sending");
  EXPECT_EQ(view(d2).maximum, 0);  // busy indicator

  // Neither the window's close nor Escape may dismiss the dialog; it goes only through its handle.
  d1->close();
  QTest::keyClick(d1, Qt::Key_Escape);
  EXPECT_TRUE(d1->isVisible());

  // The handle outlives its dialog: a second close and a late update must both do nothing.
  det.close();
  det.close();
  det.update("after", 1);
  busy.close();
  settle();
  EXPECT_TRUE(visibleDialogs("progressDialog").empty());
}

TEST_F(OperationProgress, StartProgressFinishDriveBoxModalAndDialog) {
  ui->startOperationProgress("   ");
  EXPECT_TRUE(ui->statusArea().operationActive());
  EXPECT_TRUE(ui->statusArea().operationDialogOpen());
  // isVisible() is false while a parent is hidden. isHidden() tells whether the box itself is
  // hidden, so the check also holds when the main window is not on screen.
  EXPECT_TRUE(progressBox()->isVisible() || !progressBox()->isHidden());
  EXPECT_EQ(progressLabel()->text(), "Operation in progress...");
  auto modals = visibleDialogs("progressDialog");
  ASSERT_EQ(modals.size(), 1u);
  EXPECT_EQ(modals[0]->windowTitle(), "Operation In Progress");
  EXPECT_EQ(view(modals[0]).label, "Operation in progress...");

  // Fractions are cut to the range 0 to 1, so 1.7 fills both bars and the -0.2 below empties them.
  ui->setOperationProgress("Uploading", 1.7);
  EXPECT_EQ(progressBar()->value(), progressBar()->maximum());
  EXPECT_EQ(view(modals[0]).value, view(modals[0]).maximum);
  ui->setOperationProgress(" ", -0.2);
  EXPECT_EQ(progressLabel()->text(), "Uploading");
  EXPECT_EQ(progressBar()->value(), 0);
  EXPECT_EQ(view(modals[0]).label, "Uploading");

  ui->startOperationProgress("Second");  // reuses the open modal and restarts the bar
  // Moves the bar off zero, so the 0 read after "Third" can only come from the restart.
  ui->setOperationProgress("", 0.4);
  ui->startOperationProgress("Third");
  EXPECT_EQ(visibleDialogs("progressDialog").size(), 1u);
  EXPECT_EQ(view(modals[0]).label, "Third");
  EXPECT_EQ(view(modals[0]).value, 0);

  ui->finishOperationProgress("", true);
  settle();
  EXPECT_TRUE(visibleDialogs("progressDialog").empty());
  EXPECT_TRUE(progressBox()->isHidden());
  EXPECT_FALSE(ui->statusArea().operationActive());
  EXPECT_FALSE(ui->statusArea().operationDialogOpen());
}

TEST_F(OperationProgress, FinishTextsAndTheInformationDialog) {
  struct Case {
    std::string text;
    bool success;
    QString label;
    int bar;        // 1 full, 0 empty
    QString title;  // empty: no dialog
    bool announce = true;
  };
  // A blank text gets a default that depends on success, while any other text is shown untrimmed.
  // The bar ends full or empty by success alone, and the last two cases turn the dialog off for
  // both outcomes.
  const Case cases[] = {
      {"", true, "Operation complete.", 1, "Operation Complete"},
      {" \t", false, "Operation ended.", 0, "Operation Ended"},
      {" Updated Door. ", true, " Updated Door. ", 1, "Operation Complete"},
      {"Awaiting device-specific admin code for Door.", false,
       "Awaiting device-specific admin code for Door.", 0, "", false},
      {"Done.", true, "Done.", 1, "", false},
  };
  for (const auto& c : cases) {
    ui->startOperationProgress("Working");
    // From half full, the bar has to move in either direction to reach its expected end.
    ui->setOperationProgress("", 0.5);
    ui->finishOperationProgress(c.text, c.success, c.announce);
    EXPECT_EQ(progressLabel()->text(), c.label) << c.text;
    EXPECT_EQ(progressBar()->value(), c.bar * progressBar()->maximum()) << c.text;
    auto infos = visibleDialogs("operationDialog");
    if (c.title.isEmpty()) {
      EXPECT_TRUE(infos.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(infos.size(), 1u) << c.text;
    // The cast relies on the window named operationDialog being a QMessageBox.
    auto* box = static_cast<QMessageBox*>(infos[0]);
    EXPECT_EQ(box->windowTitle(), c.title);
    EXPECT_EQ(box->text(), c.label);
    // OK dismisses the box, so the next case counts only its own.
    box->button(QMessageBox::Ok)->click();
    settle();
  }
}

TEST_F(OperationProgress, IdleProgressAndFinishStillWork) {
  // With no operation running, label and bar are still written but the box stays hidden.
  ui->setOperationProgress("Quiet", 0.25);
  EXPECT_EQ(progressLabel()->text(), "Quiet");
  EXPECT_EQ(progressBar()->value() * 4, progressBar()->maximum());
  EXPECT_TRUE(progressBox()->isHidden());
  ui->finishOperationProgress("Nothing ran", false);
  EXPECT_EQ(visibleDialogs("operationDialog").size(), 1u);
  // 30 s is past a command text's 20 s pin and inside the finish's 45 s, so a finish pins the line
  // even when nothing was started.
  advanceMono(30s);
  ui->statusArea().setDiscoveryStatus("discovery");
  EXPECT_EQ(statusText(), "Ready.");  // pinned by the finish
}

TEST_F(OperationProgress, TextsThatLookLikeMarkupAreShownAsTheyAre) {
  const std::string text = "Backed up <b>Bold</b> Door";
  ui->setStatus(text);
  EXPECT_EQ(statusText(), text);
  // text() returns the raw string even when a label renders its tags, so equal texts prove little;
  // the format has to be checked too.
  EXPECT_TRUE(showsPlainText(statusLabel()));

  auto modal = ui->statusArea().showModalProgress("Backing Up", "<i>Vault</i> first", false);
  auto* dialog = visibleDialogs("progressDialog").at(0);
  EXPECT_EQ(view(dialog).label, "<i>Vault</i> first");
  EXPECT_TRUE(showsPlainText(dialog->findChild<QLabel*>()));
  // Closed before the operation starts, so the first progress dialog found below is the
  // operation's.
  modal.close();

  ui->startOperationProgress("Updating <u>Door</u>");
  EXPECT_EQ(progressLabel()->text(), "Updating <u>Door</u>");
  EXPECT_TRUE(showsPlainText(progressLabel()));
  auto* major = visibleDialogs("progressDialog").at(0);
  EXPECT_TRUE(showsPlainText(major->findChild<QLabel*>()));
  ui->finishOperationProgress(text, true);
  auto* info = static_cast<QMessageBox*>(visibleDialogs("operationDialog").at(0));
  EXPECT_EQ(info->text(), QString::fromStdString(text));
  EXPECT_EQ(info->textFormat(), Qt::PlainText);
  info->button(QMessageBox::Ok)->click();
  settle();
}

TEST_F(OperationProgress, Clamp01) {
  // Exact comparison works because values inside the range come back unchanged and the limits 0
  // and 1 are exact doubles.
  const std::pair<double, double> cases[] = {{-0.2, 0}, {0, 0}, {0.3, 0.3}, {1, 1}, {1.7, 1}};
  for (auto [in, out] : cases) EXPECT_EQ(clamp01(in), out) << in;
}

TEST_F(OperationProgress, WorkerCallsTakeEffectInOrderBeforeTheyReturn) {
  std::vector<std::string> seen;
  std::atomic<bool> done{false};
  bool returnedAfterEffect = false;
  std::thread worker([&] {
    // Records status, label, bar and activity as one entry on the UI thread. seen is touched only
    // there until the worker has been joined, so it needs no lock.
    const auto record = [&] {
      ui->runOnUi([&] {
        seen.push_back(statusLabel()->text().toStdString() + "|" +
                       progressLabel()->text().toStdString() + "|" +
                       std::to_string(progressBar()->value()) + "|" +
                       (ui->statusArea().operationActive() ? "on" : "off"));
      });
    };
    ui->startOperationProgress("start");
    // The call has returned, so its effect is there (the hand-over orders these reads).
    returnedAfterEffect =
        ui->statusArea().operationActive() && ui->statusArea().statusPinnedUntil() < mono;
    record();
    for (int i = 1; i <= 3; ++i) {
      ui->setStatus("step " + std::to_string(i));
      // i / 4.0 gives 0.25, 0.5 and 0.75, which read as 250, 500 and 750 on a bar that ends at
      // 1000.
      ui->setOperationProgress("stage " + std::to_string(i), i / 4.0);
      record();
    }
    auto modal = ui->statusArea().showModalProgress("Worker", "opened", false);
    modal.update("moved", 0);
    ui->runOnUi([&] {
      auto dialogs = visibleDialogs("progressDialog");
      for (auto* d : dialogs) {
        // The running operation has a dialog of the same object name open, so the title picks out
        // the worker's.
        if (d->windowTitle() == "Worker") seen.push_back(view(d).label.toStdString());
      }
    });
    modal.close();
    ui->finishOperationProgress("finished", true);
    ui->setStatus("own text");
    record();
    done = true;
  });
  // The worker's calls are carried out on this thread, which therefore has to keep processing
  // events; joining straight away would leave each waiting for the other.
  EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 10'000));
  worker.join();
  // The first entry still reads "Ready." because starting an operation does not write the status
  // line. In the last, the command text follows the finish, whose text went only to the progress
  // label.
  const std::vector<std::string> expected = {
      "Ready.|start|0|on",
      "step 1|stage 1|250|on",
      "step 2|stage 2|500|on",
      "step 3|stage 3|750|on",
      "moved",
      "own text|finished|1000|off",
  };
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(returnedAfterEffect);
}

}  // namespace
}  // namespace halvo::test
