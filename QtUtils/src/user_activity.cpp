#include "QtUtils/user_activity.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "base/log/errlog.h"
#include "platform_idle/x_idle_time.h"

namespace qt_utils {

UserActivity::UserActivity(int idle_limit_seconds, const Advanced&, idle_source source)
    : timer_(new QTimer(this)), idle_limit_seconds_(idle_limit_seconds), source_(std::move(source)) {
  timer_->setSingleShot(true);
  connect(timer_.data(), &QTimer::timeout, this, &UserActivity::recheck);
  QTimer::singleShot(0, this, &UserActivity::recheck);
}

UserActivity::idle_source UserActivity::x_idle_source() {
  auto display = std::make_shared<std::unique_ptr<platform_idle::x_idle_time>>();
  return [display] {
    if (!*display) *display = std::make_unique<platform_idle::x_idle_time>();
    return (*display)->idle_ms();
  };
}

void UserActivity::recheck() {
  bool on = true;
  if (idle_limit_seconds_ > 0) {
    long long idle_ms = 0;
    try {
      idle_ms = source_();
    } catch (const std::exception& e) {
      // Nothing would make a later reading work: the watcher stays quiet,
      // and the user counts as neither active nor idle.
      static const vexa::errlog log("user_activity");
      log.log_fmt_s("no idle time, not watching: %1%", e.what());
      return;
    }
    const long long idle_seconds = idle_ms / 1000;
    long long next_seconds = 1;
    if (idle_seconds < idle_limit_seconds_)
      next_seconds = std::min<long long>(idle_limit_seconds_ - idle_seconds, 60);
    else
      on = false;
    if (timer_) timer_->start(static_cast<int>(next_seconds * 1000));
  }
  emit active(on);
}

}  // namespace qt_utils
