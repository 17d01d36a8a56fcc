#include "qml_lumvar/dialogs/sharing_selector.h"

#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QThread>
#include <QVariant>

#include <cstdlib>
#include <utility>

namespace {

QPoint global_position(const QMouseEvent& event) { return event.screenPos().toPoint(); }

}  // namespace

sharing_selector_sources sharing_selector_sources::toolkit() {
  sharing_selector_sources sources;
  sources.screens = [] {
    std::vector<QRect> geometries;
    for (const QScreen* screen : QGuiApplication::screens()) geometries.push_back(screen->geometry());
    return geometries;
  };
  sources.cursor = [] { return QCursor::pos(); };
  return sources;
}

CSharingSelector::CSharingSelector(sharing_selector_sources sources)
    : QDialog(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), sources_(std::move(sources)) {
  setObjectName("CSharingSelector");
  QRect all;
  for (const QRect& screen : sources_.screens()) all = all.united(screen);
  setWindowState(Qt::WindowActive);
  setGeometry(all);
  setProperty("forceAbsoluteRect", all);
  setAutoFillBackground(false);
  setAttribute(Qt::WA_MouseTracking);
  // The window system needs a moment to map the frameless window over all
  // screens before it paints.
  QThread::msleep(500);
  setAttribute(Qt::WA_NoSystemBackground);
  setAttribute(Qt::WA_OpaquePaintEvent);
  updateSelection();
}

void CSharingSelector::updateSelection() {
  const QPoint cursor = sources_.cursor();
  const std::vector<QRect> screens = sources_.screens();
  int under_mouse = 0;
  for (size_t i = 0; i < screens.size(); ++i) {
    if (screens[i].contains(cursor)) {
      under_mouse = static_cast<int>(i);
      break;
    }
  }
  if (under_mouse == screen_index_) return;
  screen_index_ = under_mouse;
  update();
}

void CSharingSelector::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_F11) {
    event->accept();
    reject();
    return;
  }
  QDialog::keyPressEvent(event);
}

void CSharingSelector::mousePressEvent(QMouseEvent* event) {
  event->accept();
  if (dragging_ || event->button() != Qt::LeftButton) return;
  dragging_ = true;
  press_origin_ = global_position(*event);
  selection_ = QRect(press_origin_, QSize(0, 0));
}

void CSharingSelector::mouseMoveEvent(QMouseEvent* event) {
  event->accept();
  if (!dragging_) {
    updateSelection();
    return;
  }
  const QPoint p = global_position(*event);
  selection_ = QRect(std::min(press_origin_.x(), p.x()), std::min(press_origin_.y(), p.y()),
                     std::abs(p.x() - press_origin_.x()), std::abs(p.y() - press_origin_.y()));
  update();
}

void CSharingSelector::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (!dragging_) return;
  dragging_ = false;
  const int w = selection_.width();
  const int h = selection_.height();
  if (w <= 9 && h <= 9) {
    updateSelection();
    if (screen_index_ != -1) accept();
  } else if (w >= 320 && h >= 240) {
    screen_index_ = -1;
    accept();
  } else {
    updateSelection();
  }
}

void CSharingSelector::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QBrush(Qt::white, Qt::Dense4Pattern));
}
