#include "qml_lumvar/view/window_frame_clock.h"

#include <QQuickWindow>
#include <QThread>

namespace lumvar_qml {

window_frame_clock* window_frame_clock::of(QQuickWindow* window) {
  if (auto* clock = window->findChild<window_frame_clock*>(QString(), Qt::FindDirectChildrenOnly)) return clock;
  return new window_frame_clock(window);
}

window_frame_clock::window_frame_clock(QQuickWindow* window) : QObject(window) {
  // Both run on the thread that renders, which synchronises a frame only
  // after it swapped the one before: at a swap, the frame synchronised last
  // is the one swapped. The window stops its rendering before its children
  // go, so the clock outlives every call.
  connect(
      window, &QQuickWindow::beforeSynchronizing, this, [this] { synced_.fetch_add(1, std::memory_order_acq_rel); },
      Qt::DirectConnection);
  connect(
      window, &QQuickWindow::frameSwapped, this,
      [this] {
        swapped_.store(synced_.load(std::memory_order_acquire), std::memory_order_release);
        if (QThread::currentThread() == thread())
          emit frameSwapped();
        else
          QMetaObject::invokeMethod(this, &window_frame_clock::frameSwapped, Qt::QueuedConnection);
      },
      Qt::DirectConnection);
}

}  // namespace lumvar_qml
