#pragma once

#include <QObject>

#include <atomic>
#include <cstdint>

namespace lumvar_qml {
namespace state_counters {
extern std::atomic<int32_t> timer;  // "qml_timer_count"
}
// The wall clock in whole seconds that every QuorTimer reads; time(nullptr)
// unless a test sets its own clock. Set it before timers run.
using wall_clock_seconds_hook = int64_t (*)();
extern wall_clock_seconds_hook g_wall_clock_seconds;
}  // namespace lumvar_qml

// The QML element "QuorTimer": whole seconds since a start point for
// elapsed-time displays. While running it looks at the wall clock twice a
// second and adds the seconds that have passed to "since", announcing each
// tick that counted; a clock that goes back counts nothing until it has
// passed the last mark again. GUI thread.
class QuorTimer : public QObject {
  Q_OBJECT
  Q_PROPERTY(int since READ since NOTIFY sinceChanged)
  Q_PROPERTY(bool running READ running WRITE setRunning)

public:
  explicit QuorTimer(QObject* parent = nullptr);
  ~QuorTimer() override;

  int since() const { return m_since; }
  bool running() const { return m_timerId != 0; }
  // Resumes or pauses counting; since and its mark stay, so a resumed timer
  // counts the paused time at its next tick.
  void setRunning(bool running);

  // Counting from off seconds, now; not announced until the next second.
  Q_INVOKABLE void offset(quint64 off);
  Q_INVOKABLE void stop();
  // offset(off), and runs.
  Q_INVOKABLE void start(quint64 off);
  Q_INVOKABLE void start() { start(0); }

signals:
  void sinceChanged(int since);
  void runningChanged();

protected:
  void timerEvent(QTimerEvent* event) override;

private:
  int m_since = 0;
  int64_t m_mark;
  int m_timerId = 0;
};
