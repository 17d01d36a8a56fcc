#pragma once

#include <QObject>

#include <atomic>
#include <cstdint>

class QQuickWindow;

namespace lumvar_qml {

// Numbers a window's frames as the scene graph synchronises and swaps them.
// A threaded render loop reports its swaps on the render thread; a report
// queued to the GUI thread may arrive only after the next frame's
// synchronisation, when it no longer tells which frame was swapped. The
// clock counts both where they happen, so that an item can hold what a
// frame showed until that very frame was swapped.
class window_frame_clock : public QObject {
  Q_OBJECT

public:
  // The window's clock, made the first time it is asked for; it lives as
  // long as the window. Its count is up to date in the window's swap
  // signal for every slot connected after it; its own report of a swap
  // comes within that signal when the window renders on the GUI thread,
  // queued after it otherwise.
  static window_frame_clock* of(QQuickWindow* window);

  // The number of the frame synchronised last (or being synchronised);
  // 0 before the first.
  uint64_t synced() const { return synced_.load(std::memory_order_acquire); }
  // The number of the frame swapped last; 0 before the first.
  uint64_t swapped() const { return swapped_.load(std::memory_order_acquire); }

signals:
  // On the GUI thread, after `swapped()` took the swapped frame's number.
  void frameSwapped();

private:
  explicit window_frame_clock(QQuickWindow* window);

  std::atomic<uint64_t> synced_{0};
  std::atomic<uint64_t> swapped_{0};
};

}  // namespace lumvar_qml
