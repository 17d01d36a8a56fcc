/*
 * Stores the geometry of a window when a timer fires and then signals the change; without a window
 * it only writes a log line.
 */
#include "qml_lumvar/quor_window.h"

#include <QTimer>

#include "base/errlog.h"
#include "qml_lumvar/quor_quick_view_flags.h"

QuorWindow::QuorWindow(QQuickItem* parent)
    : QQuickItem(parent),
      m_timer(new QTimer(this)),
      m_timerConnections(lumvar_qml::view_flags::connect_lambda.enabled()),
      m_windowConnections(lumvar_qml::view_flags::connect_lambda.enabled()) {
  m_timer->setInterval(m_delay);
  m_timerConnections.add(connect(m_timer, &QTimer::timeout, this, &QuorWindow::storeGeometry));
}

QuorWindow::~QuorWindow() = default;

void QuorWindow::storeGeometry() {
  // The timer would otherwise repeat; stopping it gives one store per start.
  m_timer->stop();
  if (!m_window) {
    static const vexa::errlog log("QuorWindow");
    log.log("Possible BUG: no window to restore");
    return;
  }
  m_windowGeometry = m_window->geometry();
  emit changedWindowGeometry();
}
