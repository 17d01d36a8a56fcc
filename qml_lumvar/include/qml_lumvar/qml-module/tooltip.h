#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QtQml>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "qml_lumvar/app/application.h"

class QQuorToolTipAttachedType;

// The hover tool tip of a QML item: an invisible item over its parent that
// shows its text through the widget toolkit's tool tip once the mouse has
// rested on it for delay milliseconds, and hides it when the mouse leaves.
// Pages use it as the child element "QuorToolTip" or as the attached group
// QuorToolTip.text and so on.
class QQuorToolTip : public QQuickItem {
  Q_OBJECT
  Q_PROPERTY(int delay READ delay WRITE setDelay NOTIFY delayChanged)
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(int timeout READ timeout WRITE setTimeout NOTIFY timeoutChanged)
public:
  explicit QQuorToolTip(QQuickItem* parent = nullptr);
  ~QQuorToolTip() override;

  int delay() const { return delay_; }
  void setDelay(int delay);
  QString text() const { return text_; }
  void setText(const QString& text);
  int timeout() const { return timeout_; }
  void setTimeout(int timeout);

  // Shows the tip now, at the mouse cursor, when the element is visible over
  // a parent in a window and has a text.
  Q_INVOKABLE void show();
  // Cancels a pending show and hides the tip.
  Q_INVOKABLE void hide();

  static QQuorToolTipAttachedType* qmlAttachedProperties(QObject* object);

  const std::string debug_id;

signals:
  void delayChanged();
  void textChanged();
  void timeoutChanged();

public slots:
  // Follows the size and visibility of the new parent item.
  void parent_changed(QQuickItem* item);
  // Drops the connections to the tracked parent (the destructor's first
  // step: the destroyed signal comes when this class's part is gone).
  void clearConnections(QObject* object);

protected:
  void hoverEnterEvent(QHoverEvent* event) override;
  void hoverLeaveEvent(QHoverEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  bool childMouseEventFilter(QQuickItem* item, QEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

private:
  int delay_ = 1000;
  QString text_;
  int timeout_ = 0;
  QQuickItem* tracked_parent_ = nullptr;
  std::unique_ptr<ConnectionList> parent_connections_;
  ConnectionList own_connections_{true};
  int timer_id_ = 0;
};

// The attached group QuorToolTip on any object: on an item it makes the
// element over that item and passes reads, writes and change signals to
// it; on anything else it has no element, reads give defaults and writes
// are ignored.
class QQuorToolTipAttachedType : public QObject {
  Q_OBJECT
  Q_PROPERTY(int delay READ getDelay WRITE setDelay NOTIFY delayChanged)
  Q_PROPERTY(QString text READ getText WRITE setText NOTIFY textChanged)
  Q_PROPERTY(int timeout READ getTimeout WRITE setTimeout NOTIFY timeoutChanged)
  Q_PROPERTY(bool visible READ getVisible WRITE setVisible NOTIFY visibleChanged)
  Q_PROPERTY(QQuorToolTip* toolTip READ toolTip CONSTANT)
public:
  // A child of owner; item is owner when owner is an item, else null.
  QQuorToolTipAttachedType(QObject* owner, QQuickItem* item);
  ~QQuorToolTipAttachedType() override;

  int getDelay() const;
  void setDelay(int delay);
  QString getText() const;
  void setText(const QString& text);
  int getTimeout() const;
  void setTimeout(int timeout);
  bool getVisible() const;
  void setVisible(bool visible);
  QQuorToolTip* toolTip() const { return tool_tip_; }

  const std::string debug_id;

signals:
  void delayChanged();
  void textChanged();
  void timeoutChanged();
  void visibleChanged();

public slots:
  // Forgets the element (the destructor's first step).
  void clearConnections(QObject* object);

private:
  // The element is a child item of the attachee and may go first.
  QPointer<QQuorToolTip> tool_tip_;
  ConnectionList forward_connections_{true};
};

QML_DECLARE_TYPEINFO(QQuorToolTip, QML_HAS_ATTACHED_PROPERTIES)

namespace lumvar_qml::counters {
// Live objects of the two tool-tip classes.
extern std::atomic<int32_t> qml_tooltip;
extern std::atomic<int32_t> qml_tooltip_attached;
}  // namespace lumvar_qml::counters

// Registers the QML type "QuorToolTip" and the two counters.
void register_qml_tooltip_type();
