/*
 * Lets the operator probe an address or range, see what answered, and save or remove the entries
 * handed to the agent. A probe starts on the UI thread, runs on the host's worker and comes back
 * through runOnUi, where showProbe fills probed_ and found_. Save works from those two fields, not
 * from the text box, so they are cleared whenever a new probe starts. Saving and removing update
 * the stored list first, then give the returned list to the agent and show it.
 */
#include "shell/address_window.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>
#include <stop_token>

#include "common/app_config.h"
#include "common/text.h"
#include "discovery/added_addresses.h"
#include "discovery/address_probe.h"
#include "discovery/ipv4.h"
#include "shell/command_host.h"
#include "shell/command_runner.h"
#include "shell/screen_fit.h"
#include "shell/widgets.h"

namespace halvo {
namespace {

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

// What the window shows of a probe: counts, then every address that answered (a single
// address also when it did not: that is the news).
std::string shownProbe(const std::string& entry, const std::vector<AddressProbe>& results) {
  size_t controllers = 0, others = 0, silent = 0;
  for (const auto& r : results) {
    switch (r.verdict()) {
      case ProbeVerdict::Controller:
        ++controllers;
        break;
      case ProbeVerdict::Silent:
        ++silent;
        break;
      default:
        ++others;
    }
  }
  std::string text = entry + ": " + std::to_string(controllers) + " controller(s), " +
                     std::to_string(others) + " other answer(s), " + std::to_string(silent) +
                     " silent address(es)";
  for (const auto& r : results) {
    // With five results, of which two are controllers, one another answer and two silent, three
    // lines follow the counts; a single silent address still gets its line.
    if (results.size() == 1 || r.verdict() != ProbeVerdict::Silent) {
      text += '\n';
      text += probeLine(r);
    }
  }
  return text;
}

class AddressWindow : public QWidget {
 public:
  explicit AddressWindow(CommandHost& host);
  // Closing deletes the window, so a running probe is asked to stop here; its worker holds a token
  // of its own and does not need the window alive.
  ~AddressWindow() override { stop_.request_stop(); }

 private:
  void probe();
  void showProbe(const std::string& entry, const std::vector<AddressProbe>& results);
  void save();
  void remove();
  void showSaved(const std::vector<std::string>& entries);
  void setProbing(bool probing);
  // Save stands out only when the probe found a controller to save.
  void emphasizeSave(bool high);

  CommandHost& host_;
  QLineEdit* entry_ = nullptr;
  QLabel* problem_ = nullptr;
  QPushButton* probe_ = nullptr;
  QPlainTextEdit* results_ = nullptr;
  QPushButton* save_ = nullptr;
  QPalette saveHighPalette_;
  QIcon saveHighIcon_;
  QListWidget* saved_ = nullptr;
  QPushButton* remove_ = nullptr;
  QLabel* note_ = nullptr;
  std::stop_source stop_;
  // True from the start of a probe until its results or error are shown; probe() and save() do
  // nothing meanwhile.
  bool probing_ = false;
  // The entry the shown results are of, and the controllers found there; Save takes these.
  std::string probed_;
  std::vector<Device> found_;
};

AddressWindow::AddressWindow(CommandHost& host) : host_(host) {
  setObjectName(kAddressWindowName);
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(kAddressWindowTitle);
  // A window of its own, but not one that outlives the UI it reports to.
  connect(host_.dialogParent(), &QObject::destroyed, this, &QObject::deleteLater);

  auto* content = new QWidget;
  auto* box = new QVBoxLayout(content);
  box->addWidget(plainLabel(
      "Controllers on another network (behind a router) are not found by broadcasts or the "
      "sweep of this computer's subnets. Enter the address of one, or a range such as "
      "10.20.0.0/24 (at most /22), of a private network."));
  entry_ = new QLineEdit;
  entry_->setObjectName("addressEntry");
  entry_->setPlaceholderText("10.20.0.15 or 10.20.0.0/24");
  probe_ = makeButton("Probe", IconName::Refresh);
  probe_->setObjectName("probeAddress");
  auto* entryRow = new QHBoxLayout;
  entryRow->addWidget(entry_, 1);
  entryRow->addWidget(probe_);
  box->addLayout(entryRow);
  problem_ = plainLabel("");
  problem_->setObjectName("addressProblem");
  problem_->hide();
  box->addWidget(problem_);

  results_ = new QPlainTextEdit;
  results_->setObjectName("probeResults");
  results_->setReadOnly(true);
  results_->setMinimumHeight(160);
  box->addWidget(results_, 1);
  save_ = makeButton("Save", IconName::SaveDocument, Emphasis::High);
  save_->setObjectName("saveAddress");
  save_->setEnabled(false);
  // The button is built with its high look so that palette and icon can be kept here;
  // emphasizeSave(false) then takes it off until a probe finds a controller.
  saveHighPalette_ = save_->palette();
  saveHighIcon_ = save_->icon();
  emphasizeSave(false);
  box->addWidget(save_);

  box->addWidget(plainLabel("Saved addresses (asked at every sweep, every 20 seconds)"));
  saved_ = new QListWidget;
  saved_->setObjectName("savedAddresses");
  box->addWidget(saved_);
  remove_ = makeButton("Remove", IconName::Cancel);
  remove_->setObjectName("removeAddress");
  remove_->setEnabled(false);
  note_ = plainLabel("");
  note_->setObjectName("addressNote");
  auto* close = new QPushButton("Close");
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(remove_);
  bottom->addWidget(note_, 1);
  bottom->addWidget(close);
  box->addLayout(bottom);
  scrollWhenSmall(this, content);
  resize(560, 520);

  connect(probe_, &QPushButton::clicked, this, [this] { probe(); });
  connect(entry_, &QLineEdit::returnPressed, this, [this] { probe(); });
  // Save takes only what was probed as it stands.
  connect(entry_, &QLineEdit::textChanged, this, [this] {
    save_->setEnabled(!probing_ && !probed_.empty() &&
                      trim(entry_->text().toStdString()) == probed_);
  });
  connect(save_, &QPushButton::clicked, this, [this] { save(); });
  connect(saved_, &QListWidget::itemSelectionChanged, this,
          [this] { remove_->setEnabled(!saved_->selectedItems().isEmpty()); });
  connect(remove_, &QPushButton::clicked, this, [this] { remove(); });
  connect(close, &QPushButton::clicked, this, &QWidget::close);
  showSaved(loadAppConfig().extraAddresses);
}

void AddressWindow::emphasizeSave(bool high) {
  save_->setPalette(high ? saveHighPalette_ : QPalette());
  save_->setIcon(high ? saveHighIcon_ : shellIcon(IconName::SaveDocument));
  save_->setProperty("emphasis", high ? QVariant("high") : QVariant());
}

void AddressWindow::setProbing(bool probing) {
  probing_ = probing;
  probe_->setEnabled(!probing);
  // The entry is locked during a probe so that its text still matches when the results arrive,
  // which is why the next line need not compare them.
  entry_->setReadOnly(probing);
  save_->setEnabled(!probing && !probed_.empty());
}

void AddressWindow::probe() {
  // Return in the entry also leads here, which the disabled Probe button does not prevent.
  if (probing_) return;
  const std::string entry = trim(entry_->text().toStdString());
  const auto range = parseAddressEntry(entry);
  // Cleared before the entry is judged, so a bad entry or a failed probe leaves nothing to save.
  probed_.clear();
  found_.clear();
  save_->setEnabled(false);
  emphasizeSave(false);
  if (!range) {
    // The last probe's results are not this entry's.
    results_->clear();
    problem_->setText(qs(range.error()));
    problem_->show();
    return;
  }
  problem_->hide();
  const auto count = range->hosts().size();
  results_->setPlainText(qs("Probing " + entry + " (" + std::to_string(count) + " address" +
                            (count == 1 ? "" : "es") + ")..."));
  setProbing(true);
  // The worker gets no this, as the window may be deleted while the probe runs; it gets a QPointer
  // that turns null with the window. The host is held by reference, so it must outlive the probe.
  CommandHost& host = host_;
  const QPointer<AddressWindow> self(this);
  const auto stop = stop_.get_token();
  host_.runner().runOnWorker([&host, self, entry, stop] {
    auto results = probeAddressEntries(host.agent(), {entry}, stop);
    // The lambda uses the worker's locals by reference, so runOnUi must finish it before
    // returning. self is tested only here, on the UI thread, where the window is also destroyed.
    host.runOnUi([&] {
      if (!self) return;
      if (!results) {
        self->problem_->setText(qs(results.error()));
        self->problem_->show();
        self->results_->clear();
        self->setProbing(false);
        return;
      }
      self->showProbe(entry, *results);
    });
  });
}

void AddressWindow::showProbe(const std::string& entry, const std::vector<AddressProbe>& results) {
  results_->setPlainText(qs(shownProbe(entry, results)));
  for (const auto& r : results) {
    if (r.device) found_.push_back(*r.device);
  }
  // Set before setProbing(false), which enables Save from it. Save is enabled even if no
  // controller answered; only the emphasis depends on found_.
  probed_ = entry;
  emphasizeSave(!found_.empty());
  setProbing(false);
}

void AddressWindow::save() {
  if (probed_.empty() || probing_) return;
  auto saved = saveAddedEntry(probed_);
  if (!saved) {
    problem_->setText(qs(saved.error()));
    problem_->show();
    return;
  }
  problem_->hide();
  useAddedEntries(host_.agent(), *saved);
  // What the probe found is known now; the sweep keeps it fresh from here on.
  for (const auto& d : found_) host_.agent().upsertDeviceFromState(d, FoundBy::AddedAddress);
  note_->setText(qs("Saved " + probed_ + "."));
  host_.setStatus("Added address saved: " + probed_);
  showSaved(*saved);
  // The entry is stored now; a new probe, or changing the text and changing it back, enables Save
  // again.
  save_->setEnabled(false);
}

void AddressWindow::remove() {
  const auto selected = saved_->selectedItems();
  if (selected.isEmpty()) return;
  const std::string entry = selected.front()->text().toStdString();
  const auto left = removeAddedEntry(entry);
  if (!left) {
    problem_->setText(qs(left.error()));
    problem_->show();
    return;
  }
  problem_->hide();
  useAddedEntries(host_.agent(), *left);
  note_->setText(qs("Removed " + entry + "."));
  host_.setStatus("Added address removed: " + entry);
  showSaved(*left);
}

void AddressWindow::showSaved(const std::vector<std::string>& entries) {
  saved_->clear();
  for (const auto& e : entries) saved_->addItem(qs(e));
  // Rebuilding the list drops the selection, so Remove has nothing to act on.
  remove_->setEnabled(false);
}

}  // namespace

void openAddressWindow(CommandHost& host) {
  for (auto* w : QApplication::topLevelWidgets()) {
    // A closed window can still exist until its deferred deletion runs; the visibility test keeps
    // it from being raised in place of opening a new one.
    if (w->objectName() == kAddressWindowName && w->isVisible()) {
      w->raise();
      w->activateWindow();
      return;
    }
  }
  // It has no parent; it is deleted on close or when the host's dialog parent goes.
  auto* window = new AddressWindow(host);
  fitWithinScreen(window);
  window->show();
}

}  // namespace halvo
