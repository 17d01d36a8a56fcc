#pragma once

#include <QObject>

namespace qt_utils {

// Turns bursts of an input into few outputs of `signal`, on the event loop
// of the thread the object lives in.
//
// Delayed: a burst gives one output interval_ms after its first input.
// Immediate: the first input goes out on the next turn of the loop; inputs
// while the interval runs give one more output at its end, or none with
// drop_pending.
class ThrottledSignal : public QObject {
  Q_OBJECT
public:
  ThrottledSignal(int interval_ms, bool delayed, bool drop_pending);
  ThrottledSignal(const ThrottledSignal&) = delete;
  ThrottledSignal& operator=(const ThrottledSignal&) = delete;

  // Connects the sender's signal (a SIGNAL() text) to emitSignal.
  void connectInput(QObject* sender, const char* signal);
  // Connects `signal` to the receiver's slot (a SLOT() text).
  void connectOutput(QObject* receiver, const char* slot);

signals:
  void signal();

public slots:
  void emitSignal();

private slots:
  void timeout();

private:
  void emitOnNextTurn();

  bool pending_ = false;
  bool running_ = false;
  int interval_ms_;
  bool delayed_;
  bool drop_pending_;
};

}  // namespace qt_utils
