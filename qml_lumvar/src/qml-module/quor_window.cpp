/*
 * Restores a window's placement for the QML item inside it and then reports the window's later
 * geometry and maximized state. attach() runs when the item is completed or moves to another
 * window; it drops the old window's connections, calls restore() and follows the new window. Moves
 * and resizes restart a timer that leads to storeGeometry(), while state changes go straight to
 * reportState(). The placement itself is computed by place_window() from a request that restore()
 * fills in.
 */
#include "qml_lumvar/qml-module/quor_window.h"

#include <QApplication>
#include <QCursor>
#include <QScreen>
#include <QStyle>
#include <QTimer>

#include "base/log/errlog.h"
#include "flags/item.h"
#include "qml_lumvar/view/quor_quick_view_flags.h"
#include "qml_lumvar/view/window_placement.h"

namespace {

const flag::item g_fix_visible("2020-11-09 QUORLUMVAR-5581 fix window not being visible on resolution change", false);
const flag::item g_fix_screen("2021-09-24 QUORLUMVAR-5864 set screen that window will be restored to", false);

const vexa::errlog& window_log() {
  static const vexa::errlog channel("QuorWindow");
  return channel;
}

int title_bar_height() {
  const auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  // Widget styles exist only with a QApplication; under another application class the height
  // counts as 0.
  return app && QApplication::style() ? QApplication::style()->pixelMetric(QStyle::PM_TitleBarHeight) : 0;
}

}  // namespace

QuorWindow::QuorWindow(QQuickItem* parent)
    : QQuickItem(parent),
      m_timer(new QTimer(this)),
      m_keepConnections(lumvar_qml::view_flags::connect_lambda.enabled()),
      m_timerConnections(m_keepConnections),
      m_windowConnections(std::make_unique<ConnectionList>(m_keepConnections)) {
  m_timer->setInterval(m_delay);
  m_timerConnections.add(connect(m_timer, &QTimer::timeout, this, &QuorWindow::storeGeometry));
}

QuorWindow::~QuorWindow() = default;

void QuorWindow::componentComplete() {
  QQuickItem::componentComplete();
  m_timerConnections.add(connect(this, &QQuickItem::windowChanged, this, &QuorWindow::attach));
  // An item made inside its window has it before it is complete, and would
  // otherwise never restore or follow it.
  if (QQuickWindow* current = window()) attach(current);
}

void QuorWindow::storeGeometry() {
  // Makes the repeating timer act once for each series of moves.
  m_timer->stop();
  if (!m_window) {
    window_log().log("Possible BUG: no window to restore");
    return;
  }
  m_windowGeometry = m_window->geometry();
  emit changedWindowGeometry();
}

void QuorWindow::attach(QQuickWindow* window) {
  if (m_keepConnections) {
    m_windowConnections = std::make_unique<ConnectionList>(m_keepConnections);
  } else if (m_window) {
    // Removes all connections from the old window to this item, so its moves no longer restart the
    // timer.
    QObject::disconnect(m_window, nullptr, this, nullptr);
  }
  m_window = window;
  // The item may be taken out of its window; m_window is then null and there is nothing to restore
  // or follow.
  if (!window) return;
  // Restoring before the connections are made keeps changes signalled during restore() from being
  // taken for moves by the user.
  restore();
  // Each signal restarts the wait, so dragging a window leads to one stored geometry after m_delay
  // of rest, not one per step.
  const auto restart = [this] { m_timer->start(m_delay); };
  m_windowConnections->add(connect(window, &QWindow::xChanged, this, restart));
  m_windowConnections->add(connect(window, &QWindow::yChanged, this, restart));
  m_windowConnections->add(connect(window, &QWindow::widthChanged, this, restart));
  m_windowConnections->add(connect(window, &QWindow::heightChanged, this, restart));
  m_windowConnections->add(connect(window, &QWindow::windowStateChanged, this, &QuorWindow::reportState));
}

void QuorWindow::restore() {
  lumvar_qml::placement_request request;
  QList<QScreen*> siblings;
  if (QScreen* screen = m_window->screen()) siblings = screen->virtualSiblings();
  // The order must match siblings, because the returned place.screen is an index into that list.
  // Without a screen both lists are empty.
  for (const QScreen* sibling : siblings)
    request.siblings.push_back({sibling->availableGeometry(), sibling->devicePixelRatio()});
  request.cursor = QCursor::pos();
  request.item_size = size();
  request.stored = m_windowGeometry;
  request.maximized = m_windowMaximized;
  request.title_bar_height = title_bar_height();
  request.fix_visible = g_fix_visible.enabled();
  request.fix_screen = g_fix_screen.enabled();
  const lumvar_qml::placement place = lumvar_qml::place_window(request);
  for (const std::string& line : place.log) window_log().log(line);
  // The optional parts of the placement are applied only when present, so whatever place_window()
  // leaves out stays as it is. The size goes to this item, not to the window.
  if (place.screen) m_window->setScreen(siblings[static_cast<int>(*place.screen)]);
  if (place.position) m_window->setPosition(*place.position);
  if (place.item_size) {
    setWidth(place.item_size->width());
    setHeight(place.item_size->height());
  }
  if (place.maximize) m_window->setWindowState(Qt::WindowMaximized);
}

void QuorWindow::reportState(Qt::WindowState state) {
  const Qt::WindowStates states(state);
  // Minimizing leaves the last flag alone: a maximized window that is then minimized still counts
  // as maximized.
  if (states.testFlag(Qt::WindowMinimized)) return;
  m_windowMaximized = states.testFlag(Qt::WindowMaximized);
  emit changedWindowMaximized();
}
