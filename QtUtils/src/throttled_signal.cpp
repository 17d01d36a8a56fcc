#include "QtUtils/throttled_signal.h"

#include <QTimer>

namespace qt_utils {

ThrottledSignal::ThrottledSignal(int interval_ms, bool delayed, bool drop_pending)
    : interval_ms_(interval_ms), delayed_(delayed), drop_pending_(drop_pending) {}

void ThrottledSignal::connectInput(QObject* sender, const char* signal) {
  connect(sender, signal, this, SLOT(emitSignal()));
}

void ThrottledSignal::connectOutput(QObject* receiver, const char* slot) {
  connect(this, SIGNAL(signal()), receiver, slot);
}

void ThrottledSignal::emitSignal() {
  if (running_) {
    if (!delayed_) pending_ = true;
    return;
  }
  running_ = true;
  if (!delayed_) emitOnNextTurn();
  QTimer::singleShot(interval_ms_, this, &ThrottledSignal::timeout);
}

void ThrottledSignal::timeout() {
  running_ = false;
  if (delayed_) {
    emitOnNextTurn();
    return;
  }
  if (!pending_) return;
  pending_ = false;
  if (!drop_pending_) emitSignal();
}

void ThrottledSignal::emitOnNextTurn() {
  // The receiver runs outside the caller's stack: an input sent from inside
  // a handler of the output cannot recurse.
  QTimer::singleShot(0, this, &ThrottledSignal::signal);
}

}  // namespace qt_utils
