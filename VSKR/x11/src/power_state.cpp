#include "vskr_x11/power_state.h"

#include <unistd.h>

#include <cstdio>
#include <map>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/threads/time.h"
#include "flags/item.h"
#include "platform_x11/power_screen_saver.h"
#include "platform_x11/power_sleep_inhibitor.h"

// Last: X's macros take common names.
#include <X11/X.h>

namespace vskr::x11 {
namespace {

const flag::item g_power_management("2022-11-25 LIB-1301 power management", false);

const vexa::errlog& log() {
  static const vexa::errlog channel("pwr");
  return channel;
}

std::string hex(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

// Display sleep and user activity both mean "keep the screen saver off"
// on X11: each such assertion is one suspension on the facility's own
// connection. System sleep is a logind lock, held by its descriptor.
class x11_power_facility : public power_facility {
public:
  x11_power_facility() {
    try {
      saver_ = std::make_unique<platform_x11::screen_saver_control>();
    } catch (const vexa::exception& e) {
      log().log_fmt_s("no display for the screen saver: %1%", e.description());
    }
  }

  ~x11_power_facility() override {
    for (const auto& [id, held] : held_) {
      if (held.fd >= 0) ::close(held.fd);
    }
  }

  uint32_t create_assertion(const std::string& type, const std::string& name, uint32_t& id) override {
    if (type == "PreventSystemSleep") {
      const platform_x11::sleep_inhibitor_result lock = platform_x11::inhibit_sleep("Quor Lumvar", name);
      if (lock.error != 0) {
        log().log_fmt_s("logind inhibit failed: %1%", lock.message);
        return lock.error;
      }
      if (lock.fd >= 0) id = keep({lock.fd});
      return 0;
    }
    if (!saver_) return BadImplementation;
    if (const int error = saver_->suspend()) return static_cast<uint32_t>(error);
    id = keep({-1});
    return 0;
  }

  void release_assertion(uint32_t id) override {
    const auto found = held_.find(id);
    if (found == held_.end()) return;
    if (found->second.fd >= 0) {
      ::close(found->second.fd);
    } else if (saver_) {
      saver_->resume();
    }
    held_.erase(found);
  }

  uint32_t declare_user_activity(const std::string&, uint32_t&) override {
    if (!saver_) return BadImplementation;
    return static_cast<uint32_t>(saver_->reset());
  }

private:
  struct held {
    int fd;  // the logind lock, or -1 for a screen saver suspension
  };

  uint32_t keep(held what) {
    const uint32_t id = next_id_++;
    held_.emplace(id, what);
    return id;
  }

  std::unique_ptr<platform_x11::screen_saver_control> saver_;
  std::map<uint32_t, held> held_;
  uint32_t next_id_ = 1;
};

const char* const k_display_sleep = "NoDisplaySleepAssertion";
const char* const k_system_sleep = "PreventSystemSleep";
const char* const k_user_active = "UserIsActive";
const char* const k_grabbing = "VSKR desktop grabbing";

}  // namespace

std::unique_ptr<power_facility> make_x11_power_facility() { return std::make_unique<x11_power_facility>(); }

x11_power_state::x11_power_state(std::unique_ptr<power_facility> facility) : facility_(std::move(facility)) {}

x11_power_state::~x11_power_state() {
  if (started_) stop();
}

void x11_power_state::start() {
  started_ = true;
  managed_ = g_power_management.enabled();
  if (managed_) {
    hold(dis_, "dis", k_display_sleep, k_grabbing);
    hold(sys_, "sys", k_system_sleep, "VSKR user is connected");
    hold(usr_, "usr", k_user_active, k_grabbing);
    user_activity();
  } else {
    facility_->create_assertion(k_display_sleep, k_grabbing, plain_display_);
    facility_->create_assertion(k_user_active, k_grabbing, plain_user_);
  }
}

void x11_power_state::hold(uint32_t& id, const char* tag, const char* type, const char* name) {
  if (id != 0) return;
  const uint32_t result = facility_->create_assertion(type, name, id);
  if (result != 0) {
    vexa::fmt line("error setting %1%: 0x%2%");
    line.add(tag).add(hex(result));
    log().log(line.str());
  }
}

void x11_power_state::user_activity() {
  if (!managed_) return;
  const int64_t now = vexa::relative_time();
  const int64_t t = now + activity_interval_ms_ + 1;
  if (t - last_activity_ > activity_interval_ms_) {
    last_activity_ = t;
    log().log_fmt("wake up");
    const uint32_t result = facility_->declare_user_activity(k_user_active, activity_id_);
    if (result != 0) log().log_fmt_s("error setting display: 0x%1%", hex(result));
  }
  if (t - last_momentary_ > momentary_interval_ms_) {
    last_momentary_ = t;
    uint32_t momentary = 0;
    const uint32_t result = facility_->create_assertion(k_user_active, "VSKR user is active", momentary);
    if (result == 0) {
      if (momentary != 0) facility_->release_assertion(momentary);
    } else {
      log().log_fmt_s("error setting display: 0x%1%", hex(result));
    }
  }
}

void x11_power_state::release(uint32_t& id) {
  if (id == 0) return;
  facility_->release_assertion(id);
  id = 0;
}

void x11_power_state::stop() {
  started_ = false;
  log().log_fmt("stop");
  release(sys_);
  release(usr_);
  release(dis_);
  release(activity_id_);
  release(plain_display_);
  release(plain_user_);
}

}  // namespace vskr::x11
