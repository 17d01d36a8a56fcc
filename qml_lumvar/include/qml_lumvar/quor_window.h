#pragma once

#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRect>

#include "qml_lumvar/application.h"

class QTimer;

// The QML element "QuorWindow": the geometry and the maximized state of
// the window a page is shown in, for the page to keep and restore. Writes
// from the page store the value without a notification; the element
// announces only what it takes from the window. Following the window (its
// moves, sizes and state) comes with the element's window companion; here
// is what it stores into.
class QuorWindow : public QQuickItem {
  Q_OBJECT
  Q_PROPERTY(bool windowMaximized READ windowMaximized WRITE setWindowMaximized NOTIFY changedWindowMaximized)
  Q_PROPERTY(QRect windowGeometry READ windowGeometry WRITE setWindowGeometry NOTIFY changedWindowGeometry)

public:
  explicit QuorWindow(QQuickItem* parent = nullptr);
  ~QuorWindow() override;

  bool windowMaximized() const { return m_windowMaximized; }
  void setWindowMaximized(bool maximized) { m_windowMaximized = maximized; }
  QRect windowGeometry() const { return m_windowGeometry; }
  void setWindowGeometry(const QRect& geometry) { m_windowGeometry = geometry; }

signals:
  void changedWindowMaximized();
  void changedWindowGeometry();

private:
  // The debounce timer's end: the window's client area becomes the
  // geometry.
  void storeGeometry();

  QPointer<QQuickWindow> m_window;
  bool m_windowMaximized = false;
  QRect m_windowGeometry{QPoint(-1, -1), QPoint(-2, -2)};
  int m_delay = 100;
  QTimer* m_timer;
  ConnectionList m_timerConnections;
  ConnectionList m_windowConnections;
};
