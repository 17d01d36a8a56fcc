/*
 * Implements the QML item that shows a named frame and passes mouse input on in frame coordinates.
 * Setters, window changes and size changes open a scope; when the outermost one closes,
 * update_finish works out the visible source, viewport, zoom and scrolling, emits what changed and
 * asks for a repaint. New frames come in as posted events and collect in pending members until
 * updatePaintNode takes them. Showing and focus are reported to the registry under the item's
 * name, so the name must still be set when they are withdrawn.
 */
#include "qml_lumvar/video/video_output.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQml>
#include <QQuickWindow>
#include <QScreen>
#include <algorithm>
#include <cmath>
#include <vector>

#include "base/log/dbg_id.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "flags/item.h"
#include "qml_lumvar/video/frame_registry.h"
#include "qml_lumvar/app/posted_events.h"
#include "qml_lumvar/qml-module/input_item.h"
#include "qml_lumvar/video/video_node.h"

namespace {

const flag::item g_connect_lambda("2020-05-16 QUORLUMVAR-5521 fix connect lambda", false);
const flag::item g_app_focus("2020-05-05 QUORLUMVAR-5513 focus switch on application switch", false);
const flag::item g_fix_scroll("2020-05-05 QUORLUMVAR-5515 fix scroll", false);
const flag::item g_compress("2020-03-15 QUORLUMVAR-5504 compress geometry updates", false);
const flag::item g_reset_on_focus("2020-03-15 QUORLUMVAR-5504 reset geometry on focus change", false);
const flag::item g_one_to_one(
    "2021-10-20 QUORLUMVAR-5885 do not scale remote desktop viewer when one to one fill mode is used", false);
const flag::item g_qqc2("2021-12-28 QUORLUMVAR-5928 update viewer to qqc2", false);
const flag::item g_camera_switch("2021-03-31 QUORLUMVAR-5722 talk plugin fix camera switch", false);

const vexa::errlog& video_log() {
  static const vexa::errlog log("video");
  return log;
}
const vexa::errlog& mouse_log() {
  static const vexa::errlog log("mouse");
  return log;
}
const vexa::errlog& window_log() {
  static const vexa::errlog log("window");
  return log;
}

std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }

std::string pointer_text(const void* p) { return QString::asprintf("%p", p).toStdString(); }

// Zooms are equal within a relative tolerance, or an absolute one next to 0.
bool same_zoom(double a, double b) {
  if (a == 0 || b == 0) return std::fabs(a - b) <= 1e-12;
  return std::fabs(a - b) * 1e12 <= std::min(std::fabs(a), std::fabs(b));
}

class focus_update_event : public QEvent {
public:
  focus_update_event() : QEvent(static_cast<QEvent::Type>(QQuorDeclarativeVideoOutput::k_focus_update_event)) {}
};

// The topmost visible, enabled video item under point (in item's
// coordinates), searched from the top of the stacking order.
QQuorDeclarativeVideoOutput* video_item_at(QQuickItem* item, const QPointF& point) {
  // An invisible or disabled item hides its whole subtree from the search.
  if (!item->isVisible() || !item->isEnabled()) return nullptr;
  const bool inside = item->contains(point);
  // A clipping item does not show children outside its bounds, so they cannot be hit there.
  if (item->clip() && !inside) return nullptr;
  QList<QQuickItem*> children = item->childItems();
  // Stable, so that items of equal z keep their order and the reverse walk below first tries the
  // later sibling, which is drawn on top.
  std::stable_sort(children.begin(), children.end(),
                   [](const QQuickItem* a, const QQuickItem* b) { return a->z() < b->z(); });
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    if (auto* found = video_item_at(*it, item->mapToItem(*it, point))) return found;
  }
  auto* video = qobject_cast<QQuorDeclarativeVideoOutput*>(item);
  return video && inside ? video : nullptr;
}

}  // namespace

QQuorDeclarativeVideoOutput::UpdateScope::UpdateScope(QQuorDeclarativeVideoOutput* item) : QTimer(item) {
  setSingleShot(true);
  setInterval(10);
}

// The mode is kept in the scope so that the destructor uses the same bookkeeping as the
// constructor even if the flag changes in between. Without compression only the first open scope
// is remembered, and that one runs the update.
QQuorDeclarativeVideoOutput::scope::scope(QQuorDeclarativeVideoOutput* item)
    : item_(item), compress_(g_compress.enabled()) {
  if (compress_)
    ++item_->scope_depth_;
  else if (!item_->outermost_scope_)
    item_->outermost_scope_ = this;
}

QQuorDeclarativeVideoOutput::scope::~scope() {
  if (compress_) {
    // Each outermost close restarts the 10 ms wait: scopes closing at 0, 4 and 8 ms lead to one
    // update_finish at about 18 ms.
    if (--item_->scope_depth_ > 0) return;
    item_->scope_depth_ = 0;
    item_->update_timer_.stop();
    item_->update_timer_.start(10);
  } else if (item_->outermost_scope_ == this) {
    // Cleared first, so that a scope opened by a handler during update_finish becomes outermost
    // and runs an update of its own.
    item_->outermost_scope_ = nullptr;
    item_->update_finish();
  }
}

QQuorDeclarativeVideoOutput::QQuorDeclarativeVideoOutput(QQuickItem* parent)
    : QQuorVideoOutputBase(parent),
      debug_id(vexa::fmt_dbg_id("", "QVID", vexa::fmt_dbg_class_seq<QQuorDeclarativeVideoOutput>::g_id++)),
      item_connections_(std::make_unique<ConnectionList>(g_connect_lambda.enabled())),
      window_connections_(std::make_unique<ConnectionList>(g_connect_lambda.enabled())),
      update_timer_(this) {
  lumvar_qml::counters::qml_video.fetch_add(1);
  setFlag(ItemHasContents);
  connect(&update_timer_, &QTimer::timeout, this, &QQuorDeclarativeVideoOutput::update_finish);
  item_connections_->add(connect(this, &QQuickItem::windowChanged, this, &QQuorDeclarativeVideoOutput::window_changed));
  if (g_app_focus.enabled()) {
    auto changed = [this](const char* what) {
      if (!path_.isEmpty())
        video_log().log(vexa::fmt("%2% changed: %1%").add(path_utf8_).add(what).str());
      update_visible_focus_delayed();
    };
    item_connections_->add(connect(this, &QQuickItem::activeFocusChanged, this, [changed] { changed("afocus"); }));
    item_connections_->add(connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                                  [changed] { changed("state"); }));
    item_connections_->add(
        connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [changed] { changed("focus"); }));
  }
  // The setters mostly hold a scope when they emit, so this one nests; it matters for
  // setContentScroll, which can emit without one. fillModeChanged carries an argument and so has
  // another pointer type, which keeps it out of the list.
  auto rescope = [this] { scope s(this); };
  for (auto signal : {&QQuorDeclarativeVideoOutput::pathChanged, &QQuorDeclarativeVideoOutput::focusRectChanged,
                      &QQuorDeclarativeVideoOutput::opaqueLastChanged,
                      &QQuorDeclarativeVideoOutput::contentScrollChanged})
    item_connections_->add(connect(this, signal, this, rescope));
  item_connections_->add(connect(this, &QQuorDeclarativeVideoOutput::fillModeChanged, this, rescope));
}

QQuorDeclarativeVideoOutput::~QQuorDeclarativeVideoOutput() {
  item_connections_.reset();
  window_connections_.reset();
  // Goes before setPath, because leave_showing needs the name that setPath clears.
  window_gone();
  setPath(QString());
  shown_completion.reset();
  pending_completion.reset();
  image.reset();
  cursor_.reset();
  lumvar_qml::counters::qml_video.fetch_sub(1);
}

void QQuorDeclarativeVideoOutput::setPath(const QString& new_path) {
  if (new_path == path_) return;
  video_log().log(vexa::fmt("setPath new:%1% old:%2%").add(utf8(new_path)).add(path_utf8_).str());
  scope s(this);
  setCursor(Qt::ArrowCursor);
  // The old name is left before the new one is taken: the view is detached under the old name, and
  // the image and completions that came with it are dropped. Before the component is complete the
  // name is only stored, and componentComplete attaches it.
  if (!path_utf8_.empty() && isComponentComplete()) {
    if (frame_registry* frames = frame_registry::instance()) frames->detach_view(path_utf8_, this);
    attach({}, focus_rect_);
    shown_completion.reset();
    pending_completion.reset();
    image.reset();
  }
  path_ = new_path;
  path_utf8_ = utf8(new_path);
  emit pathChanged();
  if (!path_utf8_.empty() && isComponentComplete()) attach_current(focus_rect_);
}

void QQuorDeclarativeVideoOutput::attach_current(const QRect& rect) {
  frame_registry* frames = frame_registry::instance();
  attach(frames ? frames->attach_view(path_utf8_, this) : vexa::refc_obj<image_ref>(), rect);
}

void QQuorDeclarativeVideoOutput::setPathFocus(QString new_path, QRect rect) {
  // The scope spans both steps, so the attach inside setPath with the old rectangle and the second
  // one with the new rectangle end in one update.
  scope s(this);
  setPath(new_path);
  // The item watches the name now, so its image is the name's current one.
  attach(image, rect);
}

void QQuorDeclarativeVideoOutput::attach(const vexa::refc_obj<image_ref>& new_image, const QRect& rect) {
  if (new_image.raw() == image.raw() && rect == focus_rect_) return;
  scope s(this);
  // A new image with the same geometry leaves geometry_dirty clear: without
  // a repaint of its own the item would go on showing the old name's image
  // (and keep it alive) until the new frame is presented.
  if (new_image.raw() != image.raw()) update();
  image = new_image;
  QSize size(-1, -1);
  // A missing image is recorded as -1 by -1, which update_finish takes for an empty source.
  if (image && image->width() >= 0 && image->height() >= 0) size = QSize(image->width(), image->height());
  if (size != content_size_) {
    content_size_ = size;
    emit contentSizeChanged();
  }
  if (rect != focus_rect_) {
    focus_rect_ = rect;
    emit focusRectChanged();
  }
  if (g_camera_switch.enabled() && !path_utf8_.empty()) image_replaced = true;
}

void QQuorDeclarativeVideoOutput::setFillMode(FillMode mode) {
  if (mode == fill_mode_) return;
  scope s(this);
  fill_mode_ = mode;
  emit fillModeChanged(mode);
}

void QQuorDeclarativeVideoOutput::setFocusRect(const QRect& rect) {
  if (rect == focus_rect_) return;
  scope s(this);
  focus_rect_ = rect;
  emit focusRectChanged();
}

void QQuorDeclarativeVideoOutput::setOpaqueLast(bool on) {
  if (on == opaque_last_) return;
  scope s(this);
  opaque_last_ = on;
  video_log().log_fmt_i("opaqueLast: %1%", on);
  emit opaqueLastChanged();
}

void QQuorDeclarativeVideoOutput::setContentScroll(const QPoint& scroll) {
  if (scroll == content_scroll_) return;
  // No scope here: the connection made in the constructor opens one when the signal goes out.
  if (g_fix_scroll.enabled()) {
    content_scroll_ = scroll;
    emit contentScrollChanged();
    return;
  }
  scope s(this);
  content_scroll_ = scroll;
  emit contentScrollChanged();
}

double QQuorDeclarativeVideoOutput::screen_scale() const {
  if (window_ && window_->screen()) return window_->screen()->devicePixelRatio();
  static const vexa::errlog log("update_finish");
  log.log("possible bug: window or screen is null");
  return 1.0;
}

double QQuorDeclarativeVideoOutput::zoomSize() const {
  if (zoom_x_ == 0) return 1.0;
  // zoom_x_ is source pixels per item unit, so its inverse is the magnification. In one-to-one
  // mode on a screen with a pixel ratio of 2, zoom_x_ is 2 and the result is 1 / (2 / 2) = 1.
  if (g_one_to_one.enabled()) return 1.0 / (zoom_x_ / screen_scale());
  return 1.0 / zoom_x_;
}

// Recomputes the layout from the current state. The results are stored before the first signal
// goes out, so that handlers read a consistent set, and the old values are kept to decide what to
// emit.
void QQuorDeclarativeVideoOutput::update_finish() {
  QRect source;
  if (content_size_.width() >= 0 && content_size_.height() >= 0) {
    source = QRect(0, 0, content_size_.width(), content_size_.height());
    // A focus rectangle that misses the content leaves an empty source, handled below like missing
    // content.
    if (focus_rect_.isValid()) source = source.intersected(focus_rect_);
  }
  const int sw = source.width();
  const int sh = source.height();

  const QSize old_client = client_size_;
  const QRect old_viewport = viewport_;
  const double old_zoom_x = zoom_x_;
  const double old_zoom_y = zoom_y_;
  const bool old_scroll_h = scroll_horizontal_;
  const bool old_scroll_v = scroll_vertical_;
  const bool source_changed = source != source_rect;
  source_rect = source;
  scroll_horizontal_ = false;
  scroll_vertical_ = false;
  zoom_x_ = 1.0;
  zoom_y_ = 1.0;
  int cw = static_cast<int>(width());
  int ch = static_cast<int>(height());

  if (sw < 1 || sh < 1) {
    content_scroll_ = QPoint(0, 0);
    viewport_ = QRect(0, 0, 1, 1);
  } else {
    int scaled_w = 1;
    int scaled_h = 1;
    // Each pass fits the source into the room that is left. A scroll bar takes room and can make
    // the other direction overflow, so the loop runs again; a scroll flag is set at most once,
    // which ends it after three passes at the latest.
    while (cw > 0 && ch > 0) {
      bool check_h = false;
      bool check_v = false;
      switch (fill_mode_) {
        case FillModeFit:
          // The tighter side decides. For 1920 by 1080 in 960 by 960, 0.5625 <= 1 holds, so the
          // zoom is 1920 / 960 = 2 and the picture 960 by 540.
          zoom_x_ = zoom_y_ = (static_cast<double>(sh) / sw <= static_cast<double>(ch) / cw)
                                  ? static_cast<double>(sw) / cw
                                  : static_cast<double>(sh) / ch;
          break;
        case FillModeFitVertical:
          zoom_x_ = zoom_y_ = static_cast<double>(sh) / ch;
          check_h = true;
          break;
        case FillModeFitHorizontal:
          zoom_x_ = zoom_y_ = static_cast<double>(sw) / cw;
          check_v = true;
          break;
        case FillModeStretch:
          zoom_x_ = static_cast<double>(sw) / cw;
          zoom_y_ = static_cast<double>(sh) / ch;
          break;
        case FillModeOneOnOne:
        case FillModeOneOnTwo:
          // With the flag, one source pixel covers one device pixel: at a pixel ratio of 2, 1920
          // pixels take 960 item units. Without it, one source pixel covers one item unit.
          // FillModeOneOnTwo halves the zoom and so doubles the picture.
          zoom_x_ = zoom_y_ = (fill_mode_ == FillModeOneOnOne ? 1.0 : 0.5) *
                              (g_one_to_one.enabled() ? screen_scale() : 1.0);
          check_h = check_v = true;
          break;
        default:
          break;
      }
      scaled_w = static_cast<int>(sw / zoom_x_);
      scaled_h = static_cast<int>(sh / zoom_y_);
      bool overflow = false;
      if (check_h && !scroll_horizontal_ && scaled_w > cw) {
        scroll_horizontal_ = overflow = true;
        // Take vertical fit, 2000 by 1000 in 1000 by 1000 and a bar of 20: the width of 2000
        // overflows, the height drops to 980, and the second pass shrinks the picture to about
        // 1960 by 980. With the qqc2 flag on, the bars take nothing off the client size.
        if (!g_qqc2.enabled()) ch -= scroll_sizes_.width();
      }
      if (check_v && !scroll_vertical_ && scaled_h > ch) {
        scroll_vertical_ = overflow = true;
        if (!g_qqc2.enabled()) cw -= scroll_sizes_.height();
      }
      if (!overflow) break;
      // These values stand if the bar used up the remaining room, as the loop then stops without
      // another pass.
      zoom_x_ = zoom_y_ = 1.0;
      scaled_w = scaled_h = 1;
    }
    viewport_ = QRect(0, 0, scaled_w, scaled_h);
    // Picture and scroll bars are centred as one block. A picture of 960 by 540 in 960 by 960
    // moves down by (960 - 540) * 0.5 = 210; one larger than the item stays at 0.
    const int shown_w = scaled_w + (scroll_vertical_ ? scroll_sizes_.height() : 0);
    const int shown_h = scaled_h + (scroll_horizontal_ ? scroll_sizes_.width() : 0);
    if (shown_w < width()) viewport_.translate(static_cast<int>(std::floor((width() - shown_w) * 0.5)), 0);
    if (shown_h < height()) viewport_.translate(0, static_cast<int>(std::floor((height() - shown_h) * 0.5)));
  }
  client_size_ = QSize(cw, ch);

  if (g_reset_on_focus.enabled() && source_changed) geometry_dirty = true;
  if (client_size_ != old_client || viewport_ != old_viewport) geometry_dirty = true;
  // An item without an explicit size takes this one, which comes back through geometryChanged and
  // a new scope.
  if (viewport_ != old_viewport) setImplicitSize(viewport_.width(), viewport_.height());
  if (scroll_horizontal_ != old_scroll_h || scroll_vertical_ != old_scroll_v) emit scrollChanged();
  if (client_size_ != old_client) emit clientSizeChanged();
  if (viewport_ != old_viewport) emit viewPortRectChanged();
  if (!same_zoom(zoom_x_, old_zoom_x) || !same_zoom(zoom_y_, old_zoom_y)) emit zoomSizeChanged();
  if (geometry_dirty) update();
  update_visible_focus();
}

QPoint QQuorDeclarativeVideoOutput::mapPointToSource(QPoint point) const {
  // Takes item coordinates and gives frame pixels without clipping, so the callers here test the
  // result against source_rect. With the viewport at y 210, a zoom of 2 and no scrolling, y 310
  // maps to (310 - 210) * 2 = 200 below the source's top.
  int dx = point.x() - viewport_.left();
  int dy = point.y() - viewport_.top();
  if (scroll_horizontal_ || scroll_vertical_) {
    dx += content_scroll_.x();
    dy += content_scroll_.y();
  }
  // Rounds to the nearest pixel where the other branch truncates: an offset of 1 at zoom 1.5 gives
  // 2 here and 1 there.
  if (g_one_to_one.enabled())
    return QPoint(qRound(source_rect.left() + dx * zoom_x_), qRound(source_rect.top() + dy * zoom_y_));
  return QPoint(source_rect.left() + static_cast<int>(dx * zoom_x_),
                source_rect.top() + static_cast<int>(dy * zoom_y_));
}

void QQuorDeclarativeVideoOutput::update_visible_focus() {
  active_focus_ = hasActiveFocus() &&
                  (!g_app_focus.enabled() || QGuiApplication::applicationState() == Qt::ApplicationActive);
  visible_ = isVisible();
  window_shown_ = window_ && window_->visibility() != QWindow::Hidden && window_->visibility() != QWindow::Minimized;
  if (path_utf8_.empty() || !isComponentComplete() || !window_ || !owner(2)) return;
  frame_registry* frames = frame_registry::instance();
  const bool shown = visible_ && window_shown_;
  // Showing is reported before focus and withdrawn after it, so that focus is not reported for an
  // item already withdrawn from showing.
  if (shown) frames->set_showing(path_utf8_, this, true);
  frames->set_focused(path_utf8_, this, shown && active_focus_);
  if (!shown) frames->set_showing(path_utf8_, this, false);
}

void QQuorDeclarativeVideoOutput::leave_showing() {
  frame_registry* frames = frame_registry::instance();
  if (path_utf8_.empty() || !frames) return;
  frames->set_focused(path_utf8_, this, false);
  frames->set_showing(path_utf8_, this, false);
}

void QQuorDeclarativeVideoOutput::update_visible_focus_delayed() {
  // One posted event covers a burst of focus and visibility changes. event() clears the flag
  // before it updates, so a change made during the update posts a new one.
  if (focus_update_pending_) return;
  focus_update_pending_ = true;
  QCoreApplication::postEvent(this, new focus_update_event);
}

void QQuorDeclarativeVideoOutput::window_changed(QQuickWindow* new_window) {
  if (new_window == window_) return;
  window_log().log(
      vexa::fmt("host changed new:%1% cur:%2%").add(pointer_text(new_window)).add(pointer_text(window_)).str());
  scope s(this);
  // Runs while window_ is still the old window, since it withdraws the showing and disconnects
  // there.
  window_gone();
  window_ = new_window;
  if (!window_) return;
  window_connections_->add(connect(window_, &QObject::destroyed, this, [this] { window_gone(); }));
  window_connections_->add(connect(window_, &QWindow::visibilityChanged, this, [this] { scope s(this); }));
  // The clock reports swaps on the GUI thread: the completion is released
  // there, never while the renderer holds it, once the frame that showed
  // it was swapped.
  frames_ = lumvar_qml::window_frame_clock::of(window_);
  // A shown number counted another window's frames: the completion now
  // waits for the new window's next frame.
  shown_frame = frames_->synced() + 1;
  window_connections_->add(connect(frames_, &lumvar_qml::window_frame_clock::frameSwapped, this, [this] {
    if (frames_ && frames_->swapped() >= shown_frame) shown_completion.reset();
  }));
}

void QQuorDeclarativeVideoOutput::window_gone() {
  if (!window_) return;
  // A window that goes takes the item's showing and focus with it; the
  // owner hears of it when the item was the last to show the frame.
  leave_showing();
  window_connections_ = std::make_unique<ConnectionList>(g_connect_lambda.enabled());
  disconnect(window_, nullptr, this, nullptr);
  window_ = nullptr;
  frames_ = nullptr;
}

void QQuorDeclarativeVideoOutput::componentComplete() {
  QQuickItem::componentComplete();
  if (qmlContext(this)) {
    // Lets the item leave its window and name when QML announces the destruction, ahead of the
    // destructor. The string form of connect is needed because the attached object is known here
    // only as a QObject.
    if (QObject* attached = qmlAttachedPropertiesObject<QQmlComponent>(this, true))
      connect(attached, SIGNAL(destruction()), this, SLOT(componentDestruction()));
  }
  visible_ = isVisible();
  active_focus_ = hasActiveFocus();
  video_log().log(
      vexa::fmt("complete visible:%1% focus:%2%").add(visible_ ? "1" : "0").add(active_focus_ ? "1" : "0").str());
  if (!path_utf8_.empty()) {
    scope s(this);
    attach_current(focus_rect_);
  }
}

void QQuorDeclarativeVideoOutput::componentDestruction() {
  video_log().log("destruction");
  // Both calls return early when nothing is left to undo, so the destructor can repeat them.
  window_gone();
  setPath(QString());
}

void QQuorDeclarativeVideoOutput::geometryChanged(const QRectF& new_geometry, const QRectF& old_geometry) {
  scope s(this);
  QQuickItem::geometryChanged(new_geometry, old_geometry);
}

void QQuorDeclarativeVideoOutput::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickItem::itemChange(change, value);
  if (change == ItemActiveFocusHasChanged) {
    video_log().log_fmt_i("focus qml: %1%", value.boolValue);
    update_visible_focus_delayed();
  } else if (change == ItemVisibleHasChanged) {
    video_log().log_fmt_i("visible: %1%", value.boolValue);
    update_visible_focus_delayed();
  }
}

bool QQuorDeclarativeVideoOutput::event(QEvent* e) {
  lumvar_qml::take_posts();
  switch (static_cast<int>(e->type())) {
    case QtPresentMouse::k_type:
      cursor_ = static_cast<QtPresentMouse*>(e)->cursor();
      emit cursorMouseChanged();
      return true;
    case QtPresentTiled::k_type: {
      auto* present = static_cast<QtPresentTiled*>(e);
      // The older completion leaves with the event, unpresented.
      std::swap(present->completion(), pending_completion);
      // Added up, not replaced: two presents with masks 1 and 4 before a paint leave 5, so the
      // paint also covers the changes of the frame that was skipped.
      pending_mask |= present->dirty_mask();
      pending_rects.add(present->dirty_rects());
      update();
      return true;
    }
    case QtFrameChanged::k_type:
      attach(static_cast<QtFrameChanged*>(e)->image(), focus_rect_);
      return true;
    case k_focus_update_event:
      focus_update_pending_ = false;
      update_visible_focus();
      return true;
    case QtImChanged::k_type:
      e->accept();
      return true;
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
      if (forward_key_event(e)) return true;
      break;
    default:
      break;
  }
  return QQuickItem::event(e);
}

void QQuorDeclarativeVideoOutput::vpr_mouseEvent(MouseEventType type, int x, int y, int buttons_delta) {
  if (!window_) return;
  // The grab keeps moves coming when the pointer leaves the window during a drag. Synthetic
  // presses and releases switch the grab but are not passed on, so a drag handed to another window
  // goes on as one.
  if (type == Pressed) {
    window_->setMouseGrabEnabled(true);
    if (synthetic_press_) return;
  } else if (type == Released) {
    window_->setMouseGrabEnabled(false);
    if (synthetic_release_) return;
  }
  // x and y count from the viewport's corner, while contains and mapPointToSource expect item
  // coordinates.
  const QPoint item_point(x + viewport_.left(), y + viewport_.top());
  const QPoint frame_point = mapPointToSource(item_point);
  if (contains(item_point) && source_rect.contains(frame_point)) {
    if (type == Released) {
      ungrabMouse();
      window_->requestActivate();
    } else if (type == PositionChanged) {
      last_position_ = frame_point;
    }
    qt_mouseEvent(type, frame_point.x(), frame_point.y(), buttons_delta);
  } else if (type == Released) {
    // The release came outside the picture; it is reported at the last position inside, so that
    // the press does not stay open.
    mouse_log().log("using last");
    qt_mouseEvent(type, last_position_.x(), last_position_.y(), buttons_delta);
  } else if (type == PositionChanged) {
    hand_drag_over(QCursor::pos(window_->screen()));
  }
}

void QQuorDeclarativeVideoOutput::hand_drag_over(const QPoint& global) {
  frame_registry* frames = frame_registry::instance();
  // Handing over makes sense only when a second item shows the same frame, and the left button
  // must be the only one held.
  if (!frames || frames->showing_count(path_utf8_) < 2) return;
  if (QGuiApplication::mouseButtons() != Qt::LeftButton) return;
  auto* other_window = qobject_cast<QQuickWindow*>(QGuiApplication::topLevelAt(global));
  if (!other_window || other_window == window_) return;
  QQuickItem* root = other_window->contentItem();
  QQuorDeclarativeVideoOutput* other = video_item_at(root, root->mapFromGlobal(global));
  if (!other || other->path_utf8_ != path_utf8_) return;
  // The pointer must be over the picture, not just over the item, since centring leaves margins
  // around it.
  if (!other->source_rect.contains(other->mapPointToSource(other->mapFromGlobal(global).toPoint()))) return;
  mouse_log().log_fmt_s("switching to: %1%", pointer_text(other));
  const Qt::KeyboardModifiers modifiers = QGuiApplication::keyboardModifiers();
  // The old window gets its release first, so that it gives up the mouse grab before the new
  // window's press takes it. sendEvent delivers before it returns, so the flag can be cleared
  // right after it.
  synthetic_release_ = true;
  QMouseEvent release(QEvent::MouseButtonRelease, window_->mapFromGlobal(global), global, Qt::LeftButton,
                      Qt::NoButton, modifiers);
  QCoreApplication::sendEvent(window_, &release);
  synthetic_release_ = false;
  mouse_log().log("raising ...");
  other->synthetic_press_ = true;
  other_window->raise();
  QMouseEvent press(QEvent::MouseButtonPress, other_window->mapFromGlobal(global), global, Qt::LeftButton,
                    Qt::LeftButton, modifiers);
  QCoreApplication::sendEvent(other_window, &press);
  other->synthetic_press_ = false;
}

QSGNode* QQuorDeclarativeVideoOutput::updatePaintNode(QSGNode* old_node, UpdatePaintNodeData*) {
  // Must come before update_video_node, which takes pending_completion out of the item. If
  // synced() reads 7 here, the completion is released once swapped() reaches 7. Qt calls this
  // function while the GUI thread is blocked, which is why the members are used without a lock.
  if (pending_completion && frames_) shown_frame = frames_->synced();
  return update_video_node(old_node, {pending_mask, pending_rects, pending_completion, shown_completion, geometry_dirty,
                                      image_replaced, node_reset, image, source_rect, viewport_, client_size_,
                                      content_scroll_, debug_id, boundingRect()});
}

void register_video_qml_types() {
  qmlRegisterType<QQuorDeclarativeVideoOutput>("QuorLumvar", 1, 0, "QuorVideoOutput");
  // The input item has no meta object of its own: it is a plain item to QML.
  qmlRegisterType<QQuorInputItem>("QuorLumvar", 1, 0, "QuorInput");
}
