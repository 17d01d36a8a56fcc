#pragma once

#include <QCursor>
#include <QPoint>
#include <QPointer>
#include <QQuickItem>
#include <QRect>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/core/refc.h"
#include "common/plugin-host/image_frame_abi.h"
#include "common/plugin-host/input_event_abi.h"
#include "qml_lumvar/app/application.h"
#include "qml_lumvar/video/dirty_region.h"
#include "qml_lumvar/video/image_ref.h"
#include "qml_lumvar/video/video_output_base.h"
#include "qml_lumvar/view/window_frame_clock.h"

class QQuickWindow;

// "QuorVideoOutput": shows the shared frame registered under `path`, fits it
// into the item, and hands the user's pointer and keys on the frame to the
// frame's owner. Every operation runs on the GUI thread; the renderer reads
// the fields below while the GUI thread is blocked in the scene graph's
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
  Q_PROPERTY(double zoomSize READ zoomSize NOTIFY zoomSizeChanged)
  Q_PROPERTY(bool opaqueLast READ opaqueLast WRITE setOpaqueLast NOTIFY opaqueLastChanged)

public:
  // The deferred focus update's own event.
  static constexpr int k_focus_update_event = 1004;

  // Runs the geometry update once, 10 ms after the outermost update scope
  // closed, so that a burst of changes moves the geometry once.
  class UpdateScope : public QTimer {
  public:
    explicit UpdateScope(QQuorDeclarativeVideoOutput* item);
  };

  explicit QQuorDeclarativeVideoOutput(QQuickItem* parent = nullptr);
  ~QQuorDeclarativeVideoOutput() override;

  QString path() const { return path_; }
  // Detaches from the old name and attaches to the new one.
  void setPath(const QString& path);
  FillMode fillMode() const { return static_cast<FillMode>(fill_mode_); }
  void setFillMode(QQuorVideoOutputBase::FillMode mode);
  QRect focusRect() const { return focus_rect_; }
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
  double zoomSize() const;
  bool opaqueLast() const { return opaque_last_; }
  void setOpaqueLast(bool on);

  // Item coordinates to frame pixels.
  Q_INVOKABLE QPoint mapPointToSource(QPoint point) const;
  Q_INVOKABLE void emitVideoMouseEvent(QQuorVideoOutputBase::MouseEventType type) { emit videoMouseEvent(type); }
  // Switches to path and shows rect of its frame, in one geometry update.
  Q_INVOKABLE void setPathFocus(QString path, QRect rect);
  // A pointer event in viewport coordinates, as the page's mouse area sees it.
  Q_INVOKABLE void vpr_mouseEvent(QQuorVideoOutputBase::MouseEventType type, int x, int y, int buttons_delta);

signals:
  void fillModeChanged(QQuorVideoOutputBase::FillMode mode);
  void pathChanged();
  void focusRectChanged();
  void contentSizeChanged();
  void scrollChanged();
  void clientSizeChanged();
  void viewPortRectChanged();
  void contentScrollChanged();
  void zoomSizeChanged();
  void opaqueLastChanged();
  void videoMouseEvent(QQuorVideoOutputBase::MouseEventType type);

protected:
  bool event(QEvent* e) override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;
  void componentComplete() override;
  void geometryChanged(const QRectF& new_geometry, const QRectF& old_geometry) override;
  QSGNode* updatePaintNode(QSGNode* old_node, UpdatePaintNodeData* data) override;

private slots:
  // The QML component's destruction: the page goes, the window with it.
  void componentDestruction();

private:
  // Holds the geometry update back until the outermost scope ends.
  class scope {
  public:
    explicit scope(QQuorDeclarativeVideoOutput* item);
    ~scope();
    scope(const scope&) = delete;
    scope& operator=(const scope&) = delete;

  private:
    QQuorDeclarativeVideoOutput* item_;
    bool compress_;
  };

  void update_finish();
  void update_visible_focus();
  void update_visible_focus_delayed();
  void attach(const vexa::refc_obj<image_ref>& image, const QRect& rect);
  void attach_current(const QRect& rect);
  void window_changed(QQuickWindow* window);
  void window_gone();
  void leave_showing();
  void hand_drag_over(const QPoint& global);
  // The device pixel ratio of the window's screen, logged and 1 without one.
  double screen_scale() const;

public:
  // The renderer reads these, and clears the flags, the mask, the
  // rectangles and the pending completion, while the GUI thread waits for
  // it.
  std::string debug_id;
  bool node_reset = false;
  bool geometry_dirty = true;
  bool image_replaced = false;
  QRect source_rect;
  vexa::refc_obj<image_ref> image;
  uint32_t pending_mask = 0;
  dirty_region pending_rects;
  vexa_abi::refc_obj<vexa_abi::image_frame_presented> pending_completion;
  vexa_abi::refc_obj<vexa_abi::image_frame_presented> shown_completion;
  // The window's frame that showed `shown_completion`; its swap lets it go.
  uint64_t shown_frame = 0;

private:
  bool opaque_last_ = true;
  std::unique_ptr<ConnectionList> item_connections_;
  std::unique_ptr<ConnectionList> window_connections_;
  QQuickWindow* window_ = nullptr;
  QPointer<lumvar_qml::window_frame_clock> frames_;
  bool synthetic_release_ = false;
  bool synthetic_press_ = false;
  QPoint last_position_;
  bool window_shown_ = false;
  bool visible_ = false;
  bool active_focus_ = false;
  bool focus_update_pending_ = false;
  UpdateScope update_timer_;
  int32_t scope_depth_ = 0;
  const scope* outermost_scope_ = nullptr;
  QString path_;
  int32_t fill_mode_ = FillModeFit;
  QSize content_size_{-1, -1};
  QRect focus_rect_;
  QSize client_size_{-1, -1};
  QRect viewport_;
  bool scroll_vertical_ = false;
  bool scroll_horizontal_ = false;
  QPoint content_scroll_;
  QSize scroll_sizes_{10, 10};
};

// The QML types "QuorVideoOutput" and "QuorInput" of the module "QuorLumvar"
// 1.0, which image_ref_startup registers with the shared frames.
void register_video_qml_types();
