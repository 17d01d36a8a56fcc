#include "qml_lumvar/gui_executor.h"

#include <QCoreApplication>
#include <QThread>
#include <atomic>

#include "qml_lumvar/watchdog.h"

namespace {

QtGuiThreadExecutor* g_receiver = nullptr;

// Work reaches the GUI thread through Qt's event queue, whose lock the
// thread checker does not see: every post is published here and read back
// before the GUI thread touches an event, so that the hand-over shows.
std::atomic<unsigned> g_posts{0};

void handed_over() { (void)g_posts.load(std::memory_order_acquire); }

void post_fn(void* /*context*/, void (*run)(void*), void (*del)(void*), void* arg) {
  auto* work = new QtExec(run, del, arg);
  g_posts.fetch_add(1, std::memory_order_release);
  QCoreApplication::postEvent(g_receiver, work, Qt::NormalEventPriority);
}

void immediate_or_post_fn(void* context, void (*run)(void*), void (*del)(void*), void* arg) {
  const QObject* reference = context ? static_cast<const QObject*>(context) : QCoreApplication::instance();
  if (reference->thread() != QThread::currentThread()) return post_fn(context, run, del, arg);
  QtExec e(run, del, arg);
  QCoreApplication::sendEvent(g_receiver, &e);
}

}  // namespace

QtExec::QtExec(void (*run)(void*), void (*del)(void*), void* arg) : QEvent(event_type), run_(run), del_(del), arg_(arg) {}

QtExec::~QtExec() {
  handed_over();
  if (!del_) return;
  try {
    del_(arg_);
  } catch (...) {
  }
}

void QtExec::exec() {
  try {
    if (run_) run_(arg_);
  } catch (...) {
  }
  auto* del = del_;
  del_ = nullptr;
  try {
    if (del) del(arg_);
  } catch (...) {
  }
}

bool QtGuiThreadExecutor::event(QEvent* e) {
  handed_over();
  if (e->type() != QtExec::event_type) return QObject::event(e);
  static_cast<QtExec*>(e)->exec();
  return true;
}

vexa::executor qt_gui_executor(bool immediate) { return vexa::executor{immediate ? immediate_or_post_fn : post_fn}; }

void init_executor() {
  QCoreApplication* app = QCoreApplication::instance();
  g_receiver = new QtGuiThreadExecutor(app);
  g_receiver->moveToThread(app->thread());
  lumvar_qml::start_watchdog(qt_gui_executor(false));
}
