#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>

namespace qt_utils {

// Watches how long the user has left the computer alone and emits
// active(bool) after every look: true while the idle time is below the
// limit (looking again when it could reach it, at the latest after a
// minute), false once it is reached (looking again every second). With a
// limit of 0 or below: one active(true), no looks. When the idle time
// cannot be read the looks stop without a signal, and one line is logged.
// GUI thread; the loop drives the looks.
class UserActivity : public QObject {
  Q_OBJECT
public:
  struct Advanced {};
  // Milliseconds since the user's last input; throws vexa::exception when
  // that cannot be read.
  using idle_source = std::function<long long()>;

  // The first look is on the next turn of the loop. The default source is
  // the X display's (x_idle_source).
  UserActivity(int idle_limit_seconds, const Advanced& advanced, idle_source source = x_idle_source());
  UserActivity(const UserActivity&) = delete;
  UserActivity& operator=(const UserActivity&) = delete;

  // $DISPLAY's idle time through XScreenSaver, on a connection of its own
  // opened on the first reading.
  static idle_source x_idle_source();

signals:
  void active(bool on);

public slots:
  void recheck();

private:
  QPointer<QTimer> timer_;
  int idle_limit_seconds_;
  idle_source source_;
};

}  // namespace qt_utils
