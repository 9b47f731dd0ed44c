/*
 * Builds a window over an Agent whose clock, chooser answers and opened links all live in the
 * fixture, and reads back what that window shows. A test sets the answers, announces controllers
 * straight into the agent, lets settle() run the queued events and then queries widgets by object
 * name. A modal question blocks the click that opens it, so the answerer, the stop presser and the
 * watchdog work from timers that fire inside the dialog's own event loop, and must be created
 * before that click. Dialogs, summaries and CSV reports are flattened into bar-separated strings,
 * which makes a whole row one comparison.
 */
#include "shell_fixture.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QImage>
#include <QLayout>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QStyleOptionButton>
#include <QTest>
#include <QTextDocument>

#include <QTableWidget>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "backup/job_report.h"
#include "common/json.h"
#include "testkit/test_files.h"

namespace halvo::test {

// The agent comes first because makeUI builds the window over it. With no interfaces listed there
// is no subnet for it to sweep.
void ShellTest::SetUp() {
  AgentOptions options;
  options.now = [this] { return wallMs.load(); };
  options.interfaces = [] { return std::vector<NetInterface>{}; };
  agent = std::make_unique<Agent>(options);
  makeUI();
}

// Windows a test left open are hidden while ui still exists to tell them from the main one; when a
// test has already reset ui, all are hidden. The last settle() runs the deletions that closing the
// window queued.
void ShellTest::TearDown() {
  for (auto* w : QApplication::topLevelWidgets()) {
    if (w != (ui ? ui->window() : nullptr)) w->hide();
  }
  ui.reset();
  settle();
}

// The old window goes first, so two never share the agent. The callbacks capture the fixture and
// read its answers when called, so a test may change an answer after the window is built.
void ShellTest::makeUI() {
  ui.reset();
  UiOptions options;
  options.wallNow = [this] { return wallMs.load(); };
  options.monoNow = [this] { return mono; };
  options.chooseFolder = [this](QWidget*, const std::string& title) {
    chooserTitles.push_back(title);
    return folderAnswer;
  };
  options.chooseFile = [this](QWidget*, const std::string& title, const std::string& filter,
                              const std::vector<std::string>& extensions) {
    // Each extension is followed by a comma, the last one too: "a" and "b" are recorded as
    // "title|filter|a,b,".
    std::string call = title + "|" + filter + "|";
    for (const auto& e : extensions) call += e + ",";
    fileChooserCalls.push_back(call);
    return fileAnswer;
  };
  options.saveFile = [this](QWidget*, const std::string& title, const std::string& suggested,
                            const std::string& filter, const std::string& extension) {
    saveChooserCalls.push_back(title + "|" + suggested + "|" + filter + "|" + extension);
    return saveAnswer;
  };
  options.openURL = [this](const QUrl& url) {
    openedURLs.push_back(url.toString().toStdString());
    return urlAnswer;
  };
  // Copied here, unlike the answers above: a change to the fixture's flag takes effect at the next
  // makeUI().
  options.checkForUpdates = checkForUpdates;
  options.openFolder = [this](const std::string& path) {
    openedFolders.push_back(path);
    return folderOpenAnswer;
  };
  ui = newUI(*agent, options);
}

// The ID is the chip and the address, both made from ip, so announcing one address twice with
// other firmware describes the same controller, and another address describes a new one.
void ShellTest::announce(const std::string& name, const std::string& ip, const std::string& room,
                         const std::string& fw, const std::string& board) {
  Device d;
  d.device = name;
  d.room = room;
  d.ip = ip;
  d.board = board;
  d.fw = fw;
  d.hostname = "host-" + ip;
  d.chipModel = "ESP32-S3";
  d.chip = "chip-" + ip;
  d.id = d.chip + "|" + ip;
  agent->upsertDeviceFromState(std::move(d), FoundBy::Announcement);
}

std::vector<QWidget*> ShellTest::cards() const {
  return ui->deviceList().cards();
}

// Cards carry their title under one of two object names. A card with neither gives "?", which
// keeps the titles in step with cards().
std::vector<std::string> ShellTest::cardTitles() const {
  std::vector<std::string> out;
  for (auto* card : cards()) {
    auto* title = card->findChild<QLabel*>("deviceTitle");
    if (!title) title = card->findChild<QLabel*>("cardTitle");
    out.push_back(title ? title->text().toStdString() : "?");
  }
  return out;
}

// The text must match in full, so a label with a count needs that count. The first match wins, and
// null means none.
QPushButton* ShellTest::button(const QString& text, QWidget* root) const {
  for (auto* b : (root ? root : ui->window())->findChildren<QPushButton*>()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

std::vector<QWidget*> ShellTest::visibleDialogs(const QString& objectName) const {
  std::vector<QWidget*> out;
  for (auto* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == objectName && w->isVisible()) out.push_back(w);
  }
  return out;
}

std::string ShellTest::statusText() const {
  return statusLabel()->text().toStdString();
}

// Waits up to 20 seconds for exactly one error dialog. With two open the pointer stays null and
// the wait runs out, so an extra dialog is reported as "<no error dialog>".
std::string ShellTest::errorShown() const {
  QWidget* dialog = nullptr;
  (void)QTest::qWaitFor(
      [&] {
        const auto shown = visibleDialogs("errorDialog");
        dialog = shown.size() == 1 ? shown.front() : nullptr;
        return dialog != nullptr;
      },
      20'000);
  if (!dialog) return "<no error dialog>";
  const auto* sentence = dialog->findChild<QLabel*>("errorSentence");
  // Read before close(), after which the dialog may be deleted.
  const std::string shown =
      (sentence ? sentence->text().toStdString() : "<no sentence>") + "|" +
      dialog->findChild<QPlainTextEdit*>("errorText")->toPlainText().toStdString();
  dialog->close();
  return shown;
}

// Waits like errorShown(), but leaves the box open.
std::string ShellTest::infoShown() const {
  QMessageBox* box = nullptr;
  (void)QTest::qWaitFor(
      [&] {
        const auto shown = visibleDialogs("infoDialog");
        box = shown.size() == 1 ? qobject_cast<QMessageBox*>(shown.front()) : nullptr;
        return box != nullptr;
      },
      20'000);
  if (!box) return "<none>";
  return box->windowTitle().toStdString() + "|" + box->text().toStdString();
}

void ShellTest::expectEveryTabStopIsAControl() {
  QWidget* start = nullptr;
  // Matched by its beginning, since the label ends in an ellipsis.
  for (auto* b : ui->window()->findChildren<QPushButton*>())
    if (b->text().startsWith("Export List")) start = b;
  ASSERT_NE(start, nullptr);
  start->setFocus();
  // The walk ends on coming back to the start; 60 presses bound it if focus circles without
  // getting there.
  for (int i = 0; i < 60; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* f = QApplication::focusWidget();
    ASSERT_NE(f, nullptr);
    if (f == start) break;
    const bool control = qobject_cast<QAbstractButton*>(f) || qobject_cast<QLineEdit*>(f) ||
                         qobject_cast<QComboBox*>(f) || qobject_cast<QAbstractSpinBox*>(f);
    EXPECT_TRUE(control) << "stop " << i << ": " << f->metaObject()->className() << " "
                         << f->objectName().toStdString();
  }
}

namespace {

// The WCAG contrast ratio of two colours: 1 for equal ones, 21 for black on white.
double contrastRatio(const QColor& a, const QColor& b) {
  // Relative luminance: each sRGB channel is made linear, then weighted. The weights add up to 1,
  // so white gives 1 and black gives 0.
  const auto luminance = [](const QColor& c) {
    const auto channel = [](double v) {
      return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  // The lighter colour is always on top, so the order of the arguments does not matter. White on
  // black gives 1.05 / 0.05 = 21, and the 0.05 keeps the divisor above zero.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace

void ShellTest::expectTickBoxesStandOut() {
  auto* radio = roomFilter()->findChild<QRadioButton*>();
  ASSERT_NE(radio, nullptr);
  const struct {
    QAbstractButton* button;
    QStyle::SubElement indicator;
  } cases[] = {{includeSpecialBox(), QStyle::SE_CheckBoxIndicator},
               {radio, QStyle::SE_RadioButtonIndicator}};
  // The grabbed image is in device pixels while widget positions are logical: at a ratio of 2,
  // position 10 is read from pixel 20.
  const qreal dpr = ui->window()->devicePixelRatioF();
  for (const auto& c : cases) {
    for (const bool on : {false, true}) {
      c.button->setChecked(on);
      settle();
      const QImage image = ui->window()->grab().toImage();
      QStyleOptionButton option;
      option.initFrom(c.button);
      const QRect rect = c.button->style()->subElementRect(c.indicator, &option, c.button);
      const QPoint origin = c.button->mapTo(ui->window(), rect.topLeft());
      const auto pixel = [&](int x, int y) {
        return image.pixelColor(static_cast<int>(x * dpr), static_cast<int>(y * dpr));
      };
      // Between the indicator and its text: the colour the indicator sits on.
      const QColor beside = pixel(origin.x() + rect.width() + 1, origin.y() + rect.height() / 2);
      // 1 is the lowest ratio there is. The best pixel of the indicator decides, so an outline or
      // a tick mark alone can be enough.
      double best = 1;
      for (int y = 0; y < rect.height(); ++y)
        for (int x = 0; x < rect.width(); ++x)
          best = std::max(best, contrastRatio(pixel(origin.x() + x, origin.y() + y), beside));
      EXPECT_GE(best, 3.0) << c.button->text().toStdString() << (on ? " ticked" : " unticked");
    }
  }
}

// The second settle() deletes what handlers in the first one marked for deletion, because each
// call sends deferred deletions before it processes other events.
void ShellTest::showAt(QSize size) {
  ui->window()->resize(size);
  ui->window()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(ui->window()));
  settle();
  settle();
}

// The counts label and the table must exist, with an item in each cell; the report and retry lines
// are optional and stay empty when absent.
SummaryShown readSummary(QWidget* dialog) {
  SummaryShown out;
  out.title = dialog->windowTitle().toStdString();
  out.counts = dialog->findChild<QLabel*>("jobSummaryCounts")->text().toStdString();
  if (auto* report = dialog->findChild<QLabel*>("jobSummaryReport"))
    out.report = report->text().toStdString();
  if (auto* retryOf = dialog->findChild<QLabel*>("jobSummaryRetryOf"))
    out.retryOf = retryOf->text().toStdString();
  auto* table = dialog->findChild<QTableWidget*>("jobSummaryTable");
  for (int row = 0; row < table->rowCount(); ++row) {
    std::string line;
    for (int column = 0; column < table->columnCount(); ++column)
      line += (column ? "|" : "") + table->item(row, column)->text().toStdString();
    out.rows.push_back(line);
  }
  // A button that is not there leaves its default, so retryStopped tells "absent" from "disabled",
  // while the two flags read false in both cases.
  for (auto* b : dialog->findChildren<QPushButton*>()) {
    if (b->text() == "Retry Failed") out.retryEnabled = b->isEnabled();
    if (b->text() == "Open Report") out.openEnabled = b->isEnabled();
    if (b->text() == "Retry Failed and Stopped")
      out.retryStopped = b->isEnabled() ? "enabled" : "disabled";
  }
  return out;
}

// No reports folder yet means an empty list, not an error.
std::vector<std::string> jobReports(const std::string& root) {
  std::vector<std::string> out;
  const std::filesystem::path folder = std::filesystem::path(root) / "reports";
  if (!std::filesystem::exists(folder)) return out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    out.push_back(e.path().string());
  // Names begin with their time; another report of the same second and job gets "-2", "-3"...
  const auto key = [](const std::string& path) {
    // Splits a numeric ending from the name: "x-backup-2" becomes ("x-backup", 2), while
    // "x-backup" has no digits after its last dash and becomes ("x-backup", 1), ahead of it.
    std::string stem = std::filesystem::path(path).stem().string();
    const auto dash = stem.rfind('-');
    const std::string tail = dash == std::string::npos ? "" : stem.substr(dash + 1);
    if (tail.empty() || !std::all_of(tail.begin(), tail.end(), ::isdigit))
      return std::pair(stem, 1);
    return std::pair(stem.substr(0, dash), std::stoi(tail));
  };
  // The endings compare as numbers, so "-10" comes after "-2", which plain string order would
  // reverse.
  std::sort(out.begin(), out.end(),
            [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
  return out;
}

// A missing or different header records a failure and returns no rows, because the fixed column
// numbers below hold only for that header.
std::vector<std::string> reportRows(const std::string& path) {
  const auto records = parseCsv(readAll(path));
  std::vector<std::string> out;
  if (records.empty() || records[0] != parseCsv(std::string(kJobReportHeader))[0]) {
    ADD_FAILURE() << "no report header in " << path;
    return out;
  }
  for (std::size_t i = 1; i < records.size(); ++i) {
    const auto& r = records[i];
    out.push_back(r[2] + "|" + r[8] + "|" + r[9] + "|" + r[10] + "|" + r[11]);
  }
  return out;
}

// AutoText leaves the choice to Qt's guess from the text, so such a label counts as plain only
// while its present text does not look like markup.
bool showsPlainText(const QLabel* label) {
  const auto format = label->textFormat();
  return format == Qt::PlainText || (format == Qt::AutoText && !Qt::mightBeRichText(label->text()));
}

// Text that looks like markup is rendered first, so "<b>A</b> &amp; B" comes back as "A & B".
QString shownToolTip(const QWidget* widget) {
  const QString tip = widget->toolTip();
  if (!Qt::mightBeRichText(tip)) return tip;
  QTextDocument doc;
  doc.setHtml(tip);
  return doc.toPlainText();
}

// Polls every 5 ms, so it can be created before the question exists.
DialogAnswerer::DialogAnswerer(QString objectName, QMessageBox::StandardButton answer,
                               std::function<void(QWidget*)> prepare)
    : name_(std::move(objectName)), answer_(answer), prepare_(std::move(prepare)) {
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { tryAnswer(); });
  timer_.start(5);
}

// Each early return leaves the timer running, so a dialog that is not the named one, or not
// visible yet, is simply looked at again.
void DialogAnswerer::tryAnswer() {
  QWidget* w = QApplication::activeModalWidget();
  if (!w || w->objectName() != name_ || !w->isVisible()) return;
  QAbstractButton* answer = nullptr;
  if (auto* box = qobject_cast<QMessageBox*>(w)) {
    askedText = box->text();
    answer = box->button(answer_);
  } else if (auto* label = w->findChild<QLabel*>("confirmText")) {
    askedText = label->text();
    // The two enums give Yes and No the same values.
    answer = w->findChild<QDialogButtonBox*>()->button(
        static_cast<QDialogButtonBox::StandardButton>(answer_));
  }
  if (!answer) return;
  // Stopped before prepare and the click, either of which may run events: a further tick would
  // answer a second time. One object therefore answers one question.
  timer_.stop();
  askedTitle = w->windowTitle();
  if (prepare_) prepare_(w);
  QTest::mouseClick(answer, Qt::LeftButton);
}

std::function<void(QWidget*)> fleetChoices(bool skipCurrent, int atATime) {
  // The choices are copied because this runs later, when the dialog is open.
  return [skipCurrent, atATime](QWidget* dialog) {
    dialog->findChild<QCheckBox*>("skipCurrentBox")->setChecked(skipCurrent);
    dialog->findChild<QSpinBox*>("atATimeBox")->setValue(atATime);
  };
}

ModalWatchdog::ModalWatchdog(std::chrono::milliseconds period) {
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
  timer_.start(period);
}

// The first tick only remembers the modal; the next one hides it if it is still the same. A dialog
// thus gets between one and two periods to be answered. Hiding a QDialog ends its exec(), which
// lets the blocked test go on.
void ModalWatchdog::tick() {
  QWidget* modal = QApplication::activeModalWidget();
  if (modal && modal == lastModal_ && modal->objectName() != "progressDialog") {
    std::fprintf(stderr, "watchdog: closing a modal left open: %s\n",
                 modal->windowTitle().toUtf8().constData());
    modal->hide();
    ++closed_;
  }
  // The QPointer turns null when the dialog is deleted, so a new dialog at the same memory address
  // is not taken for the old one.
  lastModal_ = modal;
}

StopPresser::StopPresser(QString prefix) : prefix_(std::move(prefix)) {
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { tryPress(); });
  timer_.start(5);
}

// Tries again every 5 ms until the progress window's first label begins with the prefix and Stop
// is enabled. The label is read before the click and the button after it, so a test can compare
// both states. The timer stops first, so Stop is pressed once.
void StopPresser::tryPress() {
  for (auto* w : QApplication::topLevelWidgets()) {
    if (!w->isVisible() || w->objectName() != "progressDialog") continue;
    auto* stop = w->findChild<QPushButton*>("stopButton");
    const QString text = w->findChild<QLabel*>()->text();
    if (!stop || !stop->isEnabled() || !text.startsWith(prefix_)) continue;
    timer_.stop();
    windowTitle = w->windowTitle();
    pressedDuring = text;
    stop->click();
    buttonAfter = stop->text();
    enabledAfter = stop->isEnabled();
    return;
  }
}

// processEvents() alone can leave deleteLater() requests pending when no event loop is running, as
// in a test body, so those are sent explicitly.
void ShellTest::settle() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

}  // namespace halvo::test
