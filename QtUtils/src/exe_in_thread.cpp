#include "QtUtils/exe_in_thread.h"

#include <QCoreApplication>
#include <QEvent>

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

namespace {

// The task and its events reach the thread through Qt's event queue, whose
// lock the thread checker does not see. Each event is published before it
// is posted and read back where Qt frees it, so that the hand-over shows.
template <class Base>
class handed_event : public Base {
public:
  using Base::Base;
  ~handed_event() override { (void)posted_.load(std::memory_order_acquire); }

  void post(QObject* receiver) {
    posted_.store(true, std::memory_order_release);
    QCoreApplication::postEvent(receiver, this);
  }

private:
  std::atomic<bool> posted_{false};
};

QEvent::Type run_event_type() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

}  // namespace

void ExecuteInThread::executor(void* thread, void (*run)(void*), void (*del)(void*), void* arg) {
  auto* task = new ExecuteInThread(run, del, arg);
  task->moveToThread(static_cast<QThread*>(thread));
  auto* run_event = new handed_event<QEvent>(run_event_type());
  // Queued behind the run, so a running loop runs the task first; a loop
  // that ends before the run arrives never delivers it, but the thread
  // still deletes the task (releasing it) as it finishes.
  auto* delete_event = new handed_event<QDeferredDeleteEvent>();
  task->handed_over_.store(true, std::memory_order_release);
  run_event->post(task);
  delete_event->post(task);
}

bool ExecuteInThread::event(QEvent* e) {
  (void)handed_over_.load(std::memory_order_acquire);
  if (e->type() != run_event_type()) return QObject::event(e);
  execute();
  return true;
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
}

}  // namespace qt_utils
