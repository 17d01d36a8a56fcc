#include "qml_lumvar/app/posted_events.h"

#include <QCoreApplication>

#include <atomic>

namespace lumvar_qml {

namespace {
// A read-modify-write continues the release sequence of every earlier post,
// so one acquiring load orders all of them, from whichever thread.
std::atomic<unsigned> g_posts{0};
}  // namespace

void publish_posts() { g_posts.fetch_add(1, std::memory_order_release); }

void post_published(QObject* receiver, QEvent* event, int priority) {
  publish_posts();
  QCoreApplication::postEvent(receiver, event, priority);
}

void take_posts() { (void)g_posts.load(std::memory_order_acquire); }

}  // namespace lumvar_qml
