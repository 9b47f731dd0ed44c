// The Network Check window over a journal fed by real sockets: a UDP listener, datagrams from
// loopback, and a sweep of a veth subnet with HTTP servers on it.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>
#include <QTableWidget>
#include <QTest>

#include "common/fd.h"
#include "discovery/discovery_report.h"
#include "discovery/ipv4.h"
#include "shell/network_check.h"
#include "shell_fixture.h"
#include "testkit/netns.h"
#include "testkit/test_server.h"
#include "testkit/wait.h"

namespace halvo::test {
namespace {

// Sends one datagram to the discovery port on loopback with a source address the caller picks.
// Binding before the send is what sets that address, and the port left at 0 lets the kernel choose
// one. The bind fails unless the address is local to this host. A failed ASSERT leaves only this
// helper, so the calling test goes on.
void sendFrom(const char* from, const std::string& bytes) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from, &src.sin_addr);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kDiscoveryPort);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(::sendto(fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
            static_cast<ssize_t>(bytes.size()));
}

// A cell without an item gives an empty string, so each entry's index is still its row.
std::vector<std::string> column(QTableWidget* table, int c) {
  std::vector<std::string> out;
  for (int r = 0; r < table->rowCount(); ++r)
    out.push_back(table->item(r, c) ? table->item(r, c)->text().toStdString() : "");
  return out;
}

class NetworkCheckTest : public ShellTest {
 protected:
  // Returns null both when the button is missing and when no visible window with that name follows
  // the click, so callers check before they look inside.
  QWidget* openFromControlCard() {
    auto* b = widget<QPushButton>("networkCheck");
    if (b == nullptr) return nullptr;
    b->click();
    settle();
    for (auto* w : QApplication::topLevelWidgets())
      if (w->objectName() == kNetworkCheckWindowName && w->isVisible()) return w;
    return nullptr;
  }
};

TEST_F(NetworkCheckTest, ShowsTheJournalLiveAndCopiesTheReport) {
  VethPair veth("hvn0", "hvn1");
  HALVO_REQUIRE_VETH(veth);
  ASSERT_TRUE(veth.addHostAddress("10.79.0.1/24"));
  ASSERT_TRUE(veth.addPeerAddress("10.79.0.30/32"));
  ASSERT_TRUE(veth.addPeerAddress("10.79.0.31/32"));
  ASSERT_TRUE(veth.addPeerAddress("10.79.0.32/32"));  // announces, from a controller's address
  TestServer light;
  light.server().Get("/api/state", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"brand":"WLED","hostname":"wled-desk","allow_credential_mesh":true})",
                    "application/json");
  });
  ASSERT_TRUE(light.start("10.79.0.30", 80));
  TestServer safe;
  safe.server().Get("/api/state", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"chip":"S31","device":"Safe","board":"halvo-io","fw":"1.2.0"})",
                    "application/json");
  });
  ASSERT_TRUE(safe.start("10.79.0.31", 80));

  // The window's agent sees the veth end as its one interface, beside loopback.
  ui.reset();
  AgentOptions options;
  options.now = [this] { return wallMs.load(); };
  const uint32_t host = *parseDottedIPv4("10.79.0.1");
  options.interfaces = [host] {
    return std::vector<NetInterface>{{"lo", true, true, {{0x7F000001u, 0xFF000000u}}},
                                     {"hvn0", true, false, {{host, 0xFFFFFF00u}}}};
  };
  // The window was built over the agent that this assignment destroys, which is why it was reset
  // first. SetUp's agent reports no interfaces, so it could not sweep.
  agent = std::make_unique<Agent>(options);
  makeUI();
  ASSERT_TRUE(agent->startListener());
  // UDP keeps nothing for a socket that is not bound yet, so the datagrams below must wait until
  // the agent listens.
  ASSERT_TRUE(waitFor([&] { return agent->isListening(); }));

  QWidget* w = openFromControlCard();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->windowTitle(), "Network Check");
  auto* interfaces = w->findChild<QTableWidget*>("networkInterfaces");
  auto* controllers = w->findChild<QTableWidget*>("networkControllers");
  auto* rejected = w->findChild<QTableWidget*>("networkRejected");
  auto* port = w->findChild<QLabel*>("networkPort");
  auto* hints = w->findChild<QLabel*>("networkHints");
  ASSERT_TRUE(interfaces && controllers && rejected && port && hints);
  EXPECT_EQ(controllers->rowCount(), 0);
  EXPECT_EQ(hints->text(), "Nothing seen so far points to a problem.");

  // What discovery then sees arrives in the open window by itself.
  agent->sendProbe();
  // Becomes the first rejected row, under its source address.
  sendFrom("127.0.0.5", "not json");
  sendFrom("10.79.0.32",
           R"({"type":"halvo_discovery","chip":"A1","device":"Altar","ip":"10.79.0.40"})");
  agent->httpSweep();
  ASSERT_TRUE(waitFor(
      [&] {
        QCoreApplication::processEvents();
        return controllers->rowCount() == 2 && rejected->rowCount() == 2;
      },
      std::chrono::seconds(20)));

  EXPECT_EQ(column(interfaces, 0), (std::vector<std::string>{"lo", "hvn0"}));
  EXPECT_EQ(column(interfaces, 3),
            (std::vector<std::string>{"not swept (loopback), not broadcast on (loopback)",
                                      "swept 10.79.0.1-254, broadcast on 10.79.0.255"}));
  EXPECT_TRUE(port->text().startsWith("UDP 41000: bound, listening. Discovery queries sent: 1"))
      << port->text().toStdString();
  EXPECT_EQ(column(controllers, 0),
            (std::vector<std::string>{"Altar (10.79.0.40)", "Safe (10.79.0.31)"}));
  // Safe sent no datagram, so the sweep alone found it, and this is also why the hints name it as
  // never heard over UDP.
  EXPECT_EQ(column(controllers, 2), (std::vector<std::string>{"query answer", "sweep"}));
  EXPECT_EQ(column(rejected, 1), (std::vector<std::string>{"127.0.0.5", "10.79.0.30"}));
  EXPECT_EQ(column(rejected, 3),
            (std::vector<std::string>{"not JSON", "a WLED device, not a controller"}));
  const std::string shown = hints->text().toStdString();
  EXPECT_NE(shown.find("10.79.0.30 answers HTTP but not as a controller"), std::string::npos);
  EXPECT_NE(shown.find("Found only by the HTTP sweep, never heard over UDP: Safe (10.79.0.31)"),
            std::string::npos);
  EXPECT_NE(shown.find("announces the address 10.79.0.40 but its datagrams come from 10.79.0.32"),
            std::string::npos);

  // Text left on the clipboard earlier could otherwise pass for the copied report.
  QGuiApplication::clipboard()->clear();
  auto* copy = button("Copy Report", w);
  ASSERT_NE(copy, nullptr);
  copy->click();
  const std::string report = QGuiApplication::clipboard()->text().toStdString();
  // The report is built again from a later snapshot. The agent reads its time from wallMs, which
  // this test does not advance, so passing time cannot make the two differ.
  EXPECT_EQ(report, discoveryReport(agent->discoverySnapshot()));
  EXPECT_NE(report.find("Controllers found: 2"), std::string::npos) << report;
  EXPECT_NE(report.find("10.79.0.30 answers HTTP but not as a controller"), std::string::npos);
  EXPECT_EQ(statusText(), "Network check report copied to the clipboard");
}

// The window refreshes every second: cells keep their items, and a column the operator sized
// keeps its width while the rows change.
TEST_F(NetworkCheckTest, RefreshesKeepTheCellsAndTheOperatorsColumnWidths) {
  for (int i = 1; i <= 3; ++i)
    announce("Prop " + std::to_string(i), "10.0.0." + std::to_string(i), "Lab");
  QWidget* w = openFromControlCard();
  ASSERT_NE(w, nullptr);
  auto* controllers = w->findChild<QTableWidget*>("networkControllers");
  ASSERT_EQ(controllers->rowCount(), 3);
  // Kept to compare identity: a refresh that built new items would show the same text through a
  // different pointer.
  const QTableWidgetItem* first = controllers->item(0, 0);
  // 40 pixels is narrower than the names, so a refresh that fitted the column to its contents
  // would change it.
  controllers->horizontalHeader()->resizeSection(0, 40);

  // The new row must land below Prop 1, because the checks that follow still expect that
  // controller in row 0.
  announce("Prop with a very long name that would widen the first column", "10.0.0.9", "Lab");
  ASSERT_TRUE(waitFor(
      [&] {
        QCoreApplication::processEvents();
        return controllers->rowCount() == 4;
      },
      std::chrono::seconds(5)));
  settle();
  EXPECT_EQ(controllers->item(0, 0), first);
  EXPECT_EQ(first->text(), "Prop 1 (10.0.0.1)");
  EXPECT_EQ(controllers->horizontalHeader()->sectionSize(0), 40);
  w->close();
}

}  // namespace
}  // namespace halvo::test
