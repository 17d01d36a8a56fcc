#pragma once

#include <QQuickItem>
#include <string>

// "QuorInput": an invisible item that pages lay over others to catch the
// pointer. While enabled it takes every press itself and keeps presses,
// releases and moves from its children; keys pass through (the base item
// ignores them) and it draws nothing (it has no contents). GUI thread.
class QQuorInputItem : public QQuickItem {
public:
  explicit QQuorInputItem(QQuickItem* parent = nullptr);

  std::string debug_id;

protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void hoverEnterEvent(QHoverEvent* event) override;
  void hoverMoveEvent(QHoverEvent* event) override;
  void hoverLeaveEvent(QHoverEvent* event) override;
  bool childMouseEventFilter(QQuickItem* child, QEvent* event) override;
};
