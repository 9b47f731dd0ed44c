#include <arpa/inet.h>
#include <sys/socket.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "common/fd.h"
#include "discovery/discovery_port.h"
#include "shell/widgets.h"
#include "shell_fixture.h"
#include "testkit/devices.h"

namespace halvo::test {
namespace {

using DeviceList = ShellTest;

// Null for a collapsed card, which has no details label; the expansion test relies on that.
QLabel* details(QWidget* card) {
  return card->findChild<QLabel*>("deviceDetails");
}

// The card of each controller, by its address.
std::map<std::string, QPointer<QWidget>> cardsByIP(const std::vector<QWidget*>& cards) {
  std::map<std::string, QPointer<QWidget>> out;
  for (auto* card : cards) {
    const auto id = card->property("deviceID").toString().toStdString();
    out[id.substr(id.find('|') + 1)] = card;
  }
  return out;
}

// Discovery queries as they reach a controller on this host: the list's probes go to loopback.
class QueryCounter {
 public:
  QueryCounter() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kDiscoveryPort);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }
  bool bound() const { return bound_; }
  // The queries received since the last call.
  int take() {
    int n = 0;
    char buf[512];
    while (::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT) >= 0) ++n;
    return n;
  }

 private:
  UniqueFd fd_;
  bool bound_ = false;
};

TEST_F(DeviceList, RebuildsOnlyWhenSomethingShownChanged) {
  announce("Door", "10.0.0.1", "Vault");
  ui->deviceList().setExpanded("chip-10.0.0.1|10.0.0.1", true);
  ui->deviceList().refresh();
  settle();
  QPointer<QWidget> first = cards().at(0);
  EXPECT_EQ(details(first)->text(),
            "Room: Vault\nBoard: halvo-io-8\nFirmware: 1.4.2\nLast Seen: 0s ago");

  advanceWall(std::chrono::seconds(7));
  announce("Door", "10.0.0.1", "Vault");  // only LastSeenAt moves: the card stays, its age live
  advanceWall(std::chrono::seconds(3));
  ui->deviceList().refresh();
  settle();
  ASSERT_FALSE(first.isNull());
  EXPECT_EQ(cards().at(0), first.data());
  EXPECT_TRUE(details(first)->text().endsWith("Last Seen: 3s ago"));

  announce("Door", "10.0.0.1", "Vault", "1.4.3");
  advanceWall(std::chrono::milliseconds(3999));
  ui->deviceList().refresh();
  settle();
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(details(cards().at(0))->text(),
            "Room: Vault\nBoard: halvo-io-8\nFirmware: 1.4.3\nLast Seen: 3s ago");
}

TEST_F(DeviceList, ARefreshTouchesOnlyTheCardsOfAddedChangedAndRemovedControllers) {
  announce("Alpha", "10.0.0.1", "Lab");
  announce("Charlie", "10.0.0.3", "Lab");
  announce("Delta", "10.0.0.4", "Vault");
  announce("Echo", "10.0.0.5", "Vault");
  ui->deviceList().refresh();
  settle();
  const auto before = cardsByIP(cards());

  // Bravo arrives, Charlie gets a new firmware, Echo's room changes; the others are heard again.
  advanceWall(std::chrono::seconds(3));
  announce("Alpha", "10.0.0.1", "Lab");
  announce("Bravo", "10.0.0.2", "Lab");
  announce("Charlie", "10.0.0.3", "Lab", "1.5.0");
  announce("Delta", "10.0.0.4", "Vault");
  announce("Echo", "10.0.0.5", "Lab");
  ui->deviceList().refresh();
  settle();
  EXPECT_EQ(cardTitles(), (std::vector<std::string>{"Alpha  (10.0.0.1)", "Bravo  (10.0.0.2)",
                                                    "Charlie  (10.0.0.3)", "Delta  (10.0.0.4)",
                                                    "Echo  (10.0.0.5)"}));
  auto after = cardsByIP(cards());
  EXPECT_EQ(after["10.0.0.1"], before.at("10.0.0.1"));
  EXPECT_EQ(after["10.0.0.4"], before.at("10.0.0.4"));
  EXPECT_TRUE(before.at("10.0.0.3").isNull());
  EXPECT_TRUE(before.at("10.0.0.5").isNull());

  // Delta falls silent and expires; the cards around it stay.
  advanceWall(std::chrono::seconds(40));
  announce("Alpha", "10.0.0.1", "Lab");
  announce("Bravo", "10.0.0.2", "Lab");
  announce("Charlie", "10.0.0.3", "Lab", "1.5.0");
  announce("Echo", "10.0.0.5", "Lab");
  advanceWall(std::chrono::seconds(6));
  const auto kept = cardsByIP(cards());
  ui->deviceList().refresh();
  settle();
  EXPECT_EQ(cardTitles(), (std::vector<std::string>{"Alpha  (10.0.0.1)", "Bravo  (10.0.0.2)",
                                                    "Charlie  (10.0.0.3)", "Echo  (10.0.0.5)"}));
  EXPECT_TRUE(kept.at("10.0.0.4").isNull());
  after = cardsByIP(cards());
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.5"})
    EXPECT_EQ(after[ip], kept.at(ip)) << ip;
}

// Controllers found later go in above the operator's place without moving what is in view.
TEST_F(DeviceList, CardsAddedAboveKeepTheOperatorsPlace) {
  const auto prop = [this](int i) {
    announce("Prop " + std::to_string(i), "10.0.0." + std::to_string(i), "Lab");
  };
  for (int i = 20; i < 60; ++i) prop(i);
  ui->deviceList().refresh();
  showAt(QSize(1400, 900));
  auto* scroll = widget<QScrollArea>("deviceScroll");
  QWidget* target = cardsByIP(cards()).at("10.0.0.40");
  scroll->verticalScrollBar()->setValue(target->y() - 7);
  settle();
  const QPoint before = target->mapTo(scroll->viewport(), QPoint(0, 0));
  ASSERT_EQ(before.y(), 7);

  advanceWall(std::chrono::seconds(3));
  for (int i = 10; i < 60; ++i) prop(i);  // ten sort before the rest
  ui->deviceList().refresh();
  settle();
  ASSERT_EQ(cards().size(), 50u);
  EXPECT_EQ(target->mapTo(scroll->viewport(), QPoint(0, 0)), before);
}

// What the operator does to the list changes the card concerned, or shows and hides cards,
// and sends no discovery query; the timer's refresh sends one.
TEST_F(DeviceList, OperatorRefreshesKeepTheOtherCardsAndSendNoQuery) {
  QueryCounter queries;
  ASSERT_TRUE(queries.bound());
  announce("Alpha", "10.0.0.1", "Lab");
  announce("Bravo", "10.0.0.2", "Vault");
  announce("Charlie", "10.0.0.3", "Vault");
  ui->deviceList().refresh();
  settle();
  EXPECT_EQ(queries.take(), 1);
  const auto all = cardsByIP(cards());
  const auto card = [&](const char* ip) { return all.at(ip).data(); };
  const auto radio = [this](const QString& text) {
    for (auto* b : roomFilter()->buttons())
      if (b->text() == text) return b;
    return static_cast<QAbstractButton*>(nullptr);
  };
  struct Step {
    const char* what;
    std::function<void()> act;
    std::string rebuilt;             // the address of the one card built anew, if any
    std::vector<std::string> shown;  // the addresses shown after
  };
  const std::vector<Step> steps = {
      {"tick",
       [&] { card("10.0.0.2")->findChild<QCheckBox*>("selectDevice")->click(); },
       "",
       {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
      {"expand",
       [&] { button("Expand", card("10.0.0.1"))->click(); },
       "10.0.0.1",
       {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
      {"search", [&] { QTest::keyClicks(searchEntry(), "char"); }, "", {"10.0.0.3"}},
      {"clear search", [&] { searchEntry()->clear(); }, "", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
      {"room", [&] { radio("Vault")->click(); }, "", {"10.0.0.2", "10.0.0.3"}},
      {"all rooms", [&] { radio("All Rooms")->click(); }, "", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
      {"select shown",
       [&] { button("Select Shown")->click(); },
       "",
       {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
  };
  auto current = all;
  for (const auto& step : steps) {
    step.act();
    settle();
    const auto now = cardsByIP(cards());
    std::vector<std::string> shown;
    for (const auto& [ip, w] : now) shown.push_back(ip);
    EXPECT_EQ(shown, step.shown) << step.what;
    for (const auto& [ip, w] : current) {
      if (ip == step.rebuilt) {
        EXPECT_TRUE(w.isNull()) << step.what;
        current[ip] = now.at(ip);
      } else {
        EXPECT_FALSE(w.isNull()) << step.what << " " << ip;
      }
    }
    EXPECT_EQ(queries.take(), 0) << step.what;
  }
  for (auto* c : cards()) EXPECT_TRUE(c->findChild<QCheckBox*>("selectDevice")->isChecked());
  EXPECT_NE(details(current.at("10.0.0.1")), nullptr);
  ui->deviceList().refresh();
  EXPECT_EQ(queries.take(), 1);
}

// Texts from the network hold control characters: each card line stays one line, the
// characters shown as visible symbols, and the status line too.
TEST_F(DeviceList, ControlCharactersShowAsSymbolsNeverAsLineBreaks) {
  announce("Vault\nupdated Vault Door 2.1.0\x1b[2J\x1b]0;t\x07 \xc2\x9b\x7f", "10.0.0.1",
           "Crypt\r\nRoom", "2.1.0\t\x01",
           "io\x0b"
           "8");
  ui->deviceList().setExpanded("chip-10.0.0.1|10.0.0.1", true);
  ui->deviceList().refresh();
  settle();
  ASSERT_EQ(cardTitles().size(), 1u);
  EXPECT_EQ(
      cardTitles()[0],
      "Vault\u240Aupdated Vault Door 2.1.0\u241B[2J\u241B]0;t\u2407 \uFFFD\u2421  (10.0.0.1)");
  EXPECT_EQ(details(cards().at(0))->text().toStdString(),
            "Room: Crypt\u240D\u240ARoom\nBoard: io\u240B8\nFirmware: 2.1.0\u2409\u2401\nLast "
            "Seen: 0s ago");
  auto* tick = cards().at(0)->findChild<QCheckBox*>("selectDevice");
  ASSERT_NE(tick, nullptr);
  EXPECT_FALSE(tick->accessibleName().contains('\n'));
  // The room filter's option shows the symbols too, and still filters by the room as it is.
  QStringList rooms;
  for (auto* b : roomFilter()->findChildren<QRadioButton*>()) rooms << b->text();
  EXPECT_TRUE(rooms.contains("Crypt\u240D\u240ARoom")) << rooms.join('|').toStdString();
  roomFilter()->setSelected("Crypt\r\nRoom");
  EXPECT_EQ(ui->deviceList().filter().room, "Crypt\r\nRoom");
  ui->statusArea().setStatus("Backing up Vault\nDoor");
  EXPECT_EQ(statusText(), "Backing up Vault\u240ADoor");
  // The progress label beside the bar names controllers as well.
  auto* progress = ui->window()->findChild<QLabel*>("progressLabel");
  ASSERT_NE(progress, nullptr);
  ui->statusArea().setOperationProgress("Backing up Vault\nDoor\x1b[2J...", 0.2);
  EXPECT_EQ(progress->text().toStdString(), "Backing up Vault\u240ADoor\u241B[2J...");
  ui->statusArea().finishOperationProgress("Backup saved for Vault\r\nDoor", true, false);
  EXPECT_EQ(progress->text().toStdString(), "Backup saved for Vault\u240D\u240ADoor");
}

TEST_F(DeviceList, FilterMatchesRoomExactlyAndSearchesEveryField) {
  Device d = test::makeDevice({.id = "x",
                               .name = "Door",
                               .room = " Vault ",
                               .ip = "10.0.0.7",
                               .board = "io-8",
                               .fw = "1.4.2"});
  d.hostname = "door-1";
  d.chip = "AB12";
  d.chipModel = "ESP32-S3";
  struct Case {
    std::string room, term;
    bool match;
  };
  const Case cases[] = {
      {"All Rooms", "", true},
      {"", "", true},
      {"  ", "", true},
      {"Vault", "", true},
      {"vault", "", false},
      {" Vault ", "", false},
      {"Lab", "", false},
      {"All Rooms", "10.0.0", true},
      {"All Rooms", "esp32-s3", true},
      {"All Rooms", "ab12", true},
      {"All Rooms", "door-1", true},
      {"All Rooms", "io-8 1.4", true},
      {"All Rooms", "door vault", false},
      {"Vault", "missing", false},
      {"All Rooms", " door ", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((DeviceFilter{c.room, c.term}.matches(d)), c.match)
        << "[" << c.room << "] [" << c.term << "]";
  }
  Device unassigned = d;
  unassigned.room = " ";
  EXPECT_TRUE((DeviceFilter{"(Unassigned)", ""}.matches(unassigned)));
}

TEST_F(DeviceList, RoomOptionsAreSortedKeysAndAVanishedRoomFallsBack) {
  announce("A", "10.0.0.1", "Lab");
  announce("B", "10.0.0.2", "lab");
  announce("C", "10.0.0.3", "  ");
  announce("D", "10.0.0.4", " Lab ");
  ui->deviceList().refresh();
  // Four controllers give three rooms: " Lab " joins "Lab", the blank one becomes "(Unassigned)",
  // and "lab" stays apart because case matters. "All Rooms" leads whatever the sorting.
  EXPECT_EQ(roomFilter()->options(), (QStringList{"All Rooms", "(Unassigned)", "Lab", "lab"}));

  roomFilter()->setSelected("lab");
  EXPECT_EQ(ui->deviceList().filter().room, "lab");
  EXPECT_EQ(cardTitles(), std::vector<std::string>{"B  (10.0.0.2)"});

  // When the list is next refreshed, B and D were last heard 46 seconds ago but A and C only 6,
  // because those two are announced again in between.
  advanceWall(std::chrono::seconds(40));
  announce("A", "10.0.0.1", "Lab");
  announce("C", "10.0.0.3", "");
  advanceWall(std::chrono::seconds(6));  // B and D have now expired
  ui->deviceList().refresh();
  settle();
  EXPECT_EQ(roomFilter()->options(), (QStringList{"All Rooms", "(Unassigned)", "Lab"}));
  // Both the filter in force and the selector must fall back; otherwise the list could stay
  // filtered by a room that can no longer be picked.
  EXPECT_EQ(ui->deviceList().filter().room, "All Rooms");
  EXPECT_EQ(roomFilter()->selected(), "All Rooms");
  EXPECT_EQ(cardTitles(), (std::vector<std::string>{"A  (10.0.0.1)", "C  (10.0.0.3)"}));
}

TEST_F(DeviceList, PlaceholderCardsAndDiscoverySummaries) {
  ui->deviceList().refresh();
  // The placeholder is itself a card, so it turns up among the titles and can be read through
  // cards().
  EXPECT_EQ(cardTitles(), std::vector<std::string>{"No devices yet"});
  EXPECT_EQ(statusText(), "Ready.");

  announce("Alpha", "10.0.0.1", "Lab");
  announce("Beta", "10.0.0.2", "Lab");
  announce("Gamma", "10.0.0.3", "Vault");
  // No refresh() follows here: changing the search text is enough to redraw the list, including
  // the three controllers just announced.
  searchEntry()->setText("nothing-like-this");
  settle();
  EXPECT_EQ(cardTitles(), std::vector<std::string>{"No matching devices"});
  auto* sub = cards().at(0)->findChild<QLabel*>("cardSubtitle");
  EXPECT_EQ(sub->text(), "Adjust search text or room filter.");
  EXPECT_EQ(statusText(), "Loaded 3 device(s), 0 match current filters.");

  roomFilter()->setSelected("Lab");
  searchEntry()->setText("");
  settle();
  EXPECT_EQ(cards().size(), 2u);
  // The summary has two wordings: with no match it says so, otherwise it gives the number shown.
  // Gamma is loaded but hidden by the room, hence 3 and 2.
  EXPECT_EQ(statusText(), "Loaded 3 device(s), showing 2.");
}

TEST_F(DeviceList, AnEmptyListAfterASweepPointsToNetworkCheck) {
  const auto subtitle = [this] {
    return cards().at(0)->findChild<QLabel*>("cardSubtitle")->text().toStdString();
  };
  ui->deviceList().refresh();
  EXPECT_EQ(subtitle(), "Discovery runs automatically every few seconds.");
  EXPECT_EQ(statusText(), "Ready.");
  // A sweep of one added address that nothing answers: this network has no route to it.
  agent->setAddedAddresses({"10.0.0.99"});
  agent->httpSweep();
  ui->deviceList().refresh();
  const std::string none = "No controllers found yet. Network Check shows what discovery sees.";
  EXPECT_EQ(cardTitles(), std::vector<std::string>{"No devices yet"});
  EXPECT_EQ(subtitle(), none);
  EXPECT_EQ(statusText(), none);
}

// A controller that falls silent keeps its card, greyed and saying for how long, until it
// expires.
TEST_F(DeviceList, AQuietControllersCardSaysSinceWhenUntilItExpires) {
  announce("Door", "10.0.0.1", "Vault");
  announce("Safe", "10.0.0.2", "Vault");
  ui->deviceList().setExpanded("chip-10.0.0.1|10.0.0.1", true);
  ui->deviceList().refresh();
  QPointer<QWidget> door = cards().at(0);
  const auto quietText = [&]() -> std::string {
    auto* mark = door->findChild<QLabel*>("notHeard");
    auto* offline = door->findChild<QLabel*>("offlineMark");
    if (!mark || mark->isHidden()) return offline && !offline->isHidden() ? "stray offline" : "";
    return (offline && !offline->isHidden() ? offline->text().toStdString() + " " : "") +
           mark->text().toStdString();
  };
  const auto titleGrey = [&] { return !door->findChild<QLabel*>("deviceTitle")->isEnabled(); };
  struct Step {
    int64_t atMs;
    bool heard;  // the door is heard just before the refresh
    std::string quiet;
    std::string lastSeen;
  };
  const Step steps[] = {
      {9'999, false, "", "Last Seen: 9s ago"},
      {10'000, false, "offline not heard for 10 s", "Last Seen: 10s ago"},
      {20'500, false, "offline not heard for 20 s", "Last Seen: 20s ago"},
      {21'000, true, "", "Last Seen: 0s ago"},
      {66'000, false, "offline not heard for 45 s", "Last Seen: 45s ago"},
  };
  int64_t at = 0;
  for (const auto& step : steps) {
    advanceWall(std::chrono::milliseconds(step.atMs - at));
    at = step.atMs;
    if (step.heard) announce("Door", "10.0.0.1", "Vault");
    announce("Safe", "10.0.0.2", "Vault");
    ui->deviceList().refresh();
    settle();
    ASSERT_FALSE(door.isNull()) << step.atMs;
    EXPECT_EQ(cards().at(0), door.data()) << step.atMs;
    EXPECT_EQ(quietText(), step.quiet) << step.atMs;
    EXPECT_EQ(titleGrey(), !step.quiet.empty()) << step.atMs;
    EXPECT_TRUE(details(door)->text().endsWith(QString::fromStdString(step.lastSeen)))
        << step.atMs << " " << details(door)->text().toStdString();
  }
  advanceWall(std::chrono::milliseconds(1));
  announce("Safe", "10.0.0.2", "Vault");
  ui->deviceList().refresh();
  settle();
  EXPECT_TRUE(door.isNull());
  EXPECT_EQ(cardTitles(), std::vector<std::string>{"Safe  (10.0.0.2)"});
}

TEST_F(DeviceList, AVirtualControllersCardIsMarked) {
  announce("Virtual Door", "10.0.0.1", "Lab");
  announce("Door", "10.0.0.2", "Lab");
  ui->deviceList().refresh();
  const auto marked = [this](int i) {
    auto* mark = cards().at(i)->findChild<QLabel*>("virtualMark");
    return mark && mark->text() == "Virtual" && !mark->isHidden();
  };
  EXPECT_TRUE(marked(1));
  EXPECT_FALSE(marked(0));
}

TEST_F(DeviceList, CardTextsUseFallbacksAndNeverANegativeAge) {
  announce(" ", "10.0.0.7", "", " ", "");
  announce("  Spaced  ", "10.0.0.8", "Lab");
  ui->deviceList().refresh();
  // Only a wholly blank name is replaced. "  Spaced  " keeps its blanks, and its two trailing ones
  // plus the two separating ones make four before the address.
  EXPECT_EQ(cardTitles(),
            (std::vector<std::string>{"unnamed  (10.0.0.7)", "  Spaced    (10.0.0.8)"}));
  ui->deviceList().setExpanded("chip-10.0.0.7|10.0.0.7", true);
  // The clock now stands 5 seconds before the last announcement, an age of -5 seconds that must be
  // shown as 0.
  wallMs -= 5000;  // the record was stamped in the future
  ui->deviceList().refresh();
  auto* card = cards().at(0);
  EXPECT_EQ(details(card)->text(), "Room: -\nBoard: -\nFirmware: -\nLast Seen: 0s ago");
}

TEST_F(DeviceList, ExpansionShowsTheActionsAndTheSpecialBuildButton) {
  // The "-beta2" suffix makes this a special build, which is what offers the way back to standard
  // firmware; plain "1.4.2" does not.
  announce("Beta Prop", "10.0.0.1", "Lab", "1.5.0-beta2");
  announce("Plain Prop", "10.0.0.2", "Lab", "1.4.2");
  ui->deviceList().refresh();
  EXPECT_EQ(button("Update", cards().at(0)), nullptr);
  EXPECT_NE(button("Expand", cards().at(0)), nullptr);

  button("Expand", cards().at(0))->click();
  // The card is looked up anew, because the click before may have replaced the cards.
  button("Expand", cards().at(1))->click();
  settle();
  const char* actions[] = {"Update",        "Install Local Firmware", "Push Config JSON",
                           "Backup Config", "Reset (Keep Network)",   "Neuralyze (Full Reset)"};
  for (auto* card : cards()) {
    EXPECT_NE(button("Collapse", card), nullptr);
    EXPECT_NE(button("Open UI", card), nullptr);
    for (const char* a : actions) EXPECT_NE(button(a, card), nullptr) << a;
    EXPECT_EQ(button("Neuralyze (Full Reset)", card)->property("emphasis"), "danger");
  }
  auto* back = button("Return to Standard Firmware", cards().at(0));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->property("emphasis"), "high");
  EXPECT_EQ(button("Return to Standard Firmware", cards().at(1)), nullptr);

  button("Collapse", cards().at(0))->click();
  settle();
  // Collapsing one card removes its details and leaves the other open, so expansion is kept per
  // device.
  EXPECT_EQ(details(cards().at(0)), nullptr);
  EXPECT_NE(details(cards().at(1)), nullptr);
  EXPECT_FALSE(ui->deviceList().expanded("chip-10.0.0.1|10.0.0.1"));
}

TEST_F(DeviceList, CardButtonsCarryTheirDevice) {
  announce("Door", "10.0.0.7", "Vault");
  ui->deviceList().setExpanded("chip-10.0.0.7|10.0.0.7", true);
  ui->deviceList().refresh();
  button("Open UI", cards().at(0))->click();
  EXPECT_EQ(openedURLs, std::vector<std::string>{"http://10.0.0.7/"});

  urlAnswer = Error{"no browser", ErrorKind::Other};
  button("Open UI", cards().at(0))->click();
  EXPECT_EQ(statusText(), "Open UI failed: no browser");

  for (const char* a : {"Reset (Keep Network)", "Neuralyze (Full Reset)"}) {
    // The operator answers No: the question named the card's controller.
    DialogAnswerer no("confirmDialog", QMessageBox::No);
    button(a, cards().at(0))->click();
    EXPECT_NE(no.askedText.indexOf("Door"), -1) << a;
  }
  for (const char* a : {"Update", "Install Local Firmware", "Push Config JSON", "Backup Config"}) {
    ui->setStatus("");
    const size_t chooserCalls = fileChooserCalls.size();
    button(a, cards().at(0))->click();
    if (std::string(a) == "Push Config JSON" || std::string(a) == "Install Local Firmware") {
      // The operator cancels the file chooser: nothing to report.
      EXPECT_EQ(fileChooserCalls.size(), chooserCalls + 1) << a;
      continue;
    }
    // Commands with a worker report when it ends.
    EXPECT_TRUE(QTest::qWaitFor([this] { return !statusText().empty(); }, 15'000)) << a;
  }
}

}  // namespace
}  // namespace halvo::test
