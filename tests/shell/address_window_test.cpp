// "Add Controller by Address…": probe, confirm, saved to settings.json, listed, removed.
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/app_config.h"
#include "shell/address_window.h"
#include "shell/theme.h"
#include "shell_fixture.h"
#include "testkit/netns.h"
#include "testkit/test_server.h"

namespace halvo::test {
namespace {

namespace fs = std::filesystem;

class AddressWindowTest : public ShellTest {
 protected:
  void SetUp() override {
    settings = fs::path(*appConfigPath());
    std::ofstream(settings) << R"({"backup_root":"/srv/b","future":{"x":1}})";
    ShellTest::SetUp();
  }

  std::string settingsText() const {
    std::ifstream in(settings);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Opens the window with the control card's button and returns it.
  QWidget* open() {
    QTest::mouseClick(button("Add Controller by Address…"), Qt::LeftButton);
    settle();
    const auto shown = visibleDialogs(kAddressWindowName);
    return shown.empty() ? nullptr : shown.front();
  }

  template <class W>
  static W* in(QWidget* w, const char* name) {
    return w->findChild<W*>(name);
  }

  static QString results(QWidget* w) {
    return in<QPlainTextEdit>(w, "probeResults")->toPlainText();
  }

  // Types the entry, presses Probe and waits for the probe to end.
  static bool probe(QWidget* w, const QString& entry) {
    auto* field = in<QLineEdit>(w, "addressEntry");
    field->clear();
    QTest::keyClicks(field, entry);
    QTest::mouseClick(in<QPushButton>(w, "probeAddress"), Qt::LeftButton);
    return QTest::qWaitFor([&] { return in<QPushButton>(w, "probeAddress")->isEnabled(); }, 20000);
  }

  static QStringList saved(QWidget* w) {
    QStringList out;
    auto* list = in<QListWidget>(w, "savedAddresses");
    for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
    return out;
  }

  // Whether a button is drawn in the accent colour that marks the step to take.
  static bool highlighted(const QPushButton* b) {
    return b->palette().color(QPalette::Active, QPalette::Button) ==
           themeColor("primary", ThemeVariant::Dark);
  }

  fs::path settings;
};

TEST_F(AddressWindowTest, ProbeThenSaveThenRemove) {
  VethPair veth("hvaw0", "hvaw1");
  HALVO_REQUIRE_VETH(veth);
  ASSERT_TRUE(veth.addHostAddress("10.77.6.1/24"));
  ASSERT_TRUE(veth.addPeerAddress("10.77.6.30/32"));
  TestServer controller;
  controller.server().Get("/api/state", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"chip":"W30","device":"Crypt Lid","room":"Crypt","board":"halvo-io",)"
                    R"("fw":"2.1.0"})",
                    "application/json");
  });
  ASSERT_TRUE(controller.start("10.77.6.30", 80));

  QWidget* w = open();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->windowTitle(), "Add Controller by Address");
  auto* saveButton = in<QPushButton>(w, "saveAddress");
  EXPECT_FALSE(saveButton->isEnabled());
  EXPECT_TRUE(saved(w).isEmpty());

  // A public address is refused before anything is sent; nothing to save.
  ASSERT_TRUE(probe(w, "8.8.8.8"));
  auto* problem = in<QLabel>(w, "addressProblem");
  EXPECT_TRUE(problem->isVisible());
  EXPECT_EQ(problem->text(), "8.8.8.8: not a private IPv4 address");
  EXPECT_FALSE(saveButton->isEnabled());

  // A range: the controller, and a count of the silent rest.
  ASSERT_TRUE(probe(w, "10.77.6.28/30"));
  EXPECT_FALSE(problem->isVisible());
  EXPECT_EQ(results(w),
            "10.77.6.28/30: 1 controller(s), 0 other answer(s), 1 silent address(es)\n"
            "controller 10.77.6.30: Crypt Lid (chip W30, fw 2.1.0); http 200; udp not heard "
            "(port 41000 not bound here)");
  ASSERT_TRUE(saveButton->isEnabled());
  EXPECT_TRUE(highlighted(saveButton));
  // Nothing is saved or swept until the operator confirms.
  EXPECT_EQ(settingsText(), R"({"backup_root":"/srv/b","future":{"x":1}})");
  EXPECT_TRUE(agent->addedAddresses().empty());
  EXPECT_TRUE(agent->listDevices().empty());

  // Saving takes what was probed, not an entry typed since.
  QTest::keyClick(in<QLineEdit>(w, "addressEntry"), Qt::Key_Backspace);
  EXPECT_FALSE(saveButton->isEnabled());
  QTest::keyClicks(in<QLineEdit>(w, "addressEntry"), "0");
  ASSERT_TRUE(saveButton->isEnabled());
  QTest::mouseClick(saveButton, Qt::LeftButton);
  EXPECT_EQ(settingsText(),
            "{\n  \"backup_root\": \"/srv/b\",\n  \"extra_addresses\": [\n    \"10.77.6.28/30\"\n"
            "  ],\n  \"future\": {\"x\":1}\n}");
  EXPECT_EQ(saved(w), QStringList{"10.77.6.28/30"});
  EXPECT_EQ(agent->addedAddresses(), (std::vector<std::string>{"10.77.6.29", "10.77.6.30"}));
  ASSERT_EQ(agent->listDevices().size(), 1u);
  EXPECT_EQ(agent->listDevices()[0].id, "W30|10.77.6.30");
  EXPECT_EQ(statusText(), "Added address saved: 10.77.6.28/30");
  EXPECT_FALSE(saveButton->isEnabled());

  // A refused entry clears the results of the probe before it.
  ASSERT_TRUE(probe(w, "10.77.6.300"));
  EXPECT_TRUE(problem->isVisible());
  EXPECT_EQ(results(w), "");
  EXPECT_FALSE(saveButton->isEnabled());

  // A single address; a silent one may be saved too (the controller may be off today).
  ASSERT_TRUE(probe(w, "10.77.6.40"));
  EXPECT_TRUE(results(w).endsWith("; udp not heard (port 41000 not bound here)"));
  EXPECT_TRUE(results(w).contains("\nsilent 10.77.6.40: no HTTP answer: "));
  EXPECT_TRUE(saveButton->isEnabled());
  EXPECT_FALSE(highlighted(saveButton));  // nothing answered: nothing to draw the eye to
  QTest::mouseClick(saveButton, Qt::LeftButton);
  EXPECT_EQ(saved(w), (QStringList{"10.77.6.28/30", "10.77.6.40"}));

  // A new window lists what was saved; the window's next start hands it to the sweep.
  QTest::mouseClick(button("Close", w), Qt::LeftButton);
  settle();
  EXPECT_TRUE(visibleDialogs(kAddressWindowName).empty());
  agent->setAddedAddresses({});
  makeUI();
  EXPECT_EQ(agent->addedAddresses(),
            (std::vector<std::string>{"10.77.6.29", "10.77.6.30", "10.77.6.40"}));
  w = open();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(saved(w), (QStringList{"10.77.6.28/30", "10.77.6.40"}));

  auto* removeButton = in<QPushButton>(w, "removeAddress");
  EXPECT_FALSE(removeButton->isEnabled());
  in<QListWidget>(w, "savedAddresses")->setCurrentRow(0);
  ASSERT_TRUE(removeButton->isEnabled());
  QTest::mouseClick(removeButton, Qt::LeftButton);
  EXPECT_EQ(saved(w), QStringList{"10.77.6.40"});
  EXPECT_EQ(agent->addedAddresses(), std::vector<std::string>{"10.77.6.40"});
  EXPECT_EQ(loadAppConfig().extraAddresses, std::vector<std::string>{"10.77.6.40"});
  EXPECT_EQ(loadAppConfig().backupRoot, "/srv/b");
  EXPECT_EQ(statusText(), "Added address removed: 10.77.6.28/30");
}

// A settings file this program cannot read is never replaced by a save: the window says so and
// the entry is neither saved nor swept.
TEST_F(AddressWindowTest, ASaveNeverWritesOverASettingsFileItCannotRead) {
  const std::string unreadable = "{\"backup_root\": \"/srv/b\", \"note\": \"written by hand\",}";
  std::ofstream(settings) << unreadable;
  QWidget* w = open();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(probe(w, "10.77.9.9"));  // no route here: silent, which may be saved
  auto* saveButton = in<QPushButton>(w, "saveAddress");
  ASSERT_TRUE(saveButton->isEnabled());
  QTest::mouseClick(saveButton, Qt::LeftButton);
  auto* problem = in<QLabel>(w, "addressProblem");
  EXPECT_TRUE(problem->isVisible());
  EXPECT_EQ(problem->text().toStdString(),
            "settings not saved: " + settings.string() +
                " cannot be read (a trailing comma at line 1, column 53); left as it is");
  EXPECT_EQ(settingsText(), unreadable);
  EXPECT_TRUE(saved(w).isEmpty());
  EXPECT_TRUE(agent->addedAddresses().empty());
}

TEST_F(AddressWindowTest, AStartWithARefusedSavedEntrySaysSoAndUsesTheRest) {
  std::ofstream(settings) << R"({"extra_addresses":["10.0.0.0/16","192.168.40.7","8.8.8.8"]})";
  makeUI();
  EXPECT_EQ(agent->addedAddresses(), std::vector<std::string>{"192.168.40.7"});
  EXPECT_EQ(statusText(),
            "Added address left out: 10.0.0.0/16: ranges may span at most /22 (1024 addresses); "
            "8.8.8.8: not a private IPv4 address");
}

}  // namespace
}  // namespace halvo::test
