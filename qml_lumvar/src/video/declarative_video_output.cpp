#include "qml_lumvar/video/declarative_video_output.h"

#include <QMouseEvent>
#include <QQuickWindow>
#include <QScopedValueRollback>
#include <QtQml>

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/log/dbg_id.h"
#include "base/log/errlog.h"
#include "flags/item.h"
#include "qml_lumvar/app/posted_events.h"
#include "qml_lumvar/video/frame_registry.h"
#include "qml_lumvar/video/video_node.h"

namespace lumvar_qml::single_view {

namespace {

const flag::item g_change_focus_window("2018-11-26 QUORLUMVAR-5194 change focus window", false);

// The owner's shown and focus operations exist from version 2 on.
constexpr int32_t k_owner_notices_version = 2;

const vexa::errlog& video_log() {
  static const vexa::errlog log("video");
  return log;
}

std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }

// The renderer's lines, headed by the item's debug id.
void node_log(const std::string& debug_id, const char* text) {
  const vexa::errlog log("node", true, &debug_id);
  log.log(text);
}

}  // namespace

QQuorDeclarativeVideoOutput::QQuorDeclarativeVideoOutput(QQuickItem* parent)
    : QQuorVideoOutputBase(parent),
      debug_id(vexa::fmt_dbg_id("", "QVID", vexa::fmt_dbg_class_seq<QQuorDeclarativeVideoOutput>::g_id++)),
      change_focus_window_(g_change_focus_window.enabled()) {
  lumvar_qml::counters::qml_video.fetch_add(1);
  setFlag(ItemHasContents);
  // Presses reach the item, which takes the focus and lets them go on.
  setAcceptedMouseButtons(Qt::AllButtons);
  connect(this, &QQuickItem::windowChanged, this, &QQuorDeclarativeVideoOutput::window_changed);
  connect(this, &QQuickItem::activeFocusChanged, this, &QQuorDeclarativeVideoOutput::focusCh);
}

QQuorDeclarativeVideoOutput::~QQuorDeclarativeVideoOutput() {
  // The base item's destruction changes the window and the focus: this part
  // of the item is gone by then.
  disconnect(this, nullptr, this, nullptr);
  if (window_) disconnect(window_, nullptr, this, nullptr);
  setPath(QString());
  held_completion.reset();
  image.reset();
  cursor_.reset();
  lumvar_qml::counters::qml_video.fetch_sub(1);
}

void QQuorDeclarativeVideoOutput::setPath(const QString& new_path) {
  if (new_path == path_) return;
  if (!change_focus_window_) setCursor(Qt::ArrowCursor);
  if (!path_utf8_.empty()) {
    if (change_focus_window_) setCursor(Qt::ArrowCursor);
    // The node keeps the last picture until an image of the new name comes.
    image.reset();
    pending_mask = ~0u;
    pending_rects.set_whole();
    if (isComponentComplete()) {
      focus_notice(false);
      shown_notice(false);
      if (frame_registry* frames = frame_registry::instance()) frames->detach_view(path_utf8_, this);
    }
  }
  path_ = new_path;
  path_utf8_ = utf8(new_path);
  if (!path_utf8_.empty()) {
    if (isComponentComplete()) {
      attach_to_path();
      send_notices();
      pending_mask = 0;
      pending_rects.clear();
    }
    if (change_focus_window_) setCursor(Qt::ArrowCursor);
  }
  emit pathChanged();
}

void QQuorDeclarativeVideoOutput::attach_to_path() {
  frame_registry* frames = frame_registry::instance();
  if (!frames) return;
  lumvar_qml::post_published(this, new QtFrameChanged(frames->attach_view(path_utf8_, this)));
}

void QQuorDeclarativeVideoOutput::componentComplete() {
  QQuickItem::componentComplete();
  if (!path_utf8_.empty()) attach_to_path();
  send_notices();
}

void QQuorDeclarativeVideoOutput::send_notices() {
  if (!window()) return;
  shown_notice(true);
  focus_notice(hasActiveFocus());
}

void QQuorDeclarativeVideoOutput::shown_notice(bool visible) {
  if (!isComponentComplete()) return;
  auto target = owner(k_owner_notices_version);
  if (!target) return;
  const QQuickWindow* shown_in = window();
  const bool shown = visible && shown_in && isVisible() && shown_in->visibility() != QWindow::Hidden &&
                     shown_in->visibility() != QWindow::Minimized;
  target->set_visible(shown);
}

void QQuorDeclarativeVideoOutput::focus_notice(bool focused) {
  if (!isComponentComplete()) return;
  auto target = owner(k_owner_notices_version);
  if (!target) return;
  video_log().log_fmt_i("have focus: %1%", focused);
  target->set_focused(focused);
}

void QQuorDeclarativeVideoOutput::focusCh_(bool has_focus) { focus_notice(has_focus); }
void QQuorDeclarativeVideoOutput::focusCh(bool has_focus) { focus_notice(has_focus); }
void QQuorDeclarativeVideoOutput::visibleCh(bool visible) { shown_notice(visible); }
void QQuorDeclarativeVideoOutput::visibleCh() { shown_notice(true); }

void QQuorDeclarativeVideoOutput::window_changed(QQuickWindow* new_window) {
  if (frames_) disconnect(frames_, &window_frame_clock::frameSwapped, this, &QQuorDeclarativeVideoOutput::frame_swapped);
  window_ = new_window;
  frames_ = new_window ? window_frame_clock::of(new_window) : nullptr;
  // A held number counted another window's frames: the completion now
  // waits for the new window's next frame.
  held_release_frame = frames_ ? frames_->synced() + 1 : 0;
  if (!new_window) return;
  video_log().log("wnd ch");
  send_notices();
  // The clock reports swaps on the GUI thread: the completion goes there,
  // after the swap of the frame that showed it.
  connect(frames_, &window_frame_clock::frameSwapped, this, &QQuorDeclarativeVideoOutput::frame_swapped);
}

void QQuorDeclarativeVideoOutput::frame_swapped() {
  if (frames_ && frames_->swapped() >= held_release_frame) deleteFrame();
}

void QQuorDeclarativeVideoOutput::deleteFrame() { held_completion.reset(); }

void QQuorDeclarativeVideoOutput::present(uint32_t mask, const dirty_region& rects,
                                          vexa_abi::refc_obj<vexa_abi::image_frame_presented>& completion) {
  std::swap(completion, held_completion);
  held_presented = false;
  // A frame synchronised from now on may show it; a swap reported late for
  // an earlier frame must not let it go.
  held_release_frame = frames_ ? frames_->synced() + 1 : 0;
  // Strips of presents that come before a paint pass, or while the item is
  // hidden, add up: each may have changed where the others did not.
  pending_mask |= mask;
  pending_rects.add(rects);
  if (isComponentComplete() && isVisible()) update();
}

void QQuorDeclarativeVideoOutput::frame_changed(const vexa::refc_obj<image_ref>& new_image) {
  if (new_image.raw() == image.raw()) return;
  pending_mask = ~0u;
  pending_rects.set_whole();
  image = new_image;
  content_size_ = image ? QSize(image->width(), image->height()) : QSize(-1, -1);
  focus_rect_ = image ? QRect(0, 0, image->width(), image->height()) : QRect();
  node_reset = true;
  emit contentSizeChanged();
  _q_updateGeometry(true);
}

bool QQuorDeclarativeVideoOutput::event(QEvent* e) {
  lumvar_qml::take_posts();
  switch (static_cast<int>(e->type())) {
    case QtPresentMouse::k_type:
      cursor_ = static_cast<QtPresentMouse*>(e)->cursor();
      emit cursorMouseChanged();
      return true;
    case QtPresentTiled::k_type: {
      auto* tiled = static_cast<QtPresentTiled*>(e);
      present(tiled->dirty_mask(), tiled->dirty_rects(), tiled->completion());
      return true;
    }
    case QtFrameChanged::k_type:
      frame_changed(static_cast<QtFrameChanged*>(e)->image());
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

void QQuorDeclarativeVideoOutput::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickItem::itemChange(change, value);
  if (change == ItemActiveFocusHasChanged) {
    video_log().log_fmt_i("focus: %1%", value.boolValue);
  } else if (change == ItemVisibleHasChanged) {
    video_log().log_fmt_i("visible: %1%", value.boolValue);
    // What was presented while hidden is painted now.
    if (value.boolValue && pending_mask != 0) update();
  }
}

void QQuorDeclarativeVideoOutput::mousePressEvent(QMouseEvent* event) {
  QQuickItem::mousePressEvent(event);
  if (hasActiveFocus()) return;
  video_log().log("forcing active focus");
  forceActiveFocus(Qt::MouseFocusReason);
}

void QQuorDeclarativeVideoOutput::geometryChanged(const QRectF& new_geometry, const QRectF& old_geometry) {
  QQuickItem::geometryChanged(new_geometry, old_geometry);
  _q_updateGeometry(false);
}

void QQuorDeclarativeVideoOutput::setFillMode(FillMode mode) {
  if (mode == fill_mode_) return;
  fill_mode_ = mode;
  geometry_dirty = true;
  _q_updateGeometry(true);
  emit fillModeChanged(mode);
}

void QQuorDeclarativeVideoOutput::setFocusRect(const QRect& rect) {
  const QRect whole(0, 0, content_size_.width(), content_size_.height());
  if (rect.isEmpty() || !whole.contains(rect)) return;
  focus_rect_ = rect;
  geometry_dirty = true;
  _q_updateGeometry(true);
  emit focusRectChanged();
}

void QQuorDeclarativeVideoOutput::setPathFocus(QString new_path, QRect rect) {
  setPath(new_path);
  setFocusRect(rect);
}

void QQuorDeclarativeVideoOutput::setContentScroll(const QPoint& scroll) {
  if (scroll == content_scroll_) return;
  content_scroll_ = scroll;
  emit contentScrollChanged();
  geometry_dirty = true;
  update();
}

void QQuorDeclarativeVideoOutput::setOpaqueLast(bool on) {
  if (on == opaque_last_) return;
  opaque_last_ = on;
  video_log().log_fmt_i("opaqueLast: %1%", on);
  emit opaqueLastChanged();
}

int QQuorDeclarativeVideoOutput::scr_size(bool horiz) const {
  return horiz ? scroll_sizes_.width() : scroll_sizes_.height();
}

void QQuorDeclarativeVideoOutput::_q_updateGeometry(bool dirty) {
  // An item sized by its implicit size would otherwise start a pass from
  // the pass's own change of it, again and again where the fitted sizes
  // alternate.
  if (in_geometry_pass_) return;
  const QScopedValueRollback<bool> in_pass(in_geometry_pass_, true);
  const double geometry[4] = {x(), y(), width(), height()};
  bool same = true;
  for (int i = 0; i < 4; ++i) same = same && qFuzzyCompare(geometry[i] + 1.0, last_geometry_[i] + 1.0);
  if (!dirty && same) return;
  std::copy(std::begin(geometry), std::end(geometry), last_geometry_);

  const QSize old_client = client_size_;
  const QRect old_viewport = viewport_;
  const bool old_horizontal = scroll_horizontal_;
  const bool old_vertical = scroll_vertical_;
  scroll_horizontal_ = scroll_vertical_ = false;
  zoom_x_ = zoom_y_ = 1.0;
  client_size_ = QSize(static_cast<int>(width()), static_cast<int>(height()));

  const int w = focus_rect_.width();
  const int h = focus_rect_.height();
  if (w <= 0 || h <= 0) {
    content_scroll_ = QPoint(0, 0);
    viewport_ = QRect(QPoint(0, 0), QPoint(0, 0));
  } else {
    double zx = 1.0, zy = 1.0;
    int dw = 1, dh = 1;
    for (;;) {
      const int cw = client_size_.width();
      const int ch = client_size_.height();
      if (cw <= 0 || ch <= 0) {
        zx = zy = 1.0;
        dw = dh = 1;
        break;
      }
      bool may_horizontal = false, may_vertical = false;
      switch (fill_mode_) {
        case FillModeFit:
          zx = zy = std::max(static_cast<double>(w) / cw, static_cast<double>(h) / ch);
          break;
        case FillModeFitVertical:
          zx = zy = static_cast<double>(h) / ch;
          may_horizontal = true;
          break;
        case FillModeFitHorizontal:
          zx = zy = static_cast<double>(w) / cw;
          may_vertical = true;
          break;
        case FillModeStretch:
          zx = static_cast<double>(w) / cw;
          zy = static_cast<double>(h) / ch;
          break;
        case FillModeOneOnOne:
          zx = zy = 1.0;
          may_horizontal = may_vertical = true;
          break;
        case FillModeOneOnTwo:
          zx = zy = 0.5;
          may_horizontal = may_vertical = true;
          break;
        default:
          zx = zy = 1.0;
          break;
      }
      dw = static_cast<int>(w / zx);
      dh = static_cast<int>(h / zy);
      bool added = false;
      if (may_horizontal && !scroll_horizontal_ && client_size_.width() < dw) {
        scroll_horizontal_ = added = true;
        client_size_.rheight() -= scroll_sizes_.width();
      }
      if (may_vertical && !scroll_vertical_ && client_size_.height() < dh) {
        scroll_vertical_ = added = true;
        client_size_.rwidth() -= scroll_sizes_.height();
      }
      if (!added) break;
    }
    zoom_x_ = zx;
    zoom_y_ = zy;
    viewport_ = QRect(0, 0, dw, dh);
    if (scroll_vertical_) dw += scroll_sizes_.height();
    if (scroll_horizontal_) dh += scroll_sizes_.width();
    if (width() > dw) viewport_.moveLeft(static_cast<int>((width() - dw) * 0.5));
    if (height() > dh) viewport_.moveTop(static_cast<int>((height() - dh) * 0.5));
  }

  const bool client_changed = client_size_ != old_client;
  const bool viewport_changed = viewport_ != old_viewport;
  if (client_changed || viewport_changed) geometry_dirty = true;
  if (viewport_changed) setImplicitSize(viewport_.width(), viewport_.height());
  if (geometry_dirty || dirty) update();
  if (scroll_horizontal_ != old_horizontal || scroll_vertical_ != old_vertical) emit scrollChanged();
  if (client_changed) emit clientSizeChanged();
  if (viewport_changed) emit viewPortRectChanged();
}

QPoint QQuorDeclarativeVideoOutput::mapPointToSource(QPoint point) const {
  const QPoint scroll = scroll_horizontal_ || scroll_vertical_ ? content_scroll_ : QPoint(0, 0);
  return QPoint(static_cast<int>((point.x() - viewport_.left() + scroll.x()) * zoom_x_) + focus_rect_.left(),
                static_cast<int>((point.y() - viewport_.top() + scroll.y()) * zoom_y_) + focus_rect_.top());
}

void QQuorDeclarativeVideoOutput::vpr_mouseEvent(MouseEventType type, int x, int y, int buttons_delta) {
  const QPoint frame_point = mapPointToSource(QPoint(x, y) + viewport_.topLeft());
  qt_mouseEvent(type, frame_point.x(), frame_point.y(), buttons_delta);
}

QSGNode* QQuorDeclarativeVideoOutput::updatePaintNode(QSGNode* old_node, UpdatePaintNodeData*) {
  uint32_t mask = std::exchange(pending_mask, 0);
  dirty_region changed = std::exchange(pending_rects, dirty_region());
  // Told once; the completion stays held until the window swapped the
  // frame or a newer present replaced it.
  if (held_completion && !held_presented) {
    held_presented = true;
    held_completion->presented();
    if (frames_) held_release_frame = frames_->synced();
  }
  // The item only ever hands the scene graph its own node.
  auto* node = static_cast<QQuorSGVideoNode*>(old_node);
  if (node_reset) {
    node_log(debug_id, "reset node");
    node_reset = false;
    geometry_dirty = true;
    delete node;
    node = nullptr;
    mask = ~0u;
  }
  if (mask != 0 && node == nullptr && image) {
    node = build_video_node(image, debug_id);
    geometry_dirty = true;
    mask = ~0u;
    changed.set_whole();
  }
  if (geometry_dirty && node != nullptr && !focus_rect_.isEmpty()) {
    node_log(debug_id, "updating geometry");
    geometry_dirty = false;
    place_video_node(*node, focus_rect_, viewport_, client_size_, content_scroll_);
  }
  if (node != nullptr && image) give_video_tiles(*node, mask, changed);
  return node;
}

}  // namespace lumvar_qml::single_view

void register_single_view_qml_types() {
  qmlRegisterType<lumvar_qml::single_view::QQuorDeclarativeVideoOutput>("QuorLumvar", 1, 0, "QuorVideoOutput");
}
