#include "shell_fixture.h"

#include <QCoreApplication>
#include <QLayout>
#include <QTest>
#include <QTextDocument>

#include <cstdio>

#include "common/json.h"

namespace halvo::test {

void ShellTest::SetUp() {
  AgentOptions options;
  options.now = [this] { return wallMs.load(); };
  options.interfaces = [] { return std::vector<NetInterface>{}; };
  agent = std::make_unique<Agent>(options);
  makeUI();
}

void ShellTest::TearDown() {
  for (auto* w : QApplication::topLevelWidgets()) {
    if (w != (ui ? ui->window() : nullptr)) w->hide();
  }
  ui.reset();
  settle();
}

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
  options.openFolder = [this](const std::string& path) {
    openedFolders.push_back(path);
    return folderOpenAnswer;
  };
  ui = newUI(*agent, options);
}

void ShellTest::announce(const std::string& name, const std::string& ip, const std::string& room,
                         const std::string& fw, const std::string& board) {
  const json a = {{"type", "halvo_discovery"},
                  {"device", name},
                  {"room", room},
                  {"ip", ip},
                  {"board", board},
                  {"fw", fw},
                  {"hostname", "host-" + ip},
                  {"chip_model", "ESP32-S3"},
                  {"chip", "chip-" + ip}};
  agent->upsertDevice(a, ip);
}

std::vector<QWidget*> ShellTest::cards() const {
  return ui->deviceList().cards();
}

std::vector<std::string> ShellTest::cardTitles() const {
  std::vector<std::string> out;
  for (auto* card : cards()) {
    auto* title = card->findChild<QLabel*>("deviceTitle");
    if (!title) title = card->findChild<QLabel*>("cardTitle");
    out.push_back(title ? title->text().toStdString() : "?");
  }
  return out;
}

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

void ShellTest::showAt(QSize size) {
  ui->window()->resize(size);
  ui->window()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(ui->window()));
  settle();
  settle();
}

bool showsPlainText(const QLabel* label) {
  const auto format = label->textFormat();
  return format == Qt::PlainText || (format == Qt::AutoText && !Qt::mightBeRichText(label->text()));
}

QString shownToolTip(const QWidget* widget) {
  const QString tip = widget->toolTip();
  if (!Qt::mightBeRichText(tip)) return tip;
  QTextDocument doc;
  doc.setHtml(tip);
  return doc.toPlainText();
}

DialogAnswerer::DialogAnswerer(QString objectName, QMessageBox::StandardButton answer)
    : name_(std::move(objectName)), answer_(answer) {
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { tryAnswer(); });
  timer_.start(5);
}

void DialogAnswerer::tryAnswer() {
  auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
  if (!box || box->objectName() != name_ || !box->isVisible()) return;
  timer_.stop();
  askedTitle = box->windowTitle();
  askedText = box->text();
  QTest::mouseClick(box->button(answer_), Qt::LeftButton);
}

ModalWatchdog::ModalWatchdog(std::chrono::milliseconds period) {
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
  timer_.start(period);
}

void ModalWatchdog::tick() {
  QWidget* modal = QApplication::activeModalWidget();
  if (modal && modal == lastModal_ && modal->objectName() != "progressDialog") {
    std::fprintf(stderr, "watchdog: closing a modal left open: %s\n",
                 modal->windowTitle().toUtf8().constData());
    modal->hide();
    ++closed_;
  }
  lastModal_ = modal;
}

StopPresser::StopPresser(QString prefix) : prefix_(std::move(prefix)) {
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { tryPress(); });
  timer_.start(5);
}

void StopPresser::tryPress() {
  for (auto* w : QApplication::topLevelWidgets()) {
    if (!w->isVisible() || w->objectName() != "progressDialog") continue;
    auto* stop = w->findChild<QPushButton*>("stopButton");
    const QString text = w->findChild<QLabel*>()->text();
    if (!stop || !stop->isEnabled() || !text.startsWith(prefix_)) continue;
    timer_.stop();
    pressedDuring = text;
    stop->click();
    buttonAfter = stop->text();
    enabledAfter = stop->isEnabled();
    return;
  }
}

void ShellTest::settle() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

}  // namespace halvo::test
