// The window and its windows on a 1024 x 700 screen, at the scale the run was started with:
// each opens inside the screen's available area, and the tables show their texts whole.

#include <QFontMetrics>
#include <QGuiApplication>
#include <QHeaderView>
#include <QScreen>
#include <QScrollArea>
#include <QTableWidget>
#include <QTest>

#include <string>
#include <vector>

#include "shell/address_window.h"
#include "shell/contact_dialog.h"
#include "shell/job_window.h"
#include "shell/network_check.h"
#include "shell_fixture.h"

namespace halvo::test {
namespace {

class SmallScreen : public ShellTest {
 protected:
  static QRect area() { return QGuiApplication::primaryScreen()->availableGeometry(); }

  static QWidget* shownWindow(const QString& name) {
    for (auto* w : QApplication::topLevelWidgets())
      if (w->objectName() == name && w->isVisible()) return w;
    return nullptr;
  }

  // Each cell's text fits its column: nothing is cut to "b…".
  static void expectWholeTexts(const QTableWidget* table) {
    const QFontMetrics metrics(table->font());
    for (int row = 0; row < table->rowCount(); ++row) {
      for (int col = 0; col < table->columnCount(); ++col) {
        const auto* item = table->item(row, col);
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
  ASSERT_EQ(screen * QGuiApplication::primaryScreen()->devicePixelRatio(), QSize(1024, 700));
  for (int i = 0; i < 12; ++i)
    announce("Controller " + std::to_string(i), "10.0.0." + std::to_string(10 + i), "Vault");
  ui->deviceList().refresh();
  ui->window()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(ui->window()));
  settle();
  EXPECT_TRUE(area().contains(ui->window()->frameGeometry()))
      << ui->window()->frameGeometry().width() << "x" << ui->window()->frameGeometry().height();

  // The right-hand buttons lie inside the window; the control card scrolls to its last line.
  for (auto* b : ui->window()->findChildren<QPushButton*>()) {
    if (!b->isVisibleTo(ui->window()) || !b->text().startsWith("Export List")) continue;
    const QRect shown(b->mapTo(ui->window(), QPoint(0, 0)), b->size());
    EXPECT_TRUE(ui->window()->rect().contains(shown)) << b->text().toStdString();
  }
  auto* scroll = widget<QScrollArea>("controlScroll");
  ASSERT_NE(scroll, nullptr);
  scroll->ensureWidgetVisible(statusLabel());
  settle();
  EXPECT_FALSE(statusLabel()->visibleRegion().isEmpty());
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
  for (const auto& w : windows) {
    w.open(*ui);
    settle();
    QWidget* shown = shownWindow(w.name);
    ASSERT_NE(shown, nullptr) << w.name;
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
  rows.set(0, "uploading filesystem image (1.2 MB of 3.4 MB) to the controller");
  settle();
  QWidget* progress = shownWindow("progressDialog");
  ASSERT_NE(progress, nullptr);
  EXPECT_TRUE(area().contains(progress->frameGeometry()));
  expectWholeTexts(qobject_cast<QTableWidget*>(rows.widget()));
  ui->finishOperationProgress("Update-all complete.", true, false);
}

}  // namespace
}  // namespace halvo::test
