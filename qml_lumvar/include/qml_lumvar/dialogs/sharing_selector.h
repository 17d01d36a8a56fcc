#pragma once

#include <QDialog>
#include <QPoint>
#include <QRect>

#include <cstdint>
#include <functional>
#include <vector>

class QKeyEvent;
class QMouseEvent;
class QPaintEvent;

// Where the selector learns the screens and the mouse cursor; tests give
// their own lists, since one X display may show only one screen to Qt.
struct sharing_selector_sources {
  // The geometry of every screen, in the toolkit's order.
  std::function<std::vector<QRect>()> screens;
  // The mouse cursor's global position.
  std::function<QPoint()> cursor;

  // The toolkit's screens and cursor.
  static sharing_selector_sources toolkit();
};

// The frameless window laid over all screens in which the user picks what
// to share: a click picks the monitor under the mouse, a drag of at least
// 320 x 240 pixels a region, Escape or F11 cancels. Accepting ends the
// dialog with result 1, rejecting with 0; the opener then reads the choice.
class CSharingSelector : public QDialog {
  Q_OBJECT
public:
  explicit CSharingSelector(sharing_selector_sources sources = sharing_selector_sources::toolkit());

  // Takes the screen under the mouse as the chosen monitor.
  void updateSelection();

  // The chosen window: always 0, since the selector picks no window.
  int64_t window_number() const { return 0; }
  // The chosen monitor's index, -1 once a region was chosen.
  int screen_index() const { return screen_index_; }
  // The dragged-out region in global coordinates; null until a drag.
  QRect selection() const { return selection_; }

signals:
  // Never emitted by the selector itself; the opener connects them.
  void startedModal();
  void startedFinish();

protected:
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

private:
  sharing_selector_sources sources_;
  QRect selection_;
  QPoint press_origin_{-1, -1};
  bool dragging_ = false;
  int screen_index_ = -1;
};
