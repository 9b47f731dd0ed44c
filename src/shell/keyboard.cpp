#include "shell/keyboard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>

namespace halvo {
namespace {

class EnterPressesButtons : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* target, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier || key->isAutoRepeat())
      return false;
    auto* button = qobject_cast<QAbstractButton*>(target);
    if (!button || !button->hasFocus() || !button->isEnabled()) return false;
    // A dialog's own handling presses its focused or default button already.
    if (qobject_cast<QDialog*>(button->window())) return false;
    button->animateClick();
    return true;
  }
};

}  // namespace

void installEnterPressesButtons(QApplication& app) {
  static EnterPressesButtons* filter = nullptr;
  if (filter) return;
  filter = new EnterPressesButtons(&app);
  app.installEventFilter(filter);
}

}  // namespace halvo
