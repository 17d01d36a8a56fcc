#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <type_traits>
#include <utility>

#include "base/core/refc.h"

namespace vexa {

class refc_obj_class_ex;

// The record behind the weak references of one object. It outlives the
// object: the object holds one weak count of its own and every weak
// reference another, and the last of them deletes the record.
class refc_obj_class_weak_data {
public:
  refc_obj_class_weak_data(const refc_obj_class_weak_data&) = delete;
  refc_obj_class_weak_data& operator=(const refc_obj_class_weak_data&) = delete;

  void weak_add() noexcept { weak_count_.fetch_add(1, std::memory_order_relaxed); }
  void weak_release() noexcept {
    if (weak_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int32_t weak_count() const noexcept { return weak_count_.load(std::memory_order_acquire); }

  // A new strong reference to the object, or null once the object's count
  // has reached 0.
  refc_obj_class_ex* lock_object() noexcept;

private:
  friend class refc_obj_class_ex;
  explicit refc_obj_class_weak_data(refc_obj_class_ex* object) : object_(object) {}
  ~refc_obj_class_weak_data() = default;

  std::atomic<int32_t> weak_count_{1};
  std::mutex mutex_;
  refc_obj_class_ex* object_;  // null once the object is destroyed
};

// A reference-counted object that can also be referenced weakly
// (refc_obj_ex).
class refc_obj_class_ex : public refc_obj_class {
public:
  refc_obj_class_ex();  // throws std::bad_alloc
  ~refc_obj_class_ex() override;

  refc_obj_class_weak_data* weak_data() const noexcept { return weak_; }

private:
  refc_obj_class_weak_data* weak_;
};

// A weak reference to a T derived from refc_obj_class_ex: it keeps the
// object's weak record, not the object. lock() turns it into a strong
// reference, empty once the object is gone.
template <class T>
class refc_obj_ex {
public:
  refc_obj_ex() = default;
  explicit refc_obj_ex(T* p) { assign(p); }
  explicit refc_obj_ex(const refc_obj<T>& strong) { assign(strong.raw()); }
  refc_obj_ex(const refc_obj_ex& other) : object_(other.object_), weak_(other.weak_) {
    if (weak_) weak_->weak_add();
  }
  refc_obj_ex(refc_obj_ex&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)), weak_(std::exchange(other.weak_, nullptr)) {}
  refc_obj_ex& operator=(const refc_obj_ex& other) {
    refc_obj_ex(other).swap(*this);
    return *this;
  }
  refc_obj_ex& operator=(refc_obj_ex&& other) noexcept {
    refc_obj_ex(std::move(other)).swap(*this);
    return *this;
  }
  ~refc_obj_ex() { release_nothrow(); }

  // Refers to p (null empties the reference).
  void assign(T* p) {
    refc_obj_class_weak_data* weak = p ? static_cast<refc_obj_class_ex*>(p)->weak_data() : nullptr;
    if (weak) weak->weak_add();
    release_nothrow();
    object_ = p;
    weak_ = weak;
  }
  // Drops the weak record and clears the reference.
  void release() noexcept {
    release_nothrow();
    object_ = nullptr;
    weak_ = nullptr;
  }
  // Drops the weak record and leaves the members as they are, for a holder
  // that is itself ending.
  void release_nothrow() noexcept {
    if (weak_) weak_->weak_release();
  }

  // A strong reference, empty when this is empty or the object is gone.
  refc_obj<T> lock() const {
    refc_obj<T> result;
    if (weak_ && weak_->lock_object()) {
      // lock_object added the reference; the holder adopts it.
      result = refc_obj<T>(object_);
      static_cast<refc_obj_class*>(object_)->refc_release();
    }
    return result;
  }
  bool empty() const noexcept { return weak_ == nullptr; }
  // The object referred to, for comparisons only: it may be gone.
  const void* identity() const noexcept { return object_; }
  void swap(refc_obj_ex& other) noexcept {
    std::swap(object_, other.object_);
    std::swap(weak_, other.weak_);
  }

private:
  T* object_ = nullptr;
  refc_obj_class_weak_data* weak_ = nullptr;
};

// The holder operations of a weak reference.
template <class T>
void refc_ex_assign(refc_obj_ex<T>& holder, T* object) {
  holder.assign(object);
}
template <class T>
void refc_ex_release(refc_obj_ex<T>& holder) noexcept {
  holder.release();
}
template <class T>
void refc_ex_release_nothrow(refc_obj_ex<T>& holder) noexcept {
  holder.release_nothrow();
}

}  // namespace vexa
