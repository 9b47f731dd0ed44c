// The window and its windows on a 1024 x 700 screen, at the scale the run was started with:
// each opens inside the screen's available area, and the tables show their texts whole.

#include <QFontMetrics>
#include <QGuiApplication>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableWidget>
#include <QTest>

#include <string>
#include <vector>

#include "shell/address_window.h"
#include "shell/contact_dialog.h"
#include "shell/job_window.h"
#include "shell/network_check.h"
#include "shell/widgets.h"
#include "shell_fixture.h"

namespace halvo::test {
namespace {

// Positions and sizes here are in Qt's logical pixels, which already include the scale factor, so
// one set of expectations serves whatever scale the run was started with.
class SmallScreen : public ShellTest {
 protected:
  // The available geometry leaves out what the desktop reserves, such as panels, so it can be
  // smaller than the screen's size.
  static QRect area() { return QGuiApplication::primaryScreen()->availableGeometry(); }

  // Looks a window up by object name among the visible top-level widgets. One that was closed but
  // not yet destroyed does not match, and the result is null when nothing does, so the tests
  // assert on it before use.
  static QWidget* shownWindow(const QString& name) {
    for (auto* w : QApplication::topLevelWidgets())
      if (w->objectName() == name && w->isVisible()) return w;
    return nullptr;
  }

  // Each cell's text fits its column: nothing is cut to "b…".
  static void expectWholeTexts(const QTableWidget* table) {
    // Widths are measured in the table's own font and compared with the column widths as they
    // stand, so call this only after the table has been laid out.
    const QFontMetrics metrics(table->font());
    for (int row = 0; row < table->rowCount(); ++row) {
      for (int col = 0; col < table->columnCount(); ++col) {
        const auto* item = table->item(row, col);
        // item() gives null for a cell that was never filled; such a cell has no text to cut.
        if (!item) continue;
        EXPECT_GE(table->columnWidth(col), metrics.horizontalAdvance(item->text()))
            << table->objectName().toStdString() << " " << row << "," << col << ": "
            << item->text().toStdString();
      }
    }
  }

  static Device device(const std::string& name, const std::string& ip) {
    Device d;
    d.device = name;
    d.ip = ip;
    d.room = "Vault";
    d.fw = "2.0.3";
    return d;
  }
};

TEST_F(SmallScreen, TheMainWindowOpensInsideTheScreenWithEveryControlInReach) {
  const QSize screen = QGuiApplication::primaryScreen()->size();
  // size() is in logical pixels, so the ratio turns it back into physical ones: at scale 2 the
  // screen reports 512 x 350, and twice that is 1024 x 700. On any other screen the test stops
  // here, because the checks below would prove nothing about a small one.
  ASSERT_EQ(screen * QGuiApplication::primaryScreen()->devicePixelRatio(), QSize(1024, 700));
  for (int i = 0; i < 12; ++i)
    announce("Controller " + std::to_string(i), "10.0.0." + std::to_string(10 + i), "Vault");
  ui->deviceList().refresh();
  ui->window()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(ui->window()));
  settle();
  // The frame geometry includes the title bar and borders; the plain geometry could fit while the
  // frame reached past the screen's edge.
  EXPECT_TRUE(area().contains(ui->window()->frameGeometry()))
      << ui->window()->frameGeometry().width() << "x" << ui->window()->frameGeometry().height();

  // The right-hand buttons lie inside the window; the control card scrolls to its last line.
  for (auto* b : ui->window()->findChildren<QPushButton*>()) {
    // isVisibleTo() skips buttons that are hidden within the window. The prefix match lets the
    // label carry more text after "Export List".
    if (!b->isVisibleTo(ui->window()) || !b->text().startsWith("Export List")) continue;
    // A button's position is relative to its parent, so its corner is mapped to window coordinates
    // before the two rectangles are compared.
    const QRect shown(b->mapTo(ui->window(), QPoint(0, 0)), b->size());
    EXPECT_TRUE(ui->window()->rect().contains(shown)) << b->text().toStdString();
  }
  auto* scroll = widget<QScrollArea>("controlScroll");
  ASSERT_NE(scroll, nullptr);
  scroll->ensureWidgetVisible(statusLabel());
  settle();
  // The visible region is what remains after the scroll area has clipped the label. It would be
  // empty if the label could not be scrolled into view.
  EXPECT_FALSE(statusLabel()->visibleRegion().isEmpty());
}

// However narrow the card, its title keeps the address, which tells two controllers apart.
TEST_F(SmallScreen, ACardsTitleKeepsTheAddressOfALongName) {
  announce("The Clockmaker's Workshop Grandfather Clock Pendulum Puzzle", "10.0.0.11", "Vault");
  ui->deviceList().refresh();
  ui->window()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(ui->window()));
  settle();
  auto* title = ui->window()->findChild<ElidedLabel*>("deviceTitle");
  ASSERT_NE(title, nullptr);
  const QString shown = title->shownText();
  // shownText() is compared, not text(): the full text holds the address even when the elided one
  // has lost it. The address may stand bare or in brackets.
  EXPECT_TRUE(shown.endsWith("10.0.0.11") || shown.endsWith("(10.0.0.11)"))
      << shown.toStdString() << " in " << title->contentsRect().width() << " px of "
      << title->fontMetrics().horizontalAdvance(title->text());
}

TEST_F(SmallScreen, OtherWindowsOpenInsideTheScreen) {
  ui->window()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(ui->window()));
  const struct {
    const char* name;
    void (*open)(CommandHost&);
  } windows[] = {{kNetworkCheckWindowName, openNetworkCheckWindow},
                 {kContactWindowName, openContactWindow},
                 {kAddressWindowName, openAddressWindow}};
  // Each window is closed and the events settled before the next one opens, so every placement is
  // judged without the earlier ones on the screen.
  for (const auto& w : windows) {
    w.open(*ui);
    settle();
    QWidget* shown = shownWindow(w.name);
    ASSERT_NE(shown, nullptr) << w.name;
    // The message adds the minimum size hint because a layout normally keeps its window from
    // shrinking below it; a hint larger than the screen explains the failure.
    EXPECT_TRUE(area().contains(shown->frameGeometry()))
        << w.name << " " << shown->frameGeometry().width() << "x" << shown->frameGeometry().height()
        << " min " << shown->minimumSizeHint().width() << "x" << shown->minimumSizeHint().height();
    shown->close();
    settle();
  }
}

TEST_F(SmallScreen, SummaryAndProgressTablesShowTheirTextsWhole) {
  ui->window()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(ui->window()));
  const Device lid = device("Sarcophagus Lid", "10.77.0.16");
  const Device box = device("Music Box", "10.77.0.17");
  // This error is far longer than a usual cell text, and the build-tagged version below is a long
  // one for its column, so the table has to make room for both.
  auto failed = resultFailed(
      lid, Step::Send,
      Error{"firmware upload failed: Post \"http://10.77.0.16/api/ota/upload\": read tcp "
            "10.77.0.2:51234->10.77.0.16:80: read: connection reset by peer",
            ErrorKind::Other});
  failed.versionBefore = "2.0.3";
  auto done = resultDone(box, Step::Verify);
  done.versionBefore = "2.0.3";
  done.versionAfter = "2.1.0-beta1+build.20261231";
  showJobSummary(*ui, JobSummary{"Operation Ended", "Update-all complete.", "", {}, {}},
                 {failed, done});
  settle();
  QWidget* summary = shownWindow(kJobSummaryDialogName);
  ASSERT_NE(summary, nullptr);
  EXPECT_TRUE(area().contains(summary->frameGeometry()));
  expectWholeTexts(summary->findChild<QTableWidget*>("jobSummaryTable"));

  // The progress window with its rows, as a fleet job opens it.
  const JobRows rows(*ui, {lid, box});
  ui->startOperationProgress(
      "Update-all in progress...", [] {}, rows.widget());
  // This long text arrives when the dialog is already open, so the columns must follow later
  // changes and not just the texts present at opening.
  rows.set(0, "uploading filesystem image (1.2 MB of 3.4 MB) to the controller");
  settle();
  QWidget* progress = shownWindow("progressDialog");
  ASSERT_NE(progress, nullptr);
  EXPECT_TRUE(area().contains(progress->frameGeometry()));
  expectWholeTexts(qobject_cast<QTableWidget*>(rows.widget()));
  // The final false ends the operation without an information dialog, so none stays open after the
  // test.
  ui->finishOperationProgress("Update-all complete.", true, false);
}

// The keyboard where the control card scrolls: Enter presses the focused button, every Tab
// stop is a control, and the error dialog fits, keeps its text and closes on Enter.
TEST_F(SmallScreen, TheKeyboardReachesAndPressesEveryControl) {
  announce("Vault Door", "10.0.0.5", "Vault");
  ui->deviceList().refresh();
  ui->window()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(ui->window()));
  // Keyboard focus takes effect only in the active window, so the window is activated before the
  // button is given focus.
  ui->window()->activateWindow();
  settle();
  auto* help = button("Get Help");
  ASSERT_NE(help, nullptr);
  help->setFocus();
  QTest::keyClick(help, Qt::Key_Return);
  // The button may stay down for a moment after Enter, so the test waits up to 2 s for it to come
  // up before it reads the opened addresses.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !help->isDown(); }, 2000));
  settle();
  // Comparing the whole vector also catches a press that counts twice.
  EXPECT_EQ(openedURLs, std::vector<std::string>{helpPageURL()});

  expectEveryTabStopIsAControl();

  ui->showError(Error{"upload failed: http_500:boom", ErrorKind::Other});
  const auto dialogs = visibleDialogs("errorDialog");
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_TRUE(area().contains(dialogs[0]->frameGeometry()))
      << dialogs[0]->frameGeometry().width() << "x" << dialogs[0]->frameGeometry().height();
  auto* text = dialogs[0]->findChild<QPlainTextEdit*>();
  ASSERT_NE(text, nullptr);
  text->setFocus();
  QTest::keyClicks(text, "x");
  EXPECT_EQ(text->toPlainText(), "upload failed: http_500:boom");
  // Enter goes to the text box, which has the focus, and must still close the dialog instead of
  // being swallowed as a line break.
  QTest::keyClick(text, Qt::Key_Return);
  settle();
  EXPECT_TRUE(visibleDialogs("errorDialog").empty());
  // EXPECT lets the test run on after a failure, so a dialog that did not close on Enter is closed
  // here.
  for (auto* w : visibleDialogs("errorDialog")) w->close();
}

// The indicators keep their contrast in the scale's pixels, where the control card scrolls.
TEST_F(SmallScreen, TickBoxesAndRadioButtonsStandOutFromTheWindow) {
  ui->window()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(ui->window()));
  auto* scroll = widget<QScrollArea>("controlScroll");
  ASSERT_NE(scroll, nullptr);
  scroll->ensureWidgetVisible(includeSpecialBox());
  // ensureWidgetVisible() may scroll sideways as well. Going back to the left edge brings the
  // start of the line into view, where a left-to-right layout draws the indicator.
  scroll->horizontalScrollBar()->setValue(0);
  settle();
  expectTickBoxesStandOut();
}

// Name, Email and Message each show their problem beside the entry, whole, where the form scrolls.
TEST_F(SmallScreen, TheContactFormShowsEachProblemWhole) {
  ui->window()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(ui->window()));
  openContactWindow(*ui);
  settle();
  QWidget* w = shownWindow(kContactWindowName);
  ASSERT_NE(w, nullptr);
  // Typed keys take the same path as an operator's input. Blanks alone must count as no name and
  // no message, and "plainname" lacks the @ of an address.
  QTest::keyClicks(w->findChild<QLineEdit*>("contactName"), "  ");
  QTest::keyClicks(w->findChild<QLineEdit*>("contactEmail"), "plainname");
  QTest::keyClicks(w->findChild<QPlainTextEdit*>("contactMessage"), "  ");
  settle();
  auto* scroll = w->findChild<QScrollArea*>();
  const struct {
    const char* label;
    const char* text;
  } problems[] = {{"nameProblem", "name is required"},
                  {"emailProblem", "enter a valid email"},
                  {"messageProblem", "message is required"}};
  for (const auto& p : problems) {
    auto* label = w->findChild<QLabel*>(p.label);
    ASSERT_NE(label, nullptr) << p.label;
    EXPECT_TRUE(label->isVisible()) << p.label;
    EXPECT_EQ(label->text(), p.text);
    // With margins of 0 the form scrolls just far enough to show the label itself.
    if (scroll) scroll->ensureWidgetVisible(label, 0, 0);
    settle();
    // Two ways to lose text are checked: the scroll area clipping part of the label, and a label
    // narrower than its own text.
    EXPECT_EQ(label->visibleRegion().boundingRect(), label->rect()) << p.label;
    EXPECT_GE(label->contentsRect().width(),
              QFontMetrics(label->font()).horizontalAdvance(label->text()))
        << p.label;
  }
  w->close();
  settle();
}

}  // namespace
}  // namespace halvo::test
