// The device cards' selection, "Select Shown", the control card's selection commands and
// "Export List…".
#include <QCheckBox>
#include <QTest>

#include <filesystem>

#include "common/files.h"
#include "shell_fixture.h"
#include "testkit/temp_dir.h"
#include "testkit/test_files.h"

namespace halvo::test {
namespace {

using Selection = ShellTest;

// Null when the card has no such box; callers use the result directly.
QCheckBox* tick(QWidget* card) {
  return card->findChild<QCheckBox*>("selectDevice");
}

QCheckBox* tickOf(const std::vector<QWidget*>& cards, const std::string& ip) {
  for (auto* card : cards) {
    if (card->property("deviceID").toString().toStdString().ends_with("|" + ip)) return tick(card);
  }
  return nullptr;
}

std::string id(const std::string& ip) {
  return "chip-" + ip + "|" + ip;
}

// The first tick brings the selection's commands; nothing below them moves.
TEST_F(Selection, TheFirstTickMovesNoButton) {
  announce("Door", "10.0.0.1", "Vault");
  ui->deviceList().refresh();
  // Positions are compared below, so the window has to be laid out at a real size first.
  showAt(QSize(1400, 900));
  auto* below = widget<QPushButton>("networkCheck");
  ASSERT_NE(below, nullptr);
  // Measured in window coordinates, so a shift of any parent between the button and the window
  // counts as well.
  const QPoint before = below->mapTo(ui->window(), QPoint(0, 0));
  tick(cards().at(0))->click();
  settle();
  ASSERT_FALSE(widget<QWidget>("selectionCommands")->isHidden());
  EXPECT_EQ(below->mapTo(ui->window(), QPoint(0, 0)), before);
}

TEST_F(Selection, TicksSurviveRefreshesAndLeaveWithTheirController) {
  announce("Door", "10.0.0.1", "Vault");
  announce("Safe", "10.0.0.2", "Vault");
  announce("Lamp", "10.0.0.3", "Lab");
  ui->deviceList().refresh();
  auto* updateSelected = widget<QPushButton>("updateSelected");
  ASSERT_NE(updateSelected, nullptr);
  // isHidden reads the widget's own state. isVisible would also need each parent shown, and this
  // test does not call showAt.
  EXPECT_TRUE(widget<QWidget>("selectionCommands")->isHidden());

  tickOf(cards(), "10.0.0.1")->click();
  tickOf(cards(), "10.0.0.3")->click();
  settle();
  EXPECT_FALSE(widget<QWidget>("selectionCommands")->isHidden());
  EXPECT_EQ(updateSelected->text(), "Update Selected (2)");
  EXPECT_EQ(widget<QPushButton>("backupSelected")->text(), "Backup Selected (2)");

  // A refresh that rebuilds the cards (a new firmware) keeps the ticks on the same controllers.
  announce("Door", "10.0.0.1", "Vault", "1.5.0");
  // Door's firmware goes from the default 1.4.2 to 1.5.0 while its chip and address, and so its
  // ID, stay the same.
  ui->deviceList().refresh();
  settle();
  EXPECT_TRUE(tickOf(cards(), "10.0.0.1")->isChecked());
  EXPECT_FALSE(tickOf(cards(), "10.0.0.2")->isChecked());
  EXPECT_TRUE(tickOf(cards(), "10.0.0.3")->isChecked());
  std::vector<std::string> names;
  for (const auto& d : ui->deviceList().selectedDevices()) names.push_back(d.device);
  EXPECT_EQ(names, (std::vector<std::string>{"Door", "Lamp"}));

  // Lamp stops announcing and expires: it leaves the selection, and does not come back ticked.
  advanceWall(std::chrono::seconds(40));
  announce("Door", "10.0.0.1", "Vault", "1.5.0");
  announce("Safe", "10.0.0.2", "Vault");
  // Lamp was last heard 46 seconds ago, Door and Safe 6 seconds ago, so Lamp alone has expired.
  advanceWall(std::chrono::seconds(6));
  ui->deviceList().refresh();
  settle();
  EXPECT_EQ(ui->deviceList().selection(), (SelectedCards{id("10.0.0.1")}));
  EXPECT_EQ(updateSelected->text(), "Update Selected (1)");
  // Lamp returns with the same ID as before. A selection that had merely hidden the old ID, and
  // not dropped it, would tick the card again here.
  announce("Lamp", "10.0.0.3", "Lab");
  ui->deviceList().refresh();
  settle();
  EXPECT_FALSE(tickOf(cards(), "10.0.0.3")->isChecked());

  button("Clear Selection")->click();
  settle();
  EXPECT_TRUE(ui->deviceList().selection().empty());
  EXPECT_TRUE(widget<QWidget>("selectionCommands")->isHidden());
  for (auto* card : cards()) EXPECT_FALSE(tick(card)->isChecked());
}

TEST_F(Selection, SelectShownTicksWhatTheRoomAndSearchShow) {
  announce("Vault Door", "10.0.0.1", "Vault");
  announce("Vault Safe", "10.0.0.2", "Vault");
  announce("Vault Lamp", "10.0.0.3", "Vault");
  announce("Lab Door", "10.0.0.4", "Lab");
  ui->deviceList().refresh();
  roomFilter()->setSelected("Vault");
  widget<QPushButton>("selectShown")->click();
  settle();
  EXPECT_EQ(widget<QPushButton>("updateSelected")->text(), "Update Selected (3)");
  EXPECT_EQ(ui->deviceList().selection(),
            (SelectedCards{id("10.0.0.1"), id("10.0.0.2"), id("10.0.0.3")}));

  // Narrowing the view leaves the earlier ticks alone; "Select Shown" adds to them.
  roomFilter()->setSelected("All Rooms");
  // The lower-case text has to match "Lab Door", the one controller not yet selected.
  searchEntry()->setText("lab");
  widget<QPushButton>("selectShown")->click();
  settle();
  // Three from the Vault plus Lab Door. Replacing the selection would leave 1.
  EXPECT_EQ(ui->deviceList().selection().size(), 4u);
  // With the search empty and all rooms chosen, the four cards are back and each can be checked.
  searchEntry()->setText("");
  settle();
  for (auto* card : cards()) EXPECT_TRUE(tick(card)->isChecked());
}

TEST_F(Selection, TheSelectionButtonsAskAboutTheTickedControllers) {
  announce("Door", "10.0.0.1", "Vault");
  announce("Safe", "10.0.0.2", "Vault");
  ui->deviceList().refresh();
  tickOf(cards(), "10.0.0.2")->click();
  settle();
  {
    // The answerer has to exist before the click: the question is modal, so click() returns only
    // after it is answered. Answering No starts no backup.
    DialogAnswerer no("confirmDialog", QMessageBox::No);
    widget<QPushButton>("backupSelected")->click();
    EXPECT_EQ(no.askedTitle, "Confirm Backup Selected");
    EXPECT_EQ(no.askedText, "Create config backups for selected devices?");
  }
  // Mock controllers need no version list, so the update's confirmation comes next.
  announce("Virtual Door", "10.0.0.14", "Library", "2.1.0", "halvo-main-eth");
  ui->deviceList().refresh();
  // Safe is still ticked from the first part and is not a mock controller, so it must go before
  // the update is asked for.
  ui->deviceList().clearSelection();
  // Selects by ID without touching the card's box.
  ui->deviceList().setSelected("chip-10.0.0.14|10.0.0.14", true);
  DialogAnswerer no("confirmDialog", QMessageBox::No);
  widget<QPushButton>("updateSelected")->click();
  EXPECT_EQ(no.askedTitle, "Confirm Update Selected");
}

class ExportList : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // With an empty path the files would land in the working directory. A fatal failure here keeps
    // the test body from running.
    ASSERT_FALSE(dir.empty());
  }
  // Declared before dir, because members are initialized in order and dir reads its path.
  test::TempDir temp{"halvo-export"};
  std::filesystem::path dir = temp.path();
};

TEST_F(ExportList, WritesTheShownControllersAsCsv) {
  announce("Door, north", "10.0.0.1", "Vault");
  announce("Lamp =1+1", "10.0.0.2", "Vault");
  announce("Chest", "10.0.0.3", "Lab");
  ui->deviceList().refresh();
  roomFilter()->setSelected("Vault");
  const std::string path = (dir / "list.csv").string();
  // Replaces the default cancelled answer, so the chooser now returns this path.
  saveAnswer = path;
  widget<QPushButton>("exportList")->click();
  ASSERT_EQ(saveChooserCalls.size(), 1u);
  EXPECT_TRUE(saveChooserCalls[0].starts_with("Export Controller List|controllers-"));
  const auto rows = parseCsv(readAll(path));
  // The header and the two Vault controllers; Chest is filtered out by the room. The comma in
  // "Door, north" must not split its row.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0], "name");
  // The ninth field is compared with itself because its value is not fixed here; the next check
  // only asks that it is not empty.
  EXPECT_EQ(rows[1], (std::vector<std::string>{"Door, north", "Vault", "10.0.0.1", id("10.0.0.1"),
                                               "chip-10.0.0.1", "host-10.0.0.1", "halvo-io-8",
                                               "1.4.2", rows[1][8]}));
  EXPECT_FALSE(rows[1][8].empty());
  EXPECT_EQ(rows[2][0], "Lamp =1+1");
  EXPECT_EQ(statusText(), "Exported 2 controller(s) to " + path + ".");
}

TEST_F(ExportList, ACancelWritesNothingAndAFailureSaysWhy) {
  announce("Door", "10.0.0.1", "Vault");
  ui->deviceList().refresh();
  // saveAnswer still holds its default cancelled error.
  widget<QPushButton>("exportList")->click();
  EXPECT_TRUE(std::filesystem::is_empty(dir));

  // A regular file stands where the export needs a folder, so the write fails whatever rights the
  // user running the test has.
  ASSERT_TRUE(writeFileAtomic((dir / "file").string(), "keep", 0600));
  saveAnswer = (dir / "file" / "list.csv").string();
  widget<QPushButton>("exportList")->click();
  EXPECT_TRUE(statusText().starts_with("Export failed: write " + *saveAnswer));
  EXPECT_EQ(visibleDialogs("errorDialog").size(), 1u);
  EXPECT_EQ(readAll((dir / "file").string()), "keep");
}

}  // namespace
}  // namespace halvo::test
