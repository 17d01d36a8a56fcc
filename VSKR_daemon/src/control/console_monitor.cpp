#include "daemon/console_monitor.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/threads/locks.h"

namespace daemon_impl {
namespace {

const vexa::errlog monitor_log("monitor");

using control_ref = vexa::refc_obj<os_proc_ctrl>;
using receiver_ref = vexa::refc_obj<os_proc_cb>;

// A control is named by its address, as an unsigned number in the maps and
// as the standard pointer text in the log.
uintptr_t identity_of(const os_proc_ctrl* control) { return reinterpret_cast<uintptr_t>(control); }

std::string identity_text(const os_proc_ctrl* control) {
  std::ostringstream text;
  text << static_cast<const void*>(control);
  return text.str();
}

void log_line(const char* text, std::initializer_list<std::string> arguments) {
  vexa::fmt line(text);
  for (const std::string& argument : arguments) line.add(argument);
  monitor_log.log(line.str());
}

// A receiver's failure must not undo the monitor's own bookkeeping.
template <class F>
void tell(F&& call) {
  try {
    call();
  } catch (...) {
  }
}

// The console's owner and the watched programs of each session. Shared with
// the monitored receivers, which may outlive a test's own monitor.
struct console_record {
  vexa::rec_mutex lock;
  std::map<std::string, std::map<uintptr_t, control_ref>> watched;
  vexa::fut<std::string> change;
  std::string owner;

  // With lock held.
  void forget(uintptr_t identity) {
    for (auto& [session_key, controls] : watched) controls.erase(identity);
  }
};

// Forwards every event of one program to the receiver it wraps, and keeps
// that program in the console record from its start until its end, so that
// a console change can stop it.
class cb_ final : public os_proc_cb {
public:
  cb_(std::shared_ptr<console_record> record, receiver_ref wrapped, control_ref control)
      : record_(std::move(record)),
        wrapped_(std::move(wrapped)),
        control_(std::move(control)),
        identity_(identity_of(control_.raw())),
        identity_text_(identity_text(control_.raw())) {}

  // Forwarded, although a bare os_proc_cb drops them: a watched program's
  // output belongs to its caller as much as an unwatched one's.
  void starting() override {
    if (const receiver_ref wrapped = held()) tell([&] { wrapped->starting(); });
  }
  void cout(const std::string& text) override {
    if (const receiver_ref wrapped = held()) tell([&] { wrapped->cout(text); });
  }

  void session(const std::string& session_key) override {
    receiver_ref wrapped;
    {
      vexa::rec_lock hold(record_->lock);
      session_key_ = session_key;
      wrapped = wrapped_;
    }
    if (wrapped) tell([&] { wrapped->session(session_key); });
  }

  void started(uint64_t pid) override {
    receiver_ref wrapped;
    std::string session_key;
    {
      vexa::rec_lock hold(record_->lock);
      wrapped = wrapped_;
      session_key = session_key_;
    }
    log_line("started: %1% pid: %2% sid: %3%", {identity_text_, std::to_string(pid), session_key});
    if (wrapped) tell([&] { wrapped->started(pid); });

    control_ref to_stop;
    {
      vexa::rec_lock hold(record_->lock);
      // Checked again under the lock: a final event may have ended the
      // program meanwhile, and an ended program is never recorded.
      if (session_key_.empty() || !control_) return;
      if (session_key_ == record_->owner) {
        record_->watched[session_key_][identity_] = control_;
        return;
      }
      to_stop = control_;
    }
    // Its session does not own the console.
    log_line("wrong session: %1% terminating ...", {identity_text_});
    try {
      to_stop->stop();
    } catch (...) {
      log_line("failed to call terminate for %1%", {identity_text_});
    }
  }

  void error(const char* message) override {
    if (const receiver_ref wrapped = finish()) tell([&] { wrapped->error(message); });
  }

  void stopped(int32_t exit_code) override {
    if (const receiver_ref wrapped = finish()) tell([&] { wrapped->stopped(exit_code); });
  }

private:
  receiver_ref held() {
    vexa::rec_lock hold(record_->lock);
    return wrapped_;
  }

  // The end of the program's life: the wrapped receiver once (empty on any
  // later call), and the program no longer watched.
  receiver_ref finish() {
    receiver_ref wrapped;
    control_ref control;
    vexa::rec_lock hold(record_->lock);
    wrapped = std::move(wrapped_);
    control = std::move(control_);
    record_->forget(identity_);
    // The references end after the lock: a control's end may reach back
    // into the monitor.
    hold.unlock();
    control.reset();
    return wrapped;
  }

  const std::shared_ptr<console_record> record_;
  // These three under record_->lock.
  receiver_ref wrapped_;
  control_ref control_;
  std::string session_key_;
  const uintptr_t identity_;
  const std::string identity_text_;
};

class os_sys_console_impl final : public os_sys_console {
public:
  vexa::fut<std::string> current(std::string& owner) override {
    vexa::rec_lock hold(record_->lock);
    owner = record_->owner;
    return record_->change;
  }

  bool is_current(const std::string& session_key) override {
    vexa::rec_lock hold(record_->lock);
    return !record_->owner.empty() && record_->owner == session_key;
  }

  void switch_to(const std::string& session_key) override {
    if (session_key.empty()) return;
    std::vector<std::pair<std::string, control_ref>> to_stop;
    std::string identities;
    vexa::fut<std::string> taken;
    {
      vexa::rec_lock hold(record_->lock);
      if (session_key == record_->owner) return;
      std::map<std::string, std::map<uintptr_t, control_ref>> kept;
      for (auto& [key, controls] : record_->watched) {
        if (key == session_key) {
          kept[key] = std::move(controls);
          continue;
        }
        for (auto& [identity, control] : controls) {
          std::string text = identity_text(control.raw());
          if (!identities.empty()) identities += ",";
          identities += text;
          to_stop.emplace_back(std::move(text), std::move(control));
        }
      }
      record_->watched = std::move(kept);
      record_->owner = session_key;
      taken = record_->change;
      record_->change = vexa::fut<std::string>();
    }
    log_line("new console: %1% terminating other procs: %2%", {session_key, identities});
    // Outside the lock, so that a stop that comes back into the monitor
    // cannot deadlock.
    for (auto& [text, control] : to_stop) {
      try {
        control->stop();
      } catch (...) {
        log_line("failed to call terminate for %1%", {text});
      }
    }
    to_stop.clear();
    try {
      taken.set(session_key);
    } catch (...) {
    }
  }

  void monitor(const std::map<std::string, std::string>& parameters, const control_ref& control,
               receiver_ref& receiver) override {
    const auto found = parameters.find("session_switch");
    if (found == parameters.end() || found->second.empty()) return;
    log_line("watching: %1%", {identity_text(control.raw())});
    receiver = receiver_ref(new cb_(record_, receiver, control));
  }

private:
  const std::shared_ptr<console_record> record_ = std::make_shared<console_record>();
};

}  // namespace

os_sys_console& os_sys_console::get() {
  // Never destroyed: receivers and stops may reach it until the process ends.
  static os_sys_console* const instance = new os_sys_console_impl;
  return *instance;
}

std::unique_ptr<os_sys_console> os_sys_console::make() { return std::make_unique<os_sys_console_impl>(); }

}  // namespace daemon_impl
