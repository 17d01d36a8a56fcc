#include "qml_lumvar/qml-module/input_item.h"

#include <QString>

#include "base/log/dbg_id.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"

namespace {

const vexa::errlog& input_log() {
  static const vexa::errlog log("input");
  return log;
}

std::string pointer_text(const void* item) { return QString::asprintf("%p", item).toStdString(); }

void log_this(const char* text, const QQuorInputItem* item) { input_log().log_fmt_s(text, pointer_text(item)); }

}  // namespace

QQuorInputItem::QQuorInputItem(QQuickItem* parent)
    : QQuickItem(parent), debug_id(vexa::fmt_dbg_id("", "QM", vexa::fmt_dbg_class_seq<QQuorInputItem>::g_id++)) {
  setAcceptedMouseButtons(Qt::AllButtons);
  setAcceptHoverEvents(true);
  setFiltersChildMouseEvents(true);
}

void QQuorInputItem::mousePressEvent(QMouseEvent* event) {
  log_this("press this: %1%", this);
  if (!isEnabled()) {
    QQuickItem::mousePressEvent(event);
    return;
  }
  event->accept();
  grabMouse();
}

void QQuorInputItem::mouseMoveEvent(QMouseEvent* event) {
  QQuickItem::mouseMoveEvent(event);
  log_this("move this: %1%", this);
}

void QQuorInputItem::mouseReleaseEvent(QMouseEvent* event) {
  QQuickItem::mouseReleaseEvent(event);
  log_this("release this: %1%", this);
}

void QQuorInputItem::wheelEvent(QWheelEvent* event) {
  QQuickItem::wheelEvent(event);
  log_this("wheel this: %1%", this);
}

void QQuorInputItem::hoverEnterEvent(QHoverEvent* event) {
  QQuickItem::hoverEnterEvent(event);
  log_this("enter: %1%", this);
}

void QQuorInputItem::hoverMoveEvent(QHoverEvent* event) {
  QQuickItem::hoverMoveEvent(event);
  log_this("move: %1%", this);
}

void QQuorInputItem::hoverLeaveEvent(QHoverEvent* event) {
  QQuickItem::hoverLeaveEvent(event);
  log_this("leave: %1%", this);
}

bool QQuorInputItem::childMouseEventFilter(QQuickItem* child, QEvent* event) {
  if (!isEnabled() || !isVisible()) return QQuickItem::childMouseEventFilter(child, event);
  input_log().log(
      vexa::fmt("filter this: %1% type: %2%").add(pointer_text(this)).add(std::to_string(event->type())).str());
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove:
      event->accept();
      return true;
    default:
      return QQuickItem::childMouseEventFilter(child, event);
  }
}
