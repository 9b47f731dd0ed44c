#include "shell/screen_fit.h"

#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

namespace halvo {

void fitWithinScreen(QWidget* window) {
  QWidget* anchor = window->parentWidget() ? window->parentWidget()->window() : window;
  QScreen* screen = anchor->screen() ? anchor->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  // The frame is not known before the first show; the style's title bar and frame stand in.
  const int border = window->style()->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth) + 2;
  const int title = window->style()->pixelMetric(QStyle::PM_TitleBarHeight);
  const QSize room(area.width() - 2 * border, area.height() - title - 2 * border);
  const QSize size = window->size().boundedTo(room).expandedTo(window->minimumSizeHint());
  window->resize(size);
  // move() places the frame's corner.
  const QSize framed(size.width() + 2 * border, size.height() + title + 2 * border);
  window->move(area.x() + std::max(0, (area.width() - framed.width()) / 2),
               area.y() + std::max(0, (area.height() - framed.height()) / 2));
}

void scrollWhenSmall(QWidget* window, QWidget* content) {
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setWidget(content);
  auto* outer = new QVBoxLayout(window);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(scroll);
}

}  // namespace halvo
