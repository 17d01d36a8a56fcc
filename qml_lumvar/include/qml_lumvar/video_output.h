#pragma once

#include <QCursor>
#include <QPoint>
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

#include "base/refc.h"
#include "common/image_frame_abi.h"
#include "common/input_event_abi.h"
#include "qml_lumvar/application.h"
#include "qml_lumvar/dirty_region.h"
#include "qml_lumvar/image_ref.h"

class QQuickWindow;

// "QuorVideoOutput": shows the shared frame registered under `path`, fits it
// into the item, and hands the user's pointer and keys on the frame to the
// frame's owner. Every operation runs on the GUI thread; the renderer reads
// the fields below while the GUI thread is blocked in the scene graph's
// synchronisation.
class QQuorDeclarativeVideoOutput : public QQuickItem {
  Q_OBJECT
  Q_PROPERTY(QString path READ path WRITE setPath NOTIFY pathChanged)
  Q_PROPERTY(FillMode fillMode READ fillMode WRITE setFillMode NOTIFY fillModeChanged)
  Q_PROPERTY(QRect focusRect READ focusRect WRITE setFocusRect NOTIFY focusRectChanged)
  Q_PROPERTY(QSize contentSize READ contentSize NOTIFY contentSizeChanged)
  Q_PROPERTY(bool scrollVertical READ scrollVertical NOTIFY scrollChanged)
  Q_PROPERTY(bool scrollHorizontal READ scrollHorizontal NOTIFY scrollChanged)
  Q_PROPERTY(QRect viewPortRect READ viewPortRect NOTIFY viewPortRectChanged)
  Q_PROPERTY(QPoint contentScroll READ contentScroll WRITE setContentScroll NOTIFY contentScrollChanged)
  Q_PROPERTY(QSize clientSize READ clientSize NOTIFY clientSizeChanged)
  Q_PROPERTY(QSize scrollSizes READ scrollSizes WRITE setScrollSizes)
  Q_PROPERTY(double zoomSize READ zoomSize NOTIFY zoomSizeChanged)
  Q_PROPERTY(bool cropSelectionRunning READ cropSelectionRunning NOTIFY cropSelectionRunningChanged)
  Q_PROPERTY(bool opaqueLast READ opaqueLast WRITE setOpaqueLast NOTIFY opaqueLastChanged)

public:
  enum FillMode {
    FillModeNone = 0,           // the frame's pixels one to one, never scaled
    FillModeFit = 1,            // the whole frame, aspect kept
    FillModeFitVertical = 2,    // the frame's height fills the item; scrolls sideways
    FillModeFitHorizontal = 3,  // the frame's width fills the item; scrolls up and down
    FillModeStretch = 4,        // both sides fill the item, aspect lost
    FillModeOneOnOne = 5,       // one frame pixel per screen pixel; scrolls
    FillModeOneOnTwo = 6,       // two screen pixels per frame pixel; scrolls
  };
  Q_ENUM(FillMode)

  enum MouseEventType {
    Pressed = 2,
    Released = 3,
    DoubleClicked = 4,
    PositionChanged = 5,
    Wheel = 31,
    IoctlReleaseMouseButtonEQZero = 1200,  // the owner lets go of every button
    IoctlWhiteBoardClearFlags = 1201,
    IoctlWhiteBoardDrawFreeHand = 1202,
    IoctlWhiteBoardErase = 1203,
    IoctlWhiteBoardStamp = 1204,
  };
  Q_ENUM(MouseEventType)

  enum KeyEventType {
    KeyDown = 6,
    KeyUp = 7,
    IoctlKeySeqCAD = 1300,
    IoctlKeySeqWinLock = 1301,
    IoctlKeySeqWinR = 1302,
    IoctlKeySeqRecordStart = 1305,
    IoctlKeySeqRecordStop = 1306,
    IoctlKeySeqClear = 1307,  // the owner releases every key it holds
  };
  Q_ENUM(KeyEventType)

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
  void setFillMode(FillMode mode);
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
  bool cropSelectionRunning() const { return region_select_running_; }
  bool opaqueLast() const { return opaque_last_; }
  void setOpaqueLast(bool on);

  Q_INVOKABLE void startRegionSelect();
  Q_INVOKABLE void stopRegionSelect();
  Q_INVOKABLE void emitRegionSelected(QPoint tl, QPoint br) { emit regionSelected(tl, br); }
  // Item coordinates to frame pixels.
  Q_INVOKABLE QPoint mapPointToSource(QPoint point) const;
  Q_INVOKABLE void emitVideoMouseEvent(MouseEventType type) { emit videoMouseEvent(type); }
  // Switches to path and shows rect of its frame, in one geometry update.
  Q_INVOKABLE void setPathFocus(QString path, QRect rect);
  // An array of {"key", "down", "method"} objects; anything else is ignored.
  Q_INVOKABLE void keyEventSeq(QVariant data);
  Q_INVOKABLE void keyEventIoctl(KeyEventType type);
  Q_INVOKABLE void qt_keyEvent(KeyEventType type, uint key, uint mods, QString txt);
  // A pointer event in viewport coordinates, as the page's mouse area sees it.
  Q_INVOKABLE void vpr_mouseEvent(MouseEventType type, int x, int y, int buttons_delta);
  // A pointer event in frame pixels.
  Q_INVOKABLE void qt_mouseEvent(MouseEventType type, int x, int y, int buttons_delta);
  Q_INVOKABLE void mouseEvent(int mouseX, int mouseY, int flags);
  Q_INVOKABLE void textEvent(QString s);
  Q_INVOKABLE void keyEvent(uint key, bool down);
  Q_INVOKABLE void keyEvent(QString text, Qt::KeyboardModifiers modifiers);
  // Gives itm the frame's cursor image, scaled by the zoom, as its cursor.
  Q_INVOKABLE void updateCursor(QQuickItem* itm);

signals:
  void fillModeChanged(FillMode mode);
  void pathChanged();
  void cursorMouseChanged();
  void focusRectChanged();
  void contentSizeChanged();
  void scrollChanged();
  void clientSizeChanged();
  void viewPortRectChanged();
  void contentScrollChanged();
  void zoomSizeChanged();
  void regionSelected(QPoint pt1, QPoint pt2);
  void cropSelectionRunningChanged();
  void opaqueLastChanged();
  void videoMouseEvent(MouseEventType type);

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
  // The owner of the path, when it answers at least min_version.
  vexa_abi::refc_obj<vexa_abi::input_event_ifc> owner(int32_t min_version) const;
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

private:
  bool region_select_running_ = false;
  bool opaque_last_ = true;
  std::unique_ptr<ConnectionList> item_connections_;
  std::unique_ptr<ConnectionList> window_connections_;
  QQuickWindow* window_ = nullptr;
  bool synthetic_release_ = false;
  bool synthetic_press_ = false;
  QPoint last_position_;
  bool window_shown_ = false;
  bool visible_ = false;
  bool active_focus_ = false;
  bool focus_update_pending_ = false;
  std::map<uint32_t, QCursor> cursor_cache_;
  UpdateScope update_timer_;
  int32_t scope_depth_ = 0;
  const scope* outermost_scope_ = nullptr;
  std::string path_utf8_;
  QString path_;
  int32_t fill_mode_ = FillModeFit;
  QSize content_size_{-1, -1};
  QRect focus_rect_;
  QSize client_size_{-1, -1};
  QRect viewport_;
  double zoom_x_ = 0;
  double zoom_y_ = 0;
  bool scroll_vertical_ = false;
  bool scroll_horizontal_ = false;
  QPoint content_scroll_;
  QSize scroll_sizes_{10, 10};
  vexa::refc_obj<mouse_ref> cursor_;
};

// The QML types "QuorVideoOutput" and "QuorInput" of the module "QuorLumvar"
// 1.0, which image_ref_startup registers with the shared frames.
void register_video_qml_types();
