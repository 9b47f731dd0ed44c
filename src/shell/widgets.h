#pragma once

#include <QFrame>
#include <QIcon>
#include <QStringList>
#include <QWidget>

class QAbstractButton;
class QButtonGroup;
class QHBoxLayout;
class QLabel;
class QLayout;
class QPushButton;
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
};

// The icon for a meaning, drawn in the theme's text colour so it reads on dark buttons.
QIcon shellIcon(IconName name);

enum class Emphasis { Normal, Danger, High };

QPushButton* makeButton(const QString& text, IconName icon, Emphasis emphasis = Emphasis::Normal);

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

// Radio buttons in a row; clicking the selected one deselects it, leaving no selection.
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

  QStringList options_;
  QString selected_;
  QButtonGroup* group_;
  QHBoxLayout* row_;
};

}  // namespace halvo
