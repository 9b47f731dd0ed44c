// The contact window's layout, device options and validation, without sending anything.
#include <QCheckBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QTest>

#include <algorithm>
#include <map>
#include <set>

#include "shell/command_runner.h"
#include "shell/contact_dialog.h"
#include "shell_fixture.h"
#include "testkit/devices.h"

namespace halvo::test {
namespace {

TEST(ContactOptions, LabelsTellDevicesApart) {
  struct Case {
    const char* what;
    std::vector<Device> devices;
    std::vector<std::string> labels;
    // label -> ID of the device it stands for
    std::map<std::string, std::string> map;
  };
  const std::vector<Case> cases = {
      {"blank name",
       {test::makeDevice({.name = " \t", .ip = "10.0.0.5", .chip = "c5"})},
       {"Unnamed device (10.0.0.5)"},
       {{"Unnamed device (10.0.0.5)", "c5|10.0.0.5"}}},
      {"two Doors at one address: the chip tells the second apart",
       {test::makeDevice({.name = "Door", .ip = "10.0.0.7", .chip = "chip-a"}),
        test::makeDevice({.name = "Door", .ip = "10.0.0.7", .chip = "chip-b"})},
       {"Door (10.0.0.7)", "Door (10.0.0.7) [chip-b]"},
       {{"Door (10.0.0.7)", "chip-a|10.0.0.7"}, {"Door (10.0.0.7) [chip-b]", "chip-b|10.0.0.7"}}},
      {"without a chip the ID tells it apart",
       {test::makeDevice({.name = "Door", .ip = "10.0.0.7", .chip = "chip-a"}),
        test::makeDevice({.id = "door|10.0.0.7", .name = "Door", .ip = "10.0.0.7", .chip = " "})},
       {"Door (10.0.0.7)", "Door (10.0.0.7) [door|10.0.0.7]"},
       {{"Door (10.0.0.7)", "chip-a|10.0.0.7"},
        {"Door (10.0.0.7) [door|10.0.0.7]", "door|10.0.0.7"}}},
      {"a label that still repeats stands for the later device",
       {test::makeDevice({.id = "a", .name = "Door", .ip = "10.0.0.7", .chip = "x"}),
        test::makeDevice({.id = "b", .name = "Door", .ip = "10.0.0.7", .chip = "x"}),
        test::makeDevice({.id = "c", .name = "Door", .ip = "10.0.0.7", .chip = "x"})},
       {"Door (10.0.0.7)", "Door (10.0.0.7) [x]", "Door (10.0.0.7) [x]"},
       {{"Door (10.0.0.7)", "a"}, {"Door (10.0.0.7) [x]", "c"}}},
  };
  for (const auto& c : cases) {
    const auto options = contactOptions(c.devices);
    EXPECT_EQ(options.labels, c.labels) << c.what;
    std::map<std::string, std::string> ids;
    for (const auto& [label, d] : options.byLabel) ids[label] = d.id;
    EXPECT_EQ(ids, c.map) << c.what;
  }
}

class ContactWindowTest : public ShellTest {
 protected:
  // Opens a contact window and returns it.
  QWidget* open() {
    ui->support().showContactDialog();
    settle();
    QWidget* found = nullptr;
    // The window is found by object name among the top-level widgets. Skipping those in known_
    // lets a second call return the new window while the first is still open.
    for (auto* w : QApplication::topLevelWidgets())
      if (w->objectName() == kContactWindowName && w->isVisible() && !known_.contains(w)) found = w;
    // The set only compares addresses and keeps them after a window is gone, so tests open all
    // their windows before closing any. If none was found a null goes in, which matches no widget
    // later.
    known_.insert(found);
    return found;
  }

  static QLineEdit* entry(QWidget* w, const char* name) { return w->findChild<QLineEdit*>(name); }
  static QPlainTextEdit* message(QWidget* w) {
    return w->findChild<QPlainTextEdit*>("contactMessage");
  }
  static QLabel* problem(QWidget* w, const char* name) { return w->findChild<QLabel*>(name); }
  static std::string problemShown(QWidget* w, const char* name) {
    auto* label = problem(w, name);
    if (!label) return "<no " + std::string(name) + ">";
    return label->isVisible() ? label->text().toStdString() : "";
  }

  std::set<QWidget*> known_;
};

// Searches all descendants, not just direct children, and leaves out hidden labels, so a text that
// exists but is not shown counts as absent.
std::vector<std::string> labelTexts(QWidget* root) {
  std::vector<std::string> out;
  for (auto* label : root->findChildren<QLabel*>())
    if (label->isVisible() && !label->text().isEmpty()) out.push_back(label->text().toStdString());
  return out;
}

// Compares whole label texts; a label that merely contains the text does not count.
bool hasText(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST_F(ContactWindowTest, OpensWithTheFormAndTheDevicesToPick) {
  announce("Vault Door", "10.0.0.11", "Vault");
  // The empty name exercises the "Unnamed device" fallback through the real window. This device is
  // announced second but expected first among the checkboxes, so their order is not that of
  // arrival.
  announce("", "10.0.0.12", "Vault");
  QWidget* w = open();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->windowTitle(), "Contact Support");
  EXPECT_EQ(w->size(), QSize(760, 620));
  const auto texts = labelTexts(w);
  EXPECT_TRUE(hasText(
      texts, "Messages go to the support queue (remote if configured, local fallback otherwise)."));
  EXPECT_TRUE(hasText(texts, "Select one or more discovered devices to include in this report:"));
  for (const char* row : {"Name", "Email", "Message"}) EXPECT_TRUE(hasText(texts, row)) << row;
  EXPECT_EQ(message(w)->placeholderText(), "What do you need help with?");
  // The message box must have room for at least six lines of text in whatever font the platform
  // supplies.
  EXPECT_GE(message(w)->height(), message(w)->fontMetrics().lineSpacing() * 6);
  EXPECT_TRUE(entry(w, "contactName")->text().isEmpty());

  auto* attach = w->findChild<QCheckBox*>("attachDevices");
  ASSERT_NE(attach, nullptr);
  EXPECT_EQ(attach->text(), "Attach selected devices' config and logs");
  EXPECT_TRUE(attach->isChecked());
  auto* group = w->findChild<QWidget*>("deviceChecks");
  ASSERT_NE(group, nullptr);
  std::vector<std::string> options;
  for (auto* check : group->findChildren<QCheckBox*>()) {
    options.push_back(check->text().toStdString());
    EXPECT_FALSE(check->isChecked());
  }
  EXPECT_EQ(options,
            (std::vector<std::string>{"Unnamed device (10.0.0.12)", "Vault Door (10.0.0.11)"}));
  auto* scroll = w->findChild<QScrollArea*>("deviceScroll");
  ASSERT_NE(scroll, nullptr);
  // The checkboxes must sit inside the scroll area, so that a long device list scrolls instead of
  // stretching the window.
  EXPECT_EQ(scroll->widget(), group);
  EXPECT_GE(scroll->height(), 220);

  // Both buttons at the right, "Send Message" last.
  auto* close = button("Close", w);
  auto* send = button("Send Message", w);
  ASSERT_TRUE(close && send);
  // mapTo turns each button's top left corner into window coordinates, so the two compare properly
  // even if their parents differ. With a width of 760, Close must start beyond x = 380.
  EXPECT_LT(close->mapTo(w, QPoint()).x(), send->mapTo(w, QPoint()).x());
  EXPECT_GT(close->mapTo(w, QPoint()).x(), w->width() / 2);
  EXPECT_FALSE(send->icon().isNull());
}

TEST_F(ContactWindowTest, WithoutDevicesSaysSoAndOffersNone) {
  QWidget* w = open();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(hasText(labelTexts(w), "No discovered devices available to attach."));
  // Without devices the group is not created at all, rather than shown empty.
  EXPECT_EQ(w->findChild<QWidget*>("deviceChecks"), nullptr);
  EXPECT_FALSE(
      hasText(labelTexts(w), "Select one or more discovered devices to include in this report:"));
}

TEST_F(ContactWindowTest, ShowsProblemsAsTheOperatorTypes) {
  QWidget* w = open();
  ASSERT_NE(w, nullptr);
  // Nothing typed yet: nothing to complain about.
  EXPECT_EQ(problemShown(w, "nameProblem"), "");
  EXPECT_EQ(problemShown(w, "emailProblem"), "");
  EXPECT_EQ(problemShown(w, "messageProblem"), "");

  struct Step {
    const char* typed;
    const char* shown;
  };
  const std::vector<Step> email = {{"operator@venue", "enter a valid email"},
                                   {"first.last@venue", ""},
                                   {"   ", "email is required"},
                                   {"a.b@c", ""},
                                   {"plainname", "enter a valid email"}};
  for (const auto& step : email) {
    entry(w, "contactEmail")->clear();
    QTest::keyClicks(entry(w, "contactEmail"), step.typed);
    EXPECT_EQ(problemShown(w, "emailProblem"), step.shown) << step.typed;
  }
  // The name, like the message, only has to be there.
  QTest::keyClicks(entry(w, "contactName"), "  ");
  EXPECT_EQ(problemShown(w, "nameProblem"), "name is required");
  QTest::keyClicks(entry(w, "contactName"), "Kim");
  EXPECT_EQ(problemShown(w, "nameProblem"), "");
  QTest::keyClicks(message(w), "  ");
  EXPECT_EQ(problemShown(w, "messageProblem"), "message is required");
  QTest::keyClicks(message(w), "Door stuck");
  EXPECT_EQ(problemShown(w, "messageProblem"), "");
}

TEST_F(ContactWindowTest, InvalidFormListsEveryProblemAndKeepsTheText) {
  QWidget* w = open();
  ASSERT_NE(w, nullptr);
  const auto errorText = [this] {
    const auto shown = visibleDialogs("errorDialog");
    if (shown.size() != 1) return std::string("<") + std::to_string(shown.size()) + " dialogs>";
    const std::string text =
        shown.front()->findChild<QPlainTextEdit*>("errorText")->toPlainText().toStdString();
    shown.front()->close();
    settle();
    return text;
  };

  QTest::mouseClick(button("Send Message", w), Qt::LeftButton);
  EXPECT_EQ(errorText(), "name is required\nemail is required\nmessage is required");
  EXPECT_EQ(problemShown(w, "nameProblem"), "name is required");
  EXPECT_EQ(problemShown(w, "emailProblem"), "email is required");

  entry(w, "contactName")->setText("  Kim ");
  entry(w, "contactEmail")->setText("kim@venue");
  message(w)->setPlainText(" \n ");
  QTest::mouseClick(button("Send Message", w), Qt::LeftButton);
  EXPECT_EQ(errorText(), "enter a valid email\nmessage is required");

  EXPECT_EQ(ui->runner().workersRunning(), 0u);
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(entry(w, "contactName")->text(), "  Kim ");
  EXPECT_EQ(entry(w, "contactEmail")->text(), "kim@venue");
  EXPECT_TRUE(button("Send Message", w)->isEnabled());
}

TEST_F(ContactWindowTest, DismissingDestroysTheWindowAndEachOpeningStartsEmpty) {
  announce("Vault Door", "10.0.0.11", "Vault");
  // QPointer turns null when its widget is destroyed, which tells a destroyed window from one that
  // is merely hidden.
  QPointer<QWidget> first = open();
  ASSERT_FALSE(first.isNull());
  // Typed before the second window opens, so the empty name there shows that nothing carries over
  // from a window still in use.
  entry(first, "contactName")->setText("Kim");
  QPointer<QWidget> second = open();
  ASSERT_FALSE(second.isNull());
  EXPECT_NE(first.data(), second.data());
  EXPECT_TRUE(entry(second, "contactName")->text().isEmpty());

  QTest::mouseClick(button("Close", first), Qt::LeftButton);
  // Events are processed before the check, since the window need not be destroyed within the click
  // itself.
  settle();
  EXPECT_TRUE(first.isNull());
  EXPECT_TRUE(second->isVisible());

  // The window's own close control, with no send running.
  second->close();
  settle();
  EXPECT_TRUE(second.isNull());
}

}  // namespace
}  // namespace halvo::test
