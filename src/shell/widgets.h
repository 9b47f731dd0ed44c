#pragma once

#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QStringList>
#include <QStyle>
#include <QWidget>

class QAbstractButton;
class QButtonGroup;
class QPushButton;
class QTableWidget;
class QTextLayout;
class QVBoxLayout;

namespace halvo {

// The icon meanings the window uses.
enum class IconName {
  FolderOpen,
  Folder,
  Download,
  SaveDocument,
  ComposeMail,
  Help,
  Add,
  Cancel,
  Computer,
  ExpandMenu,
  DropDownArrow,
  Upload,
  CreateDocument,
  Refresh,
  Warning,
  Confirm,
  MailSend,
};

// The icon for a meaning, drawn in the theme's text colour so it reads on dark buttons.
QIcon shellIcon(IconName name);

enum class Emphasis { Normal, Danger, High };

QPushButton* makeButton(const QString& text, IconName icon, Emphasis emphasis = Emphasis::Normal);

// A tooltip that shows text exactly as given: tooltips guess rich text from the text itself.
QString plainToolTip(const QString& text);

// Button text that shows text exactly as given: a button takes "&" as a shortcut marker.
QString plainButtonText(const QString& text);

// A label that shows text exactly as given: a label guesses rich text from the text itself.
QLabel* plainLabel(const QString& text, bool wrap = true);

// A table to read, not edit: whole rows select, the last column takes the room left.
QTableWidget* readOnlyTable(int rows = 0, int columns = 0);

// One line of plain text that shortens with an ellipsis when its place is narrower than the
// text, with the whole text in its tooltip; text() keeps the whole text.
class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(const QString& text, QWidget* parent = nullptr);
  QSize minimumSizeHint() const override;
  // The text as drawn at the label's current width.
  QString shownText() const;
  // The text's end that stays whole while the rest is shortened, as long as there is room for
  // it and an ellipsis; alone is what is shown of it when there is not.
  void keepEnd(const QString& end, const QString& alone) {
    keptEnd_ = end;
    keptAlone_ = alone;
  }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString keptEnd_;
  QString keptAlone_;
};

// Plain text that wraps at word boundaries and, where one word is wider than the label, inside
// the word, so no text can make it wider than its place.
class WrapLabel : public QLabel {
  Q_OBJECT
 public:
  explicit WrapLabel(const QString& text = {}, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // Lays the text out in lines of this width; returns their height.
  int layOut(QTextLayout& layout, int width) const;

  mutable QString measuredText_;
  mutable QFont measuredFont_;
  mutable int measuredWidth_ = -1;
  mutable int measuredHeight_ = 0;
};

// A display-only entry for a path: it shows the path's end, shortened on the left with an
// ellipsis, and the whole path in its tooltip.
class PathEntry : public QLineEdit {
  Q_OBJECT
 public:
  explicit PathEntry(QWidget* parent = nullptr);
  // The text as drawn at the entry's current width.
  QString shownText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QRect textRect() const;
};

// Lays its items out left to right and starts a new row where the width runs out.
class FlowLayout : public QLayout {
 public:
  explicit FlowLayout(QWidget* parent = nullptr);
  ~FlowLayout() override;

  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;
  QSize minimumSize() const override;
  QSize sizeHint() const override;
  void setGeometry(const QRect& rect) override;

 private:
  // Places the items in rect (only measures when apply is false); returns the height used.
  int arrange(const QRect& rect, bool apply) const;
  int gap(QStyle::PixelMetric metric) const;

  QList<QLayoutItem*> items_;
};

// A rounded panel with an optional title and subtitle above its content.
class Card : public QFrame {
  Q_OBJECT
 public:
  Card(const QString& title, const QString& subtitle, QWidget* content, QWidget* parent = nullptr);
  // A card whose content is a layout of its own, one widget fewer per card.
  explicit Card(QLayout* content, QWidget* parent = nullptr);
  QLabel* titleLabel() const { return title_; }
  QLabel* subtitleLabel() const { return subtitle_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
};

// The window's backdrop: a vertical gradient computed row by row.
class GradientBackground : public QWidget {
  Q_OBJECT
 public:
  explicit GradientBackground(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// Radio buttons in rows that wrap; clicking the selected one deselects it, leaving no
// selection. Option texts are shown as they are, a very long one shortened.
class RadioGroup : public QWidget {
  Q_OBJECT
 public:
  explicit RadioGroup(QWidget* parent = nullptr);

  QStringList options() const { return options_; }
  void setOptions(const QStringList& options);
  // Empty when nothing is selected.
  QString selected() const { return selected_; }
  // Selects the option (or nothing for an unknown one); emits changed when that differs.
  void setSelected(const QString& option);
  QList<QAbstractButton*> buttons() const;

 signals:
  void changed(const QString& option);

 private:
  void onClicked(QAbstractButton* button);
  void applySelection();
  QAbstractButton* buttonFor(const QString& option) const;

  QStringList options_;
  QString selected_;
  QButtonGroup* group_;
  FlowLayout* rows_;
};

}  // namespace halvo
