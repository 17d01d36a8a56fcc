#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "base/core/exception.h"

namespace vexa {

// Base of objects shared between threads of one module and held by
// refc_obj. A new object has count 0; the first holder takes it to 1.
class refc_obj_class {
public:
  refc_obj_class() = default;
  virtual ~refc_obj_class() = default;
  refc_obj_class(const refc_obj_class&) = delete;
  refc_obj_class& operator=(const refc_obj_class&) = delete;

  void refc_add() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  // At 0 the object ends through destroy_base_.
  void refc_release() noexcept {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy_base_(this);
  }
  int32_t refc_count() const noexcept { return count_.load(std::memory_order_acquire); }
  // Adds a reference unless the count has already reached 0 (the object is
  // ending), so that a weak reference never brings an ending object back.
  bool refc_try_add() noexcept {
    int32_t count = count_.load(std::memory_order_relaxed);
    while (count > 0) {
      if (count_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return true;
    }
    return false;
  }

  // Called when the count has dropped to 0: deletes the object unless its
  // destroy_hook says it has taken care of its own end.
  static void destroy_base_(refc_obj_class* obj) noexcept;

protected:
  // Returns true when the object ends by itself (for example by handing its
  // deletion to another thread); the base returns false.
  virtual bool destroy_hook() { return false; }

private:
  std::atomic<int32_t> count_{0};
};

// Holder of one reference to a T derived from refc_obj_class.
template <class T>
class refc_obj {
public:
  refc_obj() = default;
  explicit refc_obj(T* p) : p_(p) {
    if (p_) base(p_)->refc_add();
  }
  refc_obj(const refc_obj& other) : refc_obj(other.p_) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  refc_obj(const refc_obj<U>& other) : refc_obj(other.raw()) {}
  refc_obj(refc_obj&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  refc_obj& operator=(const refc_obj& other) {
    assign(other.p_);
    return *this;
  }
  refc_obj& operator=(refc_obj&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ~refc_obj() { reset(); }

  void reset() noexcept {
    T* old = std::exchange(p_, nullptr);
    if (old) base(old)->refc_release();
  }
  void reset(T* p) { assign(p); }

  // Throws vexa::exception::function("get") when empty.
  T* get() const {
    if (!p_) throw exception::function("get");
    return p_;
  }
  T* raw() const noexcept { return p_; }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

private:
  static refc_obj_class* base(T* p) { return p; }

  // The new object gains its reference before the old one can end, so
  // assigning a holder to itself or to a part of its own object is safe.
  void assign(T* p) {
    if (p) base(p)->refc_add();
    reset();
    p_ = p;
  }

  T* p_ = nullptr;
};

// A reference of any kind, carried as plain pointers: the object, a
// function that adds a reference to it and one that drops the reference
// of a holder. The raw form moves a reference in and out without owning it.
struct refc_voidp_raw {
  using add_ref_fn = void (*)(void* object);
  using release_fn = void (*)(refc_voidp_raw* holder);

  void* object = nullptr;
  add_ref_fn add_ref = nullptr;
  release_fn release = nullptr;

  // Drops the reference (when there is an object) and leaves the triple
  // empty.
  void reset();
  void swap(refc_voidp_raw& other) noexcept;
};

// Owning form of refc_voidp_raw: copies add a reference, destruction drops
// one.
class refc_voidp {
public:
  refc_voidp() = default;
  refc_voidp(const refc_voidp& other);
  refc_voidp& operator=(const refc_voidp& other);
  ~refc_voidp();

  // A new reference to obj, an object derived from refc_obj_class.
  template <class T>
  static refc_voidp of(T* obj) {
    refc_voidp result;
    if (obj) {
      refc_obj_class* base = obj;
      base->refc_add();
      result.raw_ = {base, &add_ref_refc, &release_refc};
    }
    return result;
  }

  void* object() const noexcept { return raw_.object; }
  void reset() { raw_.reset(); }
  void swap(refc_voidp& other) noexcept { raw_.swap(other.raw_); }
  // Drops the current reference, then takes over the one in raw (which is
  // left empty) without adding a reference.
  void adopt(refc_voidp_raw& raw);
  // Hands this reference to raw without changing counts; this is left
  // empty. Whatever raw held before is dropped.
  void move_into(refc_voidp_raw& raw);

private:
  static void add_ref_refc(void* object);
  static void release_refc(refc_voidp_raw* holder);

  refc_voidp_raw raw_;
};

// The block behind a refc: the count first, then the value, so that a
// holder handed across a module boundary as one pointer finds both.
template <class T>
struct reference_counted {
  template <class... A>
  explicit reference_counted(A&&... args) : value(std::forward<A>(args)...) {}

  std::atomic<int32_t> count{1};
  T value;
};

// Counted holder of a plain value (a format, a record) that several owners
// share and that needs no virtual table of its own. Copies share the one
// value; the last holder to let go deletes the block. Writes through one
// holder are seen by all, so sharing owners agree on who may write.
template <class T>
class refc {
public:
  // Empty: holds no value.
  refc() = default;
  refc(const refc& other) noexcept : block_(other.block_) {
    if (block_) block_->count.fetch_add(1, std::memory_order_relaxed);
  }
  refc(refc&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  refc& operator=(const refc& other) noexcept {
    refc(other).swap(*this);
    return *this;
  }
  refc& operator=(refc&& other) noexcept {
    refc(std::move(other)).swap(*this);
    return *this;
  }
  ~refc() { reset(); }

  // A new block holding T(args...), with this holder its one reference.
  template <class... A>
  static refc make(A&&... args) {
    refc result;
    result.block_ = new reference_counted<T>(std::forward<A>(args)...);
    return result;
  }

  void reset() noexcept {
    reference_counted<T>* old = std::exchange(block_, nullptr);
    if (old && old->count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete old;
  }
  void swap(refc& other) noexcept { std::swap(block_, other.block_); }

  // Throws vexa::exception::function("get") when empty.
  T* get() const {
    if (!block_) throw exception::function("get");
    return &block_->value;
  }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  explicit operator bool() const noexcept { return block_ != nullptr; }
  // Holders of the value, 0 when empty.
  int32_t use_count() const noexcept { return block_ ? block_->count.load(std::memory_order_acquire) : 0; }

private:
  reference_counted<T>* block_ = nullptr;
};

// Live-object counters of the library, for the debug dump.
extern std::atomic<int32_t> g_ptask_counter;
extern std::atomic<int32_t> g_fut_queue_counter;
extern std::atomic<int32_t> g_pnetstream_counter;
extern std::atomic<int32_t> g_pnetmtstream_counter;
extern std::atomic<int32_t> g_psemaphore_counter;
extern std::atomic<int32_t> g_pevent_counter;

}  // namespace vexa

namespace vexa_abi {

// Base of every interface that crosses a module boundary. The implementing
// module decides what release does at zero; nobody deletes through this base.
class refc_obj_class {
public:
  virtual void add_ref() = 0;
  virtual void release() = 0;

protected:
  refc_obj_class() = default;
  ~refc_obj_class() = default;
  refc_obj_class(const refc_obj_class&) = default;
  refc_obj_class& operator=(const refc_obj_class&) = default;
};

// Holder of one reference to a cross-module interface T.
template <class T>
class refc_obj {
public:
  refc_obj() = default;
  // Adds a reference to p.
  explicit refc_obj(T* p) : p_(p) {
    if (p_) p_->add_ref();
  }
  refc_obj(const refc_obj& other) : refc_obj(other.p_) {}
  refc_obj(refc_obj&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  refc_obj& operator=(const refc_obj& other) {
    if (other.p_) other.p_->add_ref();
    reset();
    p_ = other.p_;
    return *this;
  }
  refc_obj& operator=(refc_obj&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ~refc_obj() { reset(); }

  // The holder is empty before the interface hears of the release, so a
  // release that reaches back into this holder finds it empty.
  void reset() {
    T* old = std::exchange(p_, nullptr);
    if (old) old->release();
  }

  // Throws vexa::exception::function("get") when empty.
  T* get() const {
    if (!p_) throw vexa::exception::function("get");
    return p_;
  }
  T* raw() const noexcept { return p_; }
  T* operator->() const { return get(); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

private:
  T* p_ = nullptr;
};

}  // namespace vexa_abi
