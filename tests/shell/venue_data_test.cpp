// The window with realistic venue data: long names, many rooms, odd characters, at the sizes an
// operator uses.
#include <QKeySequence>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <set>

#include "shell/widgets.h"
#include "shell_fixture.h"

namespace halvo::test {
namespace {

constexpr const char* kLongName =
    "Grand Staircase Hidden Compartment Maglock with Delayed Release (L2)";

struct Prop {
  std::string name, ip, room, fw;
};

// Nine controllers in eight rooms, as a real venue names them.
const std::vector<Prop> kVenue = {
    {kLongName, "10.0.0.11", "Clockmaker's Workshop", "2.2.0-beta1+venue.pinned.build.20261214"},
    {"Submarine Periscope Torpedo Panel #2", "10.0.0.12", "Submarine Control Room", "2.1.0"},
    {"Lock & Key Cabinet", "10.0.0.13", "Bonnie & Clyde", "2.0.3"},
    {"Getaway Car Trunk", "10.0.0.14", "Bonnie & Clyde", "2.1.0"},
    {"Sample Fridge", "10.0.0.15", "R&D Lab", "2.1.0"},
    {"Sarcophagus Lid", "10.0.0.16", "Pharaoh's Tomb", "2.0.3"},
    {"Music Box", "10.0.0.17", "Haunted Nursery", "2.1.0"},
    {"Book Switch", "10.0.0.18", "Library", "2.1.0"},
    {"Vault Door", "10.0.0.19", "Vault", "2.0.3"},
};

class VenueWindow : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    for (const auto& p : kVenue) announce(p.name, p.ip, p.room, p.fw);
  }
  QScrollArea* list() const { return ui->window()->findChild<QScrollArea*>("deviceScroll"); }
  QWidget* card(const std::string& ip) const {
    for (auto* c : cards()) {
      if (c->property("deviceID").toString().toStdString() == "chip-" + ip + "|" + ip) return c;
    }
    return nullptr;
  }
  // Every controller but this one announces again; it has expired at the next listing.
  void silence(const std::string& ip) {
    advanceWall(std::chrono::seconds(40));
    for (const auto& p : kVenue) {
      if (p.ip != ip && !silenced.count(p.ip)) announce(p.name, p.ip, p.room, p.fw);
    }
    silenced.insert(ip);
    advanceWall(std::chrono::seconds(6));
  }
  QAbstractButton* radio(const QString& room) const {
    const auto index = roomFilter()->options().indexOf(room);
    return index < 0 ? nullptr : roomFilter()->buttons().value(static_cast<int>(index));
  }

  std::set<std::string> silenced;
};

// The text a button shows: "&&" is one "&", a single "&" marks the next character as the
// shortcut and is not shown.
QString shownButtonText(const QString& text) {
  QString shown;
  for (int i = 0; i < text.size(); ++i) {
    if (text[i] == '&' && i + 1 < text.size()) ++i;
    shown += text[i];
  }
  return shown;
}

// Every card fits the visible list, and every button in it shows its whole text.
void expectCardsFit(QScrollArea* list, const std::vector<QWidget*>& cards, const QSize& window) {
  const int visible = list->viewport()->width();
  for (auto* card : cards) {
    const std::string where = card->property("deviceID").toString().toStdString() + " at " +
                              std::to_string(window.width()) + "x" +
                              std::to_string(window.height());
    const QRect inList(card->mapTo(list->viewport(), QPoint(0, 0)), card->size());
    EXPECT_GE(inList.left(), 0) << where;
    EXPECT_LE(inList.right(), visible - 1) << where;
    for (auto* b : card->findChildren<QPushButton*>()) {
      const auto text = b->text().toStdString();
      EXPECT_GE(b->width(), b->sizeHint().width()) << text << ", " << where;
      EXPECT_LE(b->mapTo(list->viewport(), QPoint(b->width() - 1, 0)).x(), visible - 1)
          << text << ", " << where;
    }
  }
}

TEST_F(VenueWindow, LongTextsNeverMakeACardWiderThanTheList) {
  // A long firmware text without spaces must not widen the expanded card either.
  ui->deviceList().setExpanded("chip-10.0.0.11|10.0.0.11", true);
  ui->deviceList().setExpanded("chip-10.0.0.12|10.0.0.12", true);
  ui->deviceList().refresh();
  // The last size is smaller than the window can be; it stops at its minimum.
  for (const QSize size : {QSize(1240, 800), QSize(1024, 680), QSize(200, 200)}) {
    showAt(size);
    expectCardsFit(list(), cards(), ui->window()->size());
    EXPECT_EQ(list()->horizontalScrollBar()->maximum(), 0);
  }
  EXPECT_LE(ui->window()->width(), 1024);

  showAt(QSize(1024, 680));
  auto* title = qobject_cast<ElidedLabel*>(card("10.0.0.11")->findChild<QLabel*>("deviceTitle"));
  ASSERT_NE(title, nullptr);
  const QString whole = QString(kLongName) + "  (10.0.0.11)";
  EXPECT_EQ(title->text(), whole);
  EXPECT_EQ(shownToolTip(title), whole);
  // The name is shortened; the address stays whole.
  const QString end = QString(QChar(0x2026)) + "  (10.0.0.11)";
  const QString shown = title->shownText();
  EXPECT_TRUE(shown.endsWith(end)) << shown.toStdString();
  EXPECT_GT(shown.size(), end.size()) << shown.toStdString();
  EXPECT_TRUE(whole.startsWith(shown.chopped(end.size())));

  // A click on Expand rebuilds the list; the cards still fit.
  button("Expand", card("10.0.0.13"))->click();
  settle();
  settle();
  expectCardsFit(list(), cards(), ui->window()->size());
}

TEST_F(VenueWindow, RoomFilterWrapsOntoRowsAndShowsEveryOptionWhole) {
  ui->deviceList().refresh();
  ASSERT_EQ(roomFilter()->options().size(), 9);  // "All Rooms" and eight rooms
  for (const QSize size : {QSize(1240, 800), QSize(1024, 680)}) {
    showAt(size);
    const auto buttons = roomFilter()->buttons();
    QRegion taken;
    for (auto* b : buttons) {
      const auto text = b->text().toStdString();
      EXPECT_GE(b->width(), b->sizeHint().width()) << text;
      // Nothing (no parent's edge, no scroll bar) hides any part of the option.
      EXPECT_EQ(b->visibleRegion().boundingRect(), b->rect()) << text;
      const QRect inWindow(b->mapTo(ui->window(), QPoint(0, 0)), b->size());
      EXPECT_FALSE(taken.intersects(inWindow)) << text;
      taken += inWindow;
    }
    for (QWidget* w = roomFilter(); w; w = w->parentWidget()) {
      EXPECT_EQ(qobject_cast<QScrollArea*>(w), nullptr);
    }
    // The rows sit above the list, not over it.
    const int listTop = list()->mapTo(ui->window(), QPoint(0, 0)).y();
    EXPECT_LE(taken.boundingRect().bottom(), listTop);
  }
  // At 1024 px eight rooms do not fit one row.
  const auto buttons = roomFilter()->buttons();
  EXPECT_GT(buttons.back()->y(), buttons.front()->y());
}

TEST_F(VenueWindow, ControllerTextsShowExactlyAsTheyAre) {
  announce("<b>Bold</b> Door & Co", "10.0.0.20", "<i>Attic</i>", "<u>1.0</u>");
  ui->deviceList().setExpanded("chip-10.0.0.20|10.0.0.20", true);
  ui->deviceList().refresh();
  showAt(QSize(1240, 800));

  for (const QString room : {"Bonnie & Clyde", "R&D Lab", "<i>Attic</i>"}) {
    auto* b = radio(room);
    ASSERT_NE(b, nullptr) << room.toStdString();
    EXPECT_EQ(shownButtonText(b->text()), room);
    EXPECT_TRUE(QKeySequence::mnemonic(b->text()).isEmpty()) << room.toStdString();
  }
  auto* odd = card("10.0.0.20");
  auto* title = odd->findChild<QLabel*>("deviceTitle");
  EXPECT_EQ(title->text(), "<b>Bold</b> Door & Co  (10.0.0.20)");
  EXPECT_TRUE(showsPlainText(title));
  EXPECT_EQ(shownToolTip(title), title->text());
  auto* details = odd->findChild<QLabel*>("deviceDetails");
  EXPECT_TRUE(
      details->text().startsWith("Room: <i>Attic</i>\nBoard: halvo-io-8\nFirmware: <u>1.0</u>"));
  EXPECT_TRUE(showsPlainText(details));

  // Selecting the room with "&" filters on the room as it is.
  radio("R&D Lab")->click();
  EXPECT_EQ(ui->deviceList().filter().room, "R&D Lab");
  EXPECT_EQ(cardTitles(), std::vector<std::string>{"Sample Fridge  (10.0.0.15)"});
}

TEST_F(VenueWindow, RebuildsKeepKeyboardFocusOutOfTheAdminCode) {
  ui->deviceList().refresh();
  showAt(QSize(1240, 800));
  ui->window()->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(ui->window()));
  const auto typeAndCheck = [this](const char* where) {
    QTest::keyClicks(QApplication::focusWidget(), "12");
    EXPECT_EQ(adminEntry()->text(), "") << where;
  };

  // The clicked Expand goes; its card's Collapse takes the focus.
  auto* expand = button("Expand", card("10.0.0.13"));
  expand->setFocus();
  expand->click();
  settle();
  auto* focused = QApplication::focusWidget();
  ASSERT_NE(focused, nullptr);
  EXPECT_EQ(focused, button("Collapse", card("10.0.0.13")));
  typeAndCheck("after Expand");

  // The focused card's controller goes silent; the list keeps the focus.
  button("Open UI", card("10.0.0.14"))->setFocus();
  silence("10.0.0.14");
  ui->deviceList().refresh();
  settle();
  EXPECT_EQ(card("10.0.0.14"), nullptr);
  EXPECT_EQ(QApplication::focusWidget(), list());
  typeAndCheck("after the card went");

  // The selected room's only controller goes silent: its option goes, the focus stays in the
  // room row.
  radio("Vault")->setFocus();
  radio("Vault")->click();
  ASSERT_EQ(cardTitles(), std::vector<std::string>{"Vault Door  (10.0.0.19)"});
  silence("10.0.0.19");
  ui->deviceList().refresh();
  settle();
  EXPECT_EQ(radio("Vault"), nullptr);
  EXPECT_TRUE(roomFilter()->isAncestorOf(QApplication::focusWidget()));
  typeAndCheck("after the room went");
}

}  // namespace
}  // namespace halvo::test
