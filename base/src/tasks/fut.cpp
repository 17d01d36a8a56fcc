#include "base/tasks/fut.h"

#include <cstdint>
#include <tuple>

#include "base/threads/semaphore.h"

namespace vexa {

namespace {

// The continuation of `then`: hands the runnable to its executor once.
struct then_record {
  executor ex;
  runnable r;
};

void then_fire(void* target) {
  std::unique_ptr<then_record> record(static_cast<then_record*>(target));
  record->ex.execute(record->r);
}

void then_fire_on_exception(void* target, const char*) { then_fire(target); }

void post_semaphore(void* target) { static_cast<semaphore*>(target)->post(); }
void post_semaphore_on_exception(void* target, const char*) { post_semaphore(target); }

}  // namespace

bool fut_state_base::notify_order::operator()(const xapi_fut_notify& a, const xapi_fut_notify& b) const {
  const auto words = [](const xapi_fut_notify& n) {
    return std::make_tuple(reinterpret_cast<uintptr_t>(n.target), reinterpret_cast<uintptr_t>(n.on_value),
                           reinterpret_cast<uintptr_t>(n.on_exception));
  };
  return words(a) < words(b);
}

fut_state_base::~fut_state_base() {
  if (!notify_) return;
  for (const xapi_fut_notify& record : *notify_) {
    if (record.on_value != &then_fire) continue;
    std::unique_ptr<then_record> never_fired(static_cast<then_record*>(record.target));
    delete_unrun(never_fired->r);
  }
}

fut_status fut_state_base::status() {
  rec_lock lock(mutex_);
  return status_;
}

void fut_state_base::check_pending() const {
  if (status_ != fut_pending) throw exception("fut already set");
}

void fut_state_base::set_exception(const exception& e) {
  if (!fail_if_pending(e)) throw exception("fut already set");
}

bool fut_state_base::fail_if_pending(const exception& e) {
  std::unique_ptr<notify_set> waiting;
  std::string description;
  {
    rec_lock lock(mutex_);
    if (status_ != fut_pending) return false;
    error_ = std::make_unique<exception>(e);
    description = error_->description();
    waiting = std::move(notify_);
    status_ = fut_failed;
  }
  if (!waiting) return true;
  for (const xapi_fut_notify& record : *waiting) {
    try {
      record.on_exception(record.target, description.c_str());
    } catch (...) {
    }
  }
  return true;
}

void fut_state_base::notify_value(std::unique_ptr<notify_set> waiting) {
  if (!waiting) return;
  for (const xapi_fut_notify& record : *waiting) {
    try {
      record.on_value(record.target);
    } catch (...) {
    }
  }
}

const exception* fut_state_base::failure() {
  rec_lock lock(mutex_);
  if (status_ != fut_failed) return nullptr;
  if (!error_) error_ = std::make_unique<exception>();
  return error_.get();
}

void fut_state_base::check_value() {
  rec_lock lock(mutex_);
  if (status_ == fut_pending) throw exception("fut not set");
  if (status_ == fut_failed) throw exception(error_ ? *error_ : exception());
}

void fut_state_base::add_notify(const xapi_fut_notify& record, void (*on_added)(void*), void* argument,
                                bool* failed) {
  rec_lock lock(mutex_);
  if (status_ == fut_failed) {
    if (failed) *failed = true;
    return;
  }
  if (status_ != fut_pending) return;
  if (!notify_) notify_ = std::make_unique<notify_set>();
  if (notify_->count(record)) return;
  if (on_added) on_added(argument);
  notify_->insert(record);
}

bool fut_state_base::remove_notify(const xapi_fut_notify& record) {
  rec_lock lock(mutex_);
  if (status_ != fut_pending || !notify_) return false;
  return notify_->erase(record) > 0;
}

void fut_state_base::then(const executor& ex, const runnable& r) {
  {
    rec_lock lock(mutex_);
    if (status_ == fut_pending) {
      auto record = std::make_unique<then_record>(then_record{ex, r});
      if (!notify_) notify_ = std::make_unique<notify_set>();
      notify_->insert(xapi_fut_notify{record.get(), &then_fire, &then_fire_on_exception});
      record.release();
      return;
    }
  }
  ex.execute(r);
}

void fut_state_base::sync() {
  semaphore done(1, 0);
  {
    rec_lock lock(mutex_);
    if (status_ != fut_pending) return;
    if (!notify_) notify_ = std::make_unique<notify_set>();
    notify_->insert(xapi_fut_notify{&done, &post_semaphore, &post_semaphore_on_exception});
  }
  done.wait();
}

bool fut_state_base::wait(int64_t milliseconds, bool fail_on_timeout) {
  semaphore done(1, 0);
  const xapi_fut_notify record{&done, &post_semaphore, &post_semaphore_on_exception};
  {
    rec_lock lock(mutex_);
    if (status_ != fut_pending) return true;
    if (!notify_) notify_ = std::make_unique<notify_set>();
    notify_->insert(record);
  }
  if (done.wait_ms(milliseconds)) return true;
  if (!remove_notify(record)) {
    // Completed between the time-out and the removal: the completing thread
    // holds our record and posts the semaphore, which must outlive that.
    done.wait();
    return true;
  }
  if (!fail_on_timeout) return false;
  return !fail_if_pending(exception("/timeout"));
}

}  // namespace vexa
