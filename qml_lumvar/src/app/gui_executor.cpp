#include "qml_lumvar/app/gui_executor.h"

#include <QCoreApplication>
#include <QThread>

#include "qml_lumvar/app/posted_events.h"
#include "qml_lumvar/app/watchdog.h"

namespace {

QtGuiThreadExecutor* g_receiver = nullptr;

void post_fn(void* /*context*/, void (*run)(void*), void (*del)(void*), void* arg) {
  lumvar_qml::post_published(g_receiver, new QtExec(run, del, arg));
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
  lumvar_qml::take_posts();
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
  lumvar_qml::take_posts();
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
