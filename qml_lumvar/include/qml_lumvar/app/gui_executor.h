#pragma once

#include <QEvent>
#include <QObject>

#include "base/tasks/executor.h"

// Work for the GUI thread: everything that touches Qt or QML is handed to
// the executor of qt_gui_executor, which runs it in the thread of the Qt
// application object.

// The event that carries one runnable to the receiver. del runs exactly
// once per event: after run when the event is executed, or from the
// destructor when Qt discards the event unexecuted.
class QtExec : public QEvent {
public:
  static constexpr QEvent::Type event_type = static_cast<QEvent::Type>(1102);

  QtExec(void (*run)(void*), void (*del)(void*), void* arg);
  ~QtExec() override;
  QtExec(const QtExec&) = delete;
  QtExec& operator=(const QtExec&) = delete;

  // Runs the runnable, then its clean-up; what either throws is swallowed.
  void exec();

private:
  void (*run_)(void*);
  void (*del_)(void*);
  void* arg_;
};

// The receiver in the GUI thread; one per process, a child of the Qt
// application object.
class QtGuiThreadExecutor : public QObject {
  Q_OBJECT
public:
  using QObject::QObject;
  bool event(QEvent* e) override;
};

// With immediate true, a caller already on the GUI thread runs the work
// before the call returns; otherwise (and always with false) the work is
// queued behind the events already waiting. Any thread; valid once
// init_executor has run.
vexa::executor qt_gui_executor(bool immediate);

// Creates the receiver under the Qt application object and starts the
// watchdog. Once, on the GUI thread, right after the application object.
void init_executor();
