#include "shell/widgets.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadioButton>
#include <QStyleOptionFrame>
#include <QTableWidget>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <map>

#include "common/text.h"
#include "shell/theme.h"

namespace halvo {
namespace {

// Simple line drawings on a 24-unit grid, so every icon reads on the dark buttons in the
// theme's text colour whatever icon theme the desktop has.
void drawIcon(QPainter& p, IconName name) {
  const auto line = [&p](double x1, double y1, double x2, double y2) {
    p.drawLine(QPointF(x1, y1), QPointF(x2, y2));
  };
  const auto poly = [&p](std::initializer_list<QPointF> points, bool closed) {
    const QPolygonF polygon(points);
    closed ? p.drawPolygon(polygon) : p.drawPolyline(polygon);
  };
  switch (name) {
    case IconName::Folder:
      poly({{3, 6}, {9, 6}, {11, 8}, {21, 8}, {21, 19}, {3, 19}}, true);
      break;
    case IconName::FolderOpen:
      poly({{3, 19}, {3, 6}, {9, 6}, {11, 8}, {18, 8}, {18, 11}}, false);
      poly({{3, 19}, {7, 11}, {22, 11}, {18, 19}}, true);
      break;
    case IconName::Download:
      line(12, 3, 12, 15);
      poly({{7, 10}, {12, 15}, {17, 10}}, false);
      poly({{4, 16}, {4, 20}, {20, 20}, {20, 16}}, false);
      break;
    case IconName::Upload:
      line(12, 15, 12, 3);
      poly({{7, 8}, {12, 3}, {17, 8}}, false);
      poly({{4, 16}, {4, 20}, {20, 20}, {20, 16}}, false);
      break;
    case IconName::SaveDocument:
      poly({{4, 4}, {17, 4}, {20, 7}, {20, 20}, {4, 20}}, true);
      p.drawRect(QRectF(8, 4, 7, 5));
      p.drawRect(QRectF(7, 13, 10, 7));
      break;
    case IconName::ComposeMail:
      p.drawRect(QRectF(3, 6, 18, 13));
      poly({{3, 6}, {12, 13}, {21, 6}}, false);
      break;
    case IconName::Help:
      p.drawEllipse(QPointF(12, 12), 9, 9);
      p.drawArc(QRectF(9, 6, 6, 6), 180 * 16, -250 * 16);
      line(12, 12, 12, 14);
      line(12, 17, 12, 17.2);
      break;
    case IconName::Add:
      line(12, 4, 12, 20);
      line(4, 12, 20, 12);
      break;
    case IconName::Cancel:
      p.drawEllipse(QPointF(12, 12), 9, 9);
      line(8.5, 8.5, 15.5, 15.5);
      line(15.5, 8.5, 8.5, 15.5);
      break;
    case IconName::Computer:
      p.drawRect(QRectF(3, 4, 18, 12));
      line(12, 16, 12, 20);
      line(7, 20, 17, 20);
      break;
    case IconName::ExpandMenu:
      poly({{9, 5}, {16, 12}, {9, 19}}, false);
      break;
    case IconName::DropDownArrow:
      poly({{5, 9}, {12, 16}, {19, 9}}, false);
      break;
    case IconName::CreateDocument:
      poly({{5, 3}, {14, 3}, {19, 8}, {19, 21}, {5, 21}}, true);
      line(12, 10, 12, 17);
      line(8.5, 13.5, 15.5, 13.5);
      break;
    case IconName::Refresh:
      p.drawArc(QRectF(4, 4, 16, 16), 60 * 16, 290 * 16);
      poly({{15, 2.5}, {19, 6}, {14.5, 8.5}}, false);
      break;
    case IconName::Warning:
      poly({{12, 3}, {22, 20}, {2, 20}}, true);
      line(12, 9, 12, 14);
      line(12, 17, 12, 17.2);
      break;
    case IconName::Confirm:
      poly({{4, 12}, {10, 18}, {20, 6}}, false);
      break;
    case IconName::MailSend:
      poly({{3, 11}, {21, 3}, {14, 21}, {11, 13}}, true);
      line(11, 13, 21, 3);
      break;
  }
}

QIcon paintedIcon(IconName name, const QColor& color) {
  QIcon icon;
  for (int size : {16, 24, 32, 48}) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 24.0, size / 24.0);
    QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    drawIcon(p, name);
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

QColor cardColor() {
  return QColor(20, 29, 42, 235);
}

// Wider room names are shortened in the room filter, so one name cannot set the width of the
// whole devices card.
constexpr int kMaxOptionTextWidth = 320;

const QChar kEllipsis(0x2026);

}  // namespace

QIcon shellIcon(IconName name) {
  static std::map<IconName, QIcon> cache;
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  const QIcon icon = paintedIcon(name, themeColor("foreground", ThemeVariant::Dark));
  cache.emplace(name, icon);
  return icon;
}

QPushButton* makeButton(const QString& text, IconName icon, Emphasis emphasis) {
  auto* b = new QPushButton(shellIcon(icon), text);
  if (emphasis != Emphasis::Normal) {
    QPalette p = b->palette();
    const bool danger = emphasis == Emphasis::Danger;
    const QColor fill = themeColor(danger ? "error" : "primary", ThemeVariant::Dark);
    p.setColor(QPalette::Active, QPalette::Button, fill);
    p.setColor(QPalette::Inactive, QPalette::Button, fill);
    // Dark text and icon: both fills are light enough to carry them.
    const QColor text = themeColor("background", ThemeVariant::Dark);
    b->setIcon(paintedIcon(icon, text));
    p.setColor(QPalette::Active, QPalette::ButtonText, text);
    p.setColor(QPalette::Inactive, QPalette::ButtonText, text);
    b->setPalette(p);
    b->setProperty("emphasis", danger ? "danger" : "high");
  }
  return b;
}

QString plainToolTip(const QString& text) {
  return Qt::convertFromPlainText(text, Qt::WhiteSpacePre);
}

QString plainButtonText(const QString& text) {
  QString escaped = text;
  return escaped.replace('&', "&&");
}

QLabel* plainLabel(const QString& text, bool wrap) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(wrap);
  return label;
}

QTableWidget* readOnlyTable(int rows, int columns) {
  auto* table = new QTableWidget(rows, columns);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setWordWrap(false);
  table->verticalHeader()->hide();
  table->horizontalHeader()->setStretchLastSection(true);
  return table;
}

// One line whatever the text holds: a control character shows as a symbol, never as a break.
ElidedLabel::ElidedLabel(const QString& text, QWidget* parent)
    : QLabel(QString::fromStdString(visibleControls(text.toStdString())), parent) {
  setTextFormat(Qt::PlainText);
  setToolTip(plainToolTip(this->text()));
}

QSize ElidedLabel::minimumSizeHint() const {
  const QSize hint = QLabel::minimumSizeHint();
  const QMargins m = contentsMargins();
  return {fontMetrics().horizontalAdvance(kEllipsis) + m.left() + m.right(), hint.height()};
}

QString ElidedLabel::shownText() const {
  const QFontMetrics fm = fontMetrics();
  const int width = contentsRect().width();
  const QString whole = text();
  if (keptEnd_.isEmpty() || !whole.endsWith(keptEnd_) || fm.horizontalAdvance(whole) <= width)
    return fm.elidedText(whole, Qt::ElideRight, width);
  const int room = width - fm.horizontalAdvance(keptEnd_);
  if (room >= fm.horizontalAdvance(kEllipsis))
    return fm.elidedText(whole.chopped(keptEnd_.size()), Qt::ElideRight, room) + keptEnd_;
  // No room for any of the rest: the kept end alone, as it tells two cards apart.
  return fm.elidedText(keptAlone_, Qt::ElideRight, width);
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  style()->drawItemText(&p, contentsRect(), int(alignment()) | Qt::TextSingleLine, palette(),
                        isEnabled(), shownText(), foregroundRole());
}

WrapLabel::WrapLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(true);  // asks layouts for the height at a width
}

int WrapLabel::layOut(QTextLayout& layout, int width) const {
  QString text = this->text();
  text.replace('\n', QChar::LineSeparator);
  QTextOption option(Qt::AlignLeft | Qt::AlignTop);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setText(text);
  layout.setFont(font());
  layout.setTextOption(option);
  layout.beginLayout();
  qreal y = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(std::max(width, 1));
    line.setPosition(QPointF(0, y));
    y += line.height();
  }
  layout.endLayout();
  return static_cast<int>(std::ceil(y));
}

int WrapLabel::heightForWidth(int width) const {
  const QMargins m = contentsMargins();
  const int inner = width - m.left() - m.right();
  if (inner != measuredWidth_ || text() != measuredText_ || font() != measuredFont_) {
    QTextLayout layout;
    measuredHeight_ = std::max(layOut(layout, inner), fontMetrics().height());
    measuredWidth_ = inner;
    measuredText_ = text();
    measuredFont_ = font();
  }
  return measuredHeight_ + m.top() + m.bottom();
}

QSize WrapLabel::sizeHint() const {
  // The longest line unwrapped, but no wider than about 80 characters, as QLabel does.
  const QFontMetrics fm = fontMetrics();
  int widest = 0;
  for (const QString& line : text().split('\n'))
    widest = std::max(widest, fm.horizontalAdvance(line));
  const QMargins m = contentsMargins();
  const int width = std::min(widest, fm.averageCharWidth() * 80) + m.left() + m.right();
  return {width, heightForWidth(width)};
}

QSize WrapLabel::minimumSizeHint() const {
  const QMargins m = contentsMargins();
  return {fontMetrics().averageCharWidth() * 4 + m.left() + m.right(),
          fontMetrics().height() + m.top() + m.bottom()};
}

void WrapLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
  QTextLayout layout;
  layOut(layout, contentsRect().width());
  layout.draw(&p, contentsRect().topLeft());
}

PathEntry::PathEntry(QWidget* parent) : QLineEdit(parent) {
  connect(this, &QLineEdit::textChanged, this,
          [this](const QString& path) { setToolTip(plainToolTip(path)); });
}

QRect PathEntry::textRect() const {
  QStyleOptionFrame option;
  initStyleOption(&option);
  // QLineEdit keeps two pixels free on each side of its text.
  return style()
      ->subElementRect(QStyle::SE_LineEditContents, &option, this)
      .marginsRemoved(textMargins())
      .adjusted(2, 0, -2, 0);
}

QString PathEntry::shownText() const {
  return fontMetrics().elidedText(text(), Qt::ElideLeft, textRect().width());
}

void PathEntry::paintEvent(QPaintEvent* event) {
  // An entry that takes input scrolls to what is typed; a display-only one shows the end.
  if (isEnabled()) {
    QLineEdit::paintEvent(event);
    return;
  }
  QPainter p(this);
  QStyleOptionFrame option;
  initStyleOption(&option);
  style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &p, this);
  style()->drawItemText(&p, textRect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                        palette(), false, shownText(), QPalette::Text);
}

FlowLayout::FlowLayout(QWidget* parent) : QLayout(parent) {}

FlowLayout::~FlowLayout() {
  while (auto* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) {
  items_.append(item);
}

int FlowLayout::count() const {
  return static_cast<int>(items_.size());
}

QLayoutItem* FlowLayout::itemAt(int index) const {
  return items_.value(index);
}

QLayoutItem* FlowLayout::takeAt(int index) {
  if (index < 0 || index >= items_.size()) return nullptr;
  return items_.takeAt(index);
}

Qt::Orientations FlowLayout::expandingDirections() const {
  return {};
}

bool FlowLayout::hasHeightForWidth() const {
  return true;
}

int FlowLayout::heightForWidth(int width) const {
  return arrange(QRect(0, 0, width, 0), false);
}

QSize FlowLayout::minimumSize() const {
  // The widest item alone on a row.
  QSize size;
  for (auto* item : items_) {
    if (!item->isEmpty()) size = size.expandedTo(item->sizeHint().expandedTo(item->minimumSize()));
  }
  const QMargins m = contentsMargins();
  return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
  // Everything on one row.
  int width = 0;
  int height = 0;
  for (auto* item : items_) {
    if (item->isEmpty()) continue;
    if (width > 0) width += gap(QStyle::PM_LayoutHorizontalSpacing);
    width += item->sizeHint().width();
    height = std::max(height, item->sizeHint().height());
  }
  const QMargins m = contentsMargins();
  return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect, true);
}

int FlowLayout::gap(QStyle::PixelMetric metric) const {
  const QWidget* parent = parentWidget();
  if (!parent) return 6;
  const int value = parent->style()->pixelMetric(metric, nullptr, parent);
  return value >= 0 ? value : 6;
}

int FlowLayout::arrange(const QRect& rect, bool apply) const {
  const QRect area = rect.marginsRemoved(contentsMargins());
  const int hGap = gap(QStyle::PM_LayoutHorizontalSpacing);
  const int vGap = gap(QStyle::PM_LayoutVerticalSpacing);
  int x = area.x();
  int y = area.y();
  int rowHeight = 0;
  for (auto* item : items_) {
    if (item->isEmpty()) continue;
    QSize size = item->sizeHint();
    size.setWidth(std::min(size.width(), std::max(area.width(), 1)));
    if (x > area.x() && x + size.width() > area.right() + 1) {
      x = area.x();
      y += rowHeight + vGap;
      rowHeight = 0;
    }
    if (apply) item->setGeometry(QRect(QPoint(x, y), size));
    x += size.width() + hGap;
    rowHeight = std::max(rowHeight, size.height());
  }
  const QMargins m = contentsMargins();
  return y + rowHeight - rect.y() + m.bottom();
}

Card::Card(const QString& title, const QString& subtitle, QWidget* content, QWidget* parent)
    : QFrame(parent) {
  auto* box = new QVBoxLayout(this);
  if (!title.isEmpty()) {
    title_ = new QLabel(title);
    title_->setObjectName("cardTitle");
    QFont f = title_->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * 1.4);
    title_->setFont(f);
    box->addWidget(title_);
  }
  if (!subtitle.isEmpty()) {
    subtitle_ = new QLabel(subtitle);
    subtitle_->setObjectName("cardSubtitle");
    subtitle_->setWordWrap(true);
    box->addWidget(subtitle_);
  }
  if (content) box->addWidget(content, 1);
}

Card::Card(QLayout* content, QWidget* parent) : QFrame(parent) {
  auto* box = new QVBoxLayout(this);
  box->addLayout(content);
}

void Card::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
  p.fillPath(path, cardColor());
  p.setPen(QColor(255, 255, 255, 18));
  p.drawPath(path);
}

GradientBackground::GradientBackground(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void GradientBackground::paintEvent(QPaintEvent*) {
  const int h = std::max(1, height());
  QImage rows(1, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y) rows.setPixelColor(0, y, gradientRowColor(y, h));
  QPainter p(this);
  p.drawImage(rect(), rows);
}

RadioGroup::RadioGroup(QWidget* parent)
    : QWidget(parent), group_(new QButtonGroup(this)), rows_(new FlowLayout(this)) {
  group_->setExclusive(false);
  rows_->setContentsMargins(0, 0, 0, 0);
  connect(group_, &QButtonGroup::buttonClicked, this, &RadioGroup::onClicked);
}

void RadioGroup::setOptions(const QStringList& options) {
  // Keyboard focus on an option that goes is handed to its successor (or the first option),
  // never left to fall onto whatever widget comes next in the window.
  QWidget* focused = window()->focusWidget();
  QString focusedOption;
  for (auto* b : group_->buttons()) {
    if (b == focused) focusedOption = options_.value(group_->id(b));
  }
  const bool hadFocus = !focusedOption.isNull();
  if (hadFocus) setFocus();

  for (auto* b : group_->buttons()) {
    group_->removeButton(b);
    rows_->removeWidget(b);
    b->hide();
    b->deleteLater();
  }
  options_ = options;
  const QFontMetrics fm = fontMetrics();
  for (int i = 0; i < options_.size(); ++i) {
    // A room name comes from the network: its control characters show as symbols, while the
    // option itself stays the filter's key.
    const QString shown =
        fm.elidedText(QString::fromStdString(visibleControls(options_[i].toStdString())),
                      Qt::ElideRight, kMaxOptionTextWidth);
    auto* b = new QRadioButton(plainButtonText(shown));
    if (shown != options_[i]) b->setToolTip(plainToolTip(options_[i]));
    group_->addButton(b, i);
    rows_->addWidget(b);
    b->show();  // now, not when the layout gets round to it: focus may go to it below
  }
  if (!options_.contains(selected_)) selected_.clear();
  applySelection();
  if (hadFocus) {
    QAbstractButton* next = buttonFor(focusedOption);
    if (!next) next = group_->button(0);
    if (next) next->setFocus();
  }
}

QAbstractButton* RadioGroup::buttonFor(const QString& option) const {
  const auto index = options_.indexOf(option);
  return index < 0 ? nullptr : group_->button(static_cast<int>(index));
}

void RadioGroup::setSelected(const QString& option) {
  const QString next = options_.contains(option) ? option : QString();
  if (next == selected_) {
    applySelection();
    return;
  }
  selected_ = next;
  applySelection();
  emit changed(selected_);
}

QList<QAbstractButton*> RadioGroup::buttons() const {
  return group_->buttons();
}

void RadioGroup::onClicked(QAbstractButton* button) {
  const QString option = options_.value(group_->id(button));
  selected_ = button->isChecked() ? option : QString();
  applySelection();
  emit changed(selected_);
}

void RadioGroup::applySelection() {
  for (auto* b : group_->buttons()) {
    const QSignalBlocker block(b);
    b->setChecked(options_.value(group_->id(b)) == selected_ && !selected_.isEmpty());
  }
}

}  // namespace halvo
