#include "shell/network_check.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "common/text.h"
#include "discovery/discovery_report.h"
#include "shell/command_host.h"
#include "shell/screen_fit.h"
#include "shell/widgets.h"

namespace halvo {
namespace {

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

QLabel* plainLabel(const QString& text, const char* name = nullptr) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  if (name) label->setObjectName(name);
  return label;
}

QLabel* heading(const QString& text) {
  auto* label = plainLabel(text);
  QFont f = label->font();
  f.setBold(true);
  label->setFont(f);
  return label;
}

// Rows measured when the columns are sized to their texts.
constexpr int kSizingSample = 50;

QTableWidget* makeTable(const char* name) {
  auto* table = readOnlyTable();
  table->setObjectName(name);
  // The columns are fitted to their texts while the table is young, then left to the
  // operator: measuring every row at every refresh took seconds at a thousand controllers.
  table->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  table->horizontalHeader()->setResizeContentsPrecision(kSizingSample);
  table->horizontalHeader()->setStretchLastSection(true);
  // A column the operator sized stays as sized (the last one stretches with the window).
  QObject::connect(table->horizontalHeader(), &QHeaderView::sectionResized, table,
                   [table](int column) {
                     if (!table->property("sizing").toBool() && column < table->columnCount() - 1)
                       table->setProperty("operatorSized", true);
                   });
  return table;
}

// Fits the columns to the first rows, as they come, until a sample's worth is there.
void sizeColumns(QTableWidget* table) {
  const int sizedAt = table->property("sizedAtRows").toInt();
  const int rows = table->rowCount();
  if (rows <= sizedAt || sizedAt >= kSizingSample || table->property("operatorSized").toBool())
    return;
  table->setProperty("sizing", true);
  table->resizeColumnsToContents();
  table->setProperty("sizing", false);
  table->setProperty("sizedAtRows", rows);
}

// Shows a table's rows, keeping the scroll position: the window refreshes every second. Only
// the cells whose text changed are touched.
void fill(QTableWidget* table, const ReportTable& t) {
  if (table->columnCount() != static_cast<int>(t.headers.size())) {
    table->setProperty("sizing", true);
    table->setColumnCount(static_cast<int>(t.headers.size()));
    QStringList headers;
    for (const auto& h : t.headers) headers << qs(h);
    table->setHorizontalHeaderLabels(headers);
    table->setProperty("sizing", false);
  }
  table->setRowCount(static_cast<int>(t.rows.size()));
  for (int r = 0; r < static_cast<int>(t.rows.size()); ++r) {
    const auto& row = t.rows[static_cast<size_t>(r)];
    for (int c = 0; c < static_cast<int>(row.size()); ++c) {
      const QString text = qs(visibleControls(row[static_cast<size_t>(c)]));
      auto* item = table->item(r, c);
      if (item == nullptr) {
        item = new QTableWidgetItem;
        table->setItem(r, c, item);
      }
      if (item->text() != text) {
        item->setText(text);
        item->setToolTip(plainToolTip(text));
      }
    }
  }
  sizeColumns(table);
}

class NetworkCheckWindow : public QWidget {
 public:
  explicit NetworkCheckWindow(CommandHost& host) : host_(host) {
    setObjectName(kNetworkCheckWindowName);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("Network Check");
    // A window of its own, but not outliving the UI whose agent it reads.
    connect(host_.dialogParent(), &QObject::destroyed, this, &QObject::deleteLater);

    interfaces_ = makeTable("networkInterfaces");
    controllers_ = makeTable("networkControllers");
    rejected_ = makeTable("networkRejected");
    port_ = plainLabel("", "networkPort");
    sweeps_ = plainLabel("", "networkSweeps");
    hints_ = plainLabel("", "networkHints");

    auto* copy = makeButton("Copy Report", IconName::CreateDocument);
    copy->setObjectName("copyReport");
    auto* close = new QPushButton("Close");
    connect(copy, &QPushButton::clicked, this, [this] { copyReport(); });
    connect(close, &QPushButton::clicked, this, [this] { this->close(); });

    auto* content = new QWidget;
    auto* box = new QVBoxLayout(content);
    box->addWidget(
        plainLabel("What discovery did and saw over the last few minutes, and what it points to."));
    box->addWidget(heading("Interfaces"));
    box->addWidget(interfaces_, 2);
    box->addWidget(port_);
    box->addWidget(sweeps_);
    box->addWidget(heading("Controllers"));
    box->addWidget(controllers_, 3);
    box->addWidget(heading("Rejected Answers"));
    box->addWidget(rejected_, 2);
    box->addWidget(heading("Hints"));
    box->addWidget(hints_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(close);
    buttons->addWidget(copy);
    box->addLayout(buttons);
    scrollWhenSmall(this, content);
    resize(900, 700);

    refresh();
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] { refresh(); });
    timer->start(kNetworkCheckRefresh);
  }

 private:
  void refresh() {
    const auto t = discoveryTables(host_.agent().discoverySnapshot());
    fill(interfaces_, t.interfaces);
    fill(controllers_, t.controllers);
    fill(rejected_, t.rejected);
    port_->setText(qs(visibleControls(t.port)));
    sweeps_->setText(qs(visibleControls(t.sweeps)));
    QString hints;
    for (const auto& h : t.hints)
      hints += (hints.isEmpty() ? "" : "\n") + QString("• ") + qs(visibleControls(h));
    hints_->setText(hints.isEmpty() ? "Nothing seen so far points to a problem." : hints);
  }

  void copyReport() {
    QGuiApplication::clipboard()->setText(qs(discoveryReport(host_.agent().discoverySnapshot())));
    host_.setStatus("Network check report copied to the clipboard");
  }

  CommandHost& host_;
  QTableWidget* interfaces_ = nullptr;
  QTableWidget* controllers_ = nullptr;
  QTableWidget* rejected_ = nullptr;
  QLabel* port_ = nullptr;
  QLabel* sweeps_ = nullptr;
  QLabel* hints_ = nullptr;
};

}  // namespace

void openNetworkCheckWindow(CommandHost& host) {
  auto* window = new NetworkCheckWindow(host);
  fitWithinScreen(window);
  window->show();
}

}  // namespace halvo
