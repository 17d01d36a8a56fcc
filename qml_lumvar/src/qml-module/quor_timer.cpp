/*
 * Counts elapsed whole seconds by comparing wall clock readings instead of counting ticks, so late
 * or missed ticks lose no time. start() sets the base value and mark through offset(), then
 * setRunning() starts the ticking, and timerEvent() adds the difference and emits sinceChanged().
 */
#include "qml_lumvar/qml-module/quor_timer.h"

#include <QTimerEvent>

#include <ctime>

std::atomic<int32_t> lumvar_qml::state_counters::timer{0};

namespace {
int64_t system_seconds() { return static_cast<int64_t>(std::time(nullptr)); }
constexpr int k_tick_ms = 500;
}  // namespace

lumvar_qml::wall_clock_seconds_hook lumvar_qml::g_wall_clock_seconds = system_seconds;

QuorTimer::QuorTimer(QObject* parent) : QObject(parent), m_mark(lumvar_qml::g_wall_clock_seconds()) {
  ++lumvar_qml::state_counters::timer;
}

QuorTimer::~QuorTimer() { --lumvar_qml::state_counters::timer; }

void QuorTimer::setRunning(bool running) {
  if (!running) {
    stop();
  } else if (m_timerId == 0) {
    m_timerId = startTimer(k_tick_ms, Qt::CoarseTimer);
  }
}

void QuorTimer::offset(quint64 off) {
  m_since = static_cast<int>(off);
  m_mark = lumvar_qml::g_wall_clock_seconds();
}

void QuorTimer::stop() {
  if (m_timerId != 0) killTimer(m_timerId);
  // Zero means not running, which is what setRunning() tests before starting a timer.
  m_timerId = 0;
}

void QuorTimer::start(quint64 off) {
  offset(off);
  setRunning(true);
}

void QuorTimer::timerEvent(QTimerEvent* event) {
  if (event->timerId() != m_timerId) return QObject::timerEvent(event);
  const int64_t now = lumvar_qml::g_wall_clock_seconds();
  // Ticks come twice a second, so many fall within the same second. A clock set back also ends
  // here, and counting resumes once it passes m_mark. With a mark of 100 and a reading of 103,
  // m_since grows by 3.
  if (m_mark >= now) return;
  m_since += static_cast<int>(now - m_mark);
  m_mark = now;
  emit sinceChanged(m_since);
}
