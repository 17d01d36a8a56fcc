#pragma once

#include <QPoint>
#include <QPointer>
#include <QQuickItem>
#include <QRect>
#include <QSize>
#include <QString>

#include <cstdint>
#include <string>

#include "base/core/refc.h"
#include "common/plugin-host/image_frame_abi.h"
#include "qml_lumvar/video/dirty_region.h"
#include "qml_lumvar/video/image_ref.h"
#include "qml_lumvar/video/video_output_base.h"
#include "qml_lumvar/view/window_frame_clock.h"

class QQuickWindow;

namespace lumvar_qml::single_view {

// "QuorVideoOutput" of the single-view frames: shows the frame registered
// under `path` and hands the user's pointer and keys on it to the frame's
// owner, which it tells itself whether it shows the frame and has the focus
// (with two items on one frame, the owner keeps the last item's word). A
// present's completion is held until the window has swapped the frame that
// shows it. Every operation runs on the GUI thread; the renderer reads the
// public fields while the GUI thread is blocked in the scene graph's
// synchronisation.
class QQuorDeclarativeVideoOutput : public QQuorVideoOutputBase {
  Q_OBJECT
  Q_PROPERTY(QString path READ path WRITE setPath NOTIFY pathChanged)
  Q_PROPERTY(QQuorVideoOutputBase::FillMode fillMode READ fillMode WRITE setFillMode NOTIFY fillModeChanged)
  Q_PROPERTY(QRect focusRect READ focusRect WRITE setFocusRect NOTIFY focusRectChanged)
  Q_PROPERTY(QSize contentSize READ contentSize NOTIFY contentSizeChanged)
  Q_PROPERTY(bool scrollVertical READ scrollVertical NOTIFY scrollChanged)
  Q_PROPERTY(bool scrollHorizontal READ scrollHorizontal NOTIFY scrollChanged)
  Q_PROPERTY(QRect viewPortRect READ viewPortRect NOTIFY viewPortRectChanged)
  Q_PROPERTY(QPoint contentScroll READ contentScroll WRITE setContentScroll NOTIFY contentScrollChanged)
  Q_PROPERTY(QSize clientSize READ clientSize NOTIFY clientSizeChanged)
  Q_PROPERTY(QSize scrollSizes READ scrollSizes WRITE setScrollSizes)
  Q_PROPERTY(bool opaqueLast READ opaqueLast WRITE setOpaqueLast NOTIFY opaqueLastChanged)

public:
  explicit QQuorDeclarativeVideoOutput(QQuickItem* parent = nullptr);
  ~QQuorDeclarativeVideoOutput() override;
  QQuorDeclarativeVideoOutput(const QQuorDeclarativeVideoOutput&) = delete;
  QQuorDeclarativeVideoOutput& operator=(const QQuorDeclarativeVideoOutput&) = delete;

  QString path() const { return path_; }
  // Detaches from the old name (telling its owner the frame is neither
  // shown nor focused here) and attaches to the new one, whose image
  // arrives through the item's queue.
  void setPath(const QString& path);
  FillMode fillMode() const { return static_cast<FillMode>(fill_mode_); }
  void setFillMode(QQuorVideoOutputBase::FillMode mode);
  QRect focusRect() const { return focus_rect_; }
  // Taken only when rect is a non-empty part of the current image.
  void setFocusRect(const QRect& rect);
  QSize contentSize() const { return content_size_; }
  bool scrollVertical() const { return scroll_vertical_; }
  bool scrollHorizontal() const { return scroll_horizontal_; }
  QRect viewPortRect() const { return viewport_; }
  QPoint contentScroll() const { return content_scroll_; }
  void setContentScroll(const QPoint& scroll);
  QSize clientSize() const { return client_size_; }
  QSize scrollSizes() const { return scroll_sizes_; }
  void setScrollSizes(const QSize& sizes) { scroll_sizes_ = sizes; }
  bool opaqueLast() const { return opaque_last_; }
  void setOpaqueLast(bool on);

  // Item coordinates to frame pixels.
  Q_INVOKABLE QPoint mapPointToSource(QPoint point) const;
  // Writes path, then the focus rectangle (checked against the image held
  // then).
  Q_INVOKABLE void setPathFocus(QString path, QRect rect);
  // Releases the completion of the last present: the window swapped it.
  Q_INVOKABLE void deleteFrame();
  // A pointer event in viewport coordinates, mapped to the frame wherever
  // it lies.
  Q_INVOKABLE void vpr_mouseEvent(QQuorVideoOutputBase::MouseEventType type, int x, int y, int buttons_delta);

  // A present of the frame: its completion is swapped for the held one
  // (the older one leaves with the caller's reference) and the strips and
  // rectangles wait for the next paint pass, scheduled while the item is
  // complete and visible.
  void present(uint32_t mask, const dirty_region& rects,
               vexa_abi::refc_obj<vexa_abi::image_frame_presented>& completion);

public slots:
  // The focus notice to the owner; both do the same.
  void focusCh_(bool has_focus);
  void focusCh(bool has_focus);
  // The shown notice to the owner: visible, or false when the item is not
  // shown in a shown window.
  void visibleCh(bool visible);
  void visibleCh();
  // Fits the focus rectangle into the item; without dirty, only when the
  // item moved or changed size.
  void _q_updateGeometry(bool dirty);
  // The room a horizontal (horiz) or a vertical scroll bar takes.
  int scr_size(bool horiz) const;

signals:
  void fillModeChanged(QQuorVideoOutputBase::FillMode mode);
  void pathChanged();
  void focusRectChanged();
  void contentSizeChanged();
  void scrollChanged();
  void clientSizeChanged();
  void viewPortRectChanged();
  void contentScrollChanged();
  void opaqueLastChanged();

protected:
  bool event(QEvent* e) override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;
  void componentComplete() override;
  void geometryChanged(const QRectF& new_geometry, const QRectF& old_geometry) override;
  void mousePressEvent(QMouseEvent* event) override;
  QSGNode* updatePaintNode(QSGNode* old_node, UpdatePaintNodeData* data) override;

private:
  // Joins the name's watchers; its current image comes as a frame change.
  void attach_to_path();
  void frame_changed(const vexa::refc_obj<image_ref>& new_image);
  void window_changed(QQuickWindow* window);
  // The window swapped a frame: the held completion goes once the frame it
  // waits for is among the swapped.
  void frame_swapped();
  // The shown notice, then the focus notice with the item's focus, when
  // the item is in a window.
  void send_notices();
  void shown_notice(bool visible);
  void focus_notice(bool focused);

public:
  // The renderer reads these and clears the mask, the rectangles and the
  // flags while the GUI thread waits for it.
  std::string debug_id;
  bool node_reset = true;
  bool geometry_dirty = true;
  vexa::refc_obj<image_ref> image;
  uint32_t pending_mask = 0;
  dirty_region pending_rects;
  vexa_abi::refc_obj<vexa_abi::image_frame_presented> held_completion;
  // The held completion was told it is presented.
  bool held_presented = false;
  // The window's frame whose swap lets the held completion go: the one
  // that showed it, else the first synchronised after it arrived.
  uint64_t held_release_frame = 0;

private:
  const bool change_focus_window_;
  QString path_;
  int32_t fill_mode_ = FillModeFit;
  QSize content_size_{-1, -1};
  QRect focus_rect_;
  QSize client_size_{-1, -1};
  QRect viewport_;
  bool scroll_vertical_ = false;
  bool scroll_horizontal_ = false;
  QPoint content_scroll_;
  double last_geometry_[4] = {0, 0, 0, 0};
  QSize scroll_sizes_{10, 10};
  bool opaque_last_ = true;
  QPointer<QQuickWindow> window_;
  QPointer<window_frame_clock> frames_;
  bool in_geometry_pass_ = false;
};

}  // namespace lumvar_qml::single_view

// The QML type "QuorVideoOutput" of the module "QuorLumvar" 1.0 for the
// single-view frames, whose start-up registers it; they have no
// "QuorInput".
void register_single_view_qml_types();
