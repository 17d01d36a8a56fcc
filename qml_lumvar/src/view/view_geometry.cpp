// The main view's window methods for pages: geometry, full screen, cursor
// and clipboard. The arithmetic is window_geometry's; here the window and
// its screen are read and the answers applied.

#include <QClipboard>
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QScreen>
#include <QVariantMap>

#include "QtUtils/utf8.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "qml_lumvar/video/frame_registry.h"
#include "qml_lumvar/view/quor_quick_view.h"
#include "qml_lumvar/view/window_geometry.h"

namespace {

using lumvar_qml::area64;
using lumvar_qml::margins64;

constexpr const char* k_saved_state = "desktop.window.saved_state";

const vexa::errlog& geometry_log() {
  static const vexa::errlog log("qml_view");
  return log;
}

void log_numbers(const char* text, std::initializer_list<int> values) {
  vexa::fmt line(text);
  for (const int value : values) line.add(std::to_string(value));
  geometry_log().log(line.str());
}

area64 area_of(const QRect& r) { return {r.x(), r.y(), r.width(), r.height()}; }

margins64 margins_of(const QWindow& window) {
  const QMargins m = window.frameMargins();
  return {m.left(), m.top(), m.right(), m.bottom()};
}

QVariantMap area_map(const QRect& r) {
  return {{QStringLiteral("x"), r.x()},
          {QStringLiteral("y"), r.y()},
          {QStringLiteral("width"), r.width()},
          {QStringLiteral("height"), r.height()}};
}

// The window's screen; a window not yet placed is on the primary one.
const QScreen* screen_of(const QWindow& window) {
  if (const QScreen* screen = window.screen()) return screen;
  return QGuiApplication::primaryScreen();
}

}  // namespace

lumvar_qml::window_facts QuorQuickView::geometry_facts() const {
  lumvar_qml::window_facts facts;
  if (const QScreen* screen = screen_of(*this)) facts.available = area_of(screen->availableGeometry());
  facts.client = area_of(geometry());
  facts.margins = margins_of(*this);
  facts.minimum_width = minimumWidth();
  facts.minimum_height = minimumHeight();
  facts.visibility = visibility();
  facts.maximized_or_full_screen = (windowStates() & (Qt::WindowMaximized | Qt::WindowFullScreen)) != 0;
  return facts;
}

bool QuorQuickView::apply_resize(const lumvar_qml::resize_plan& plan) {
  for (const std::string& line : plan.log) geometry_log().log(line);
  if (!plan.frame) return false;
  setGeometry(lumvar_qml::client_of_frame(*plan.frame, margins_of(*this)));
  return true;
}

QVariant QuorQuickView::currentWindowState() { return lumvar_qml::single_window_state(windowStates()); }

void QuorQuickView::saveToClipboard(const QString& data) { QGuiApplication::clipboard()->setText(data); }

void QuorQuickView::screenToClipboard(const QString& img) {
  if (image_ref_to_clipboard(qt_utils::toUtf8(img))) return;
  raiseMessageBox(QMessageBox::Critical, QCoreApplication::translate("QApplication", "Error", "main"),
                  QCoreApplication::translate("QApplication", "Unable to take screenshot of remote desktop.", "main"),
                  QMessageBox::Close, QMessageBox::NoButton);
}

QVariant QuorQuickView::screenGeometryFromPoint_deprecated(const QPoint& pt) {
  QPoint point = pt;
  log_numbers("identify screen geometry for point(%1%,%2%)", {point.x(), point.y()});
  if (point.isNull()) {
    point = geometry().topLeft();
    log_numbers("NULL scren point specified, set initial point to window coordinates (%1%,%2%)",
                {point.x(), point.y()});
  }
  const vexa_abi::Rect found = quor_sysinfo::screenGeometryFromPoint({point.x(), point.y()});
  if (found.is_empty()) {
    geometry_log().log("invalid screen geometry detected");
    return availableScreenGeometry();
  }
  log_numbers("screen geometry detected: (%1%,%2%)x(%3%,%4%)", {found.x, found.y, found.width, found.height});
  return area_map(QRect(found.x, found.y, found.width, found.height));
}

QVariant QuorQuickView::availableScreenGeometry() {
  QRect area, desktop;
  if (const QScreen* screen = screen_of(*this)) {
    area = screen->availableGeometry();
    desktop = screen->availableVirtualGeometry();
  }
  log_numbers("screen geometry detected using qt implementation: (%1%,%2%)x(%3%,%4%)",
              {area.x(), area.y(), area.width(), area.height()});
  QVariantMap map = area_map(area);
  map.insert(QStringLiteral("desktopX"), desktop.x());
  map.insert(QStringLiteral("desktopY"), desktop.y());
  map.insert(QStringLiteral("desktopWidth"), desktop.width());
  map.insert(QStringLiteral("desktopHeight"), desktop.height());
  return map;
}

bool QuorQuickView::adjustWindowSize(bool increase) {
  return apply_resize(lumvar_qml::plan_adjust_window_size(geometry_facts(), increase));
}

bool QuorQuickView::fitWindowToRemoteDesktopSize(int width, int height) {
  return apply_resize(lumvar_qml::plan_fit_to_remote_desktop(geometry_facts(), width, height));
}

void QuorQuickView::setWindowGeometry(int x, int y, int width, int height) {
  setGeometry(lumvar_qml::client_of_frame({x, y, width, height}, margins_of(*this)));
}

void QuorQuickView::setWindowGeometryIncludingFrame(int x, int y, int width, int height) {
  resize(lumvar_qml::client_size_of_frame(width, height, margins_of(*this)));
  setFramePosition(QPoint(x, y));
}

bool QuorQuickView::toggleFullScreenMode() {
  if (dropped_when_closed("toggleFullScreenMode")) return false;
  const int state = lumvar_qml::single_window_state(windowStates());
  if (state == Qt::WindowMinimized) return true;
  geometry_log().log("toggle full screen mode");
  if (state == Qt::WindowFullScreen) {
    const quorjson::element stored = m_pageState ? m_pageState.get(k_saved_state) : quorjson::element();
    const long long* saved = stored.c_number();
    if (saved && *saved == Qt::WindowMaximized)
      showMaximized();
    else
      showNormal();
  } else {
    if (m_pageState) m_pageState.set_int(k_saved_state, state);
    showFullScreen();
    requestActivate();
  }
  return true;
}

bool QuorQuickView::forceHostFocus() { return !dropped_when_closed("forceHostFocus"); }

void QuorQuickView::updateCursor(Qt::CursorShape shape) {
  if (shape > 0)
    QGuiApplication::setOverrideCursor(QCursor(shape));
  else
    QGuiApplication::restoreOverrideCursor();
}

void QuorQuickView::keyPressEvent(QKeyEvent* event) {
  constexpr Qt::KeyboardModifiers both = Qt::AltModifier | Qt::ShiftModifier;
  if (flags().testFlag(Qt::WindowFullscreenButtonHint) && event->key() == Qt::Key_F &&
      (event->modifiers() & both) == both)
    toggleFullScreenMode();
  QQuickView::keyPressEvent(event);
}

void QuorQuickView::keyReleaseEvent(QKeyEvent* event) {
  QQuickView::keyReleaseEvent(event);
  if (lumvar_qml::allow_refresh() && event->key() == Qt::Key_F5) reload_(true);
}
