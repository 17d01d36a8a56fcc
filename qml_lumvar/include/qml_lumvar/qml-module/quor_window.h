#pragma once

#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRect>

#include <memory>

#include "qml_lumvar/app/application.h"

class QTimer;

// The QML element "QuorWindow": the geometry and the maximized state of
// the window a page is shown in, for the page to keep and restore. Writes
// from the page store the value without a notification; the element
// announces only what it takes from the window. When the item gets a
// window the stored values are restored on it (see window_placement.h);
// from then on the window's moves and resizes are reported once, 100 ms
// after the last one, and its changes between normal and maximized at once.
// A minimized window changes nothing. GUI thread.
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

  void componentComplete() override;

signals:
  void changedWindowMaximized();
  void changedWindowGeometry();

private:
  // The debounce timer's end: the window's client area becomes the
  // geometry.
  void storeGeometry();
  // Leaves the old window, restores the stored values on the new one and
  // follows it.
  void attach(QQuickWindow* window);
  void restore();
  void reportState(Qt::WindowState state);

  QPointer<QQuickWindow> m_window;
  bool m_windowMaximized = false;
  QRect m_windowGeometry{QPoint(-1, -1), QPoint(-2, -2)};
  int m_delay = 100;
  QTimer* m_timer;
  // Whether the lists keep their connections, read when the item is made.
  const bool m_keepConnections;
  ConnectionList m_timerConnections;
  // Made anew for every window: its end disconnects the old one.
  std::unique_ptr<ConnectionList> m_windowConnections;
};
