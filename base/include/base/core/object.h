#pragma once

#include <atomic>
#include <cstdint>
#include <map>

#include "base/core/exception.h"
#include "base/threads/locks.h"

namespace vexa {

// The process-wide registry behind object<T>: every managed object by its
// start address, with its count cell, its size and its deleter. Handles to
// an object and to a part of it (a member) share one count.
class object_registry {
public:
  // Knows how to end one managed object.
  class t_deleter {
  public:
    virtual void destroy() = 0;
    virtual ~t_deleter() = default;
    t_deleter() = default;
    t_deleter(const t_deleter&) = delete;
    t_deleter& operator=(const t_deleter&) = delete;
  };

  struct entry {
    std::atomic<int32_t>* count;
    uint32_t* size;
    t_deleter* deleter;
  };

  // Guards the map, and every count cell that may reach 0 or come back
  // from a raw pointer; both are made by init_object. Copies and releases
  // that are not the last count without it, as every message pays them.
  static rec_mutex* m_hsem;
  static std::map<uintptr_t, entry>* m_objects;

  // Enters p (size bytes) or finds the registered object it belongs to and
  // returns its count cell, increased by one. Takes deleter over: it
  // becomes the entry's deleter or is deleted.
  static std::atomic<int32_t>* acquire(const void* p, uint32_t size, t_deleter* deleter);
  // For a count that a live handle holds above 0.
  static void add_ref(std::atomic<int32_t>* count);
  // Drops one reference; the last one removes the entry and ends the
  // object, outside m_hsem, and returns true.
  static bool release(const void* p, std::atomic<int32_t>* count);
};

// Makes the registry; later calls do nothing. Start-up calls it; the
// registry also makes itself on first use.
void init_object();

// A handle to a T managed by the object registry. All handles to one
// object, or to objects that lie inside one another, share its count; the
// object is deleted when the last of them goes, on that thread.
template <class T>
class object {
public:
  using t_deleter = object_registry::t_deleter;

  object() = default;
  // A null p gives an empty handle (the deleter is deleted). Without a
  // deleter the object is deleted as a T.
  explicit object(T* p, t_deleter* deleter = nullptr) {
    if (!p) {
      delete deleter;
      return;
    }
    if (!deleter) deleter = new deleter_of(p);
    count_ = object_registry::acquire(p, sizeof(T), deleter);
    p_ = p;
  }
  // A copy of an empty handle is empty.
  object(const object& other) : p_(other.p_), count_(other.count_) {
    if (p_) AddRef();
  }
  object& operator=(const object& other) {
    object copy(other);
    std::swap(p_, copy.p_);
    std::swap(count_, copy.count_);
    return *this;
  }
  virtual ~object() {
    if (!p_) return;
    try {
      Release();
    } catch (...) {
    }
  }

  // Adds a reference. Throws vexa::exception::function("AddRef") when empty.
  void AddRef() {
    if (!p_) throw exception::function("AddRef");
    object_registry::add_ref(count_);
  }
  // Drops a reference; the handle becomes empty when it was the last one.
  // Throws vexa::exception::function("Release") when empty.
  void Release() {
    if (!p_) throw exception::function("Release");
    if (object_registry::release(p_, count_)) {
      p_ = nullptr;
      count_ = nullptr;
    }
  }

  // Throws vexa::exception::function("get") when empty.
  T* get() const {
    if (!p_) throw exception::function("get");
    return p_;
  }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

private:
  class deleter_of : public t_deleter {
  public:
    explicit deleter_of(T* p) : p_(p) {}
    void destroy() override { delete p_; }

  private:
    T* p_;
  };

  T* p_ = nullptr;
  std::atomic<int32_t>* count_ = nullptr;
};

}  // namespace vexa
