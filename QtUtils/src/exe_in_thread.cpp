#include "QtUtils/exe_in_thread.h"

#include <QMetaObject>

namespace qt_utils {

vexa::executor exe_in_thread(QThread* thread) { return vexa::executor{&ExecuteInThread::executor, thread}; }

ExecuteInThread::ExecuteInThread(void (*run)(void*), void (*del)(void*), void* arg)
    : run_(run), del_(del), arg_(arg) {}

ExecuteInThread::~ExecuteInThread() {
  if (del_ == nullptr) return;
  try {
    del_(arg_);
  } catch (...) {
  }
}

void ExecuteInThread::executor(void* thread, void (*run)(void*), void (*del)(void*), void* arg) {
  auto* task = new ExecuteInThread(run, del, arg);
  auto* target = static_cast<QThread*>(thread);
  task->moveToThread(target);
  // A loop that ends before the call arrives never delivers it: the task is
  // released when its thread finishes.
  QObject::connect(target, &QThread::finished, task, [task] { delete task; }, Qt::DirectConnection);
  if (!QMetaObject::invokeMethod(task, "execute", Qt::QueuedConnection)) delete task;
}

void ExecuteInThread::execute() {
  try {
    if (run_ != nullptr) run_(arg_);
  } catch (...) {
  }
  void (*del)(void*) = del_;
  void* arg = arg_;
  run_ = nullptr;
  del_ = nullptr;
  arg_ = nullptr;
  try {
    if (del != nullptr) del(arg);
  } catch (...) {
  }
  deleteLater();
}

}  // namespace qt_utils
