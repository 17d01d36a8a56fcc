#pragma once

#include <QObject>
#include <QThread>
#include <atomic>

#include "base/tasks/executor.h"

namespace qt_utils {

// An executor whose tasks run in the event loop of the given thread (which
// must run its loop for them to run). Usable from any thread.
vexa::executor exe_in_thread(QThread* thread);

// One task on its way into a thread. It always releases the task: after
// running it, or, when it goes without having run (its thread ended first),
// from its destructor.
class ExecuteInThread : public QObject {
  Q_OBJECT
public:
  ExecuteInThread(void (*run)(void*), void (*del)(void*), void* arg);
  ~ExecuteInThread() override;
  ExecuteInThread(const ExecuteInThread&) = delete;
  ExecuteInThread& operator=(const ExecuteInThread&) = delete;

  // The executor function; context is the QThread.
  static void executor(void* thread, void (*run)(void*), void (*del)(void*), void* arg);

public slots:
  void execute();

protected:
  bool event(QEvent* e) override;

private:
  void (*run_)(void*);
  void (*del_)(void*);
  void* arg_;
  std::atomic<bool> handed_over_{false};
};

}  // namespace qt_utils
