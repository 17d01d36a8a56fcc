#pragma once

#include <atomic>
#include <cstdint>

namespace flag {

// One resolved fix flag.
class item_api {
public:
  virtual int version() const = 0;
  virtual bool enabled() const = 0;
  // True while no value is stored for the flag.
  virtual bool is_default() const = 0;
  // Stores the value (or, with reset, removes the stored value).
  virtual void set(bool reset, bool value) = 0;
  virtual const char* tag() const = 0;
  virtual int32_t in_binary() const = 0;
  virtual bool in_script() const = 0;
  virtual bool default_value() const = 0;

protected:
  ~item_api() = default;
};

using item_callback = void (*)(void* context, const char* description, item_api* record);
using problem_callback = void (*)(void* context, const char* problem, const char* description,
                                  item_api* record);

// The flag resolver, or a module's view of it. Descriptions are always full
// descriptions, never storage keys.
class init_item_api {
public:
  virtual item_api* find(const char* description) = 0;
  virtual item_api* declare(bool is_static, const char* tag, const char* description, bool default_value) = 0;
  virtual item_api* declare_in_binary(const char* description, bool default_value) = 0;
  virtual item_api* declare_in_script(bool is_static, const char* description, bool default_value) = 0;
  virtual void for_each_item(void* context, item_callback callback) = 0;
  virtual void store(const char* description, item_api* value) = 0;
  virtual item_api* declare_removed(const char* description) = 0;
  virtual void for_each_removed(void* context, item_callback callback) = 0;
  virtual void for_each_problem(void* context, problem_callback callback) = 0;

protected:
  ~init_item_api() = default;
};

// A fix flag declared by a source file: a static object whose description is
// a date (year-month-day), a ticket key and a short text, with a built-in
// default. Code branches on enabled().
class item {
public:
  item(const char* description, bool default_value);
  item(const item&) = delete;
  item& operator=(const item&) = delete;

  // The resolved answer. An item the flag system has not reached yet starts
  // it (through g_starter) and answers what the started system finds for its
  // description, or its built-in default when nothing does.
  bool enabled() const {
    const int8_t kept = kept_answer_.load(std::memory_order_relaxed);
    if (kept >= 0) [[likely]] {
      // A kept answer is 0 or 1; saying so spares the hot path turning the
      // byte into a bool.
      if (kept > 1) __builtin_unreachable();
      return static_cast<bool>(kept);
    }
    if (item_api* resolved = resolved_.load(std::memory_order_acquire)) return resolved->enabled();
    return enabled_unresolved();
  }

  // For the resolver that bound this item (g_bind): its record's answer,
  // now and after every change of it, which enabled() then reads without
  // asking the record.
  void keep_answer(bool on) { kept_answer_.store(on ? 1 : 0, std::memory_order_relaxed); }

  const char* description() const { return description_; }
  bool default_value() const { return default_; }

  // Head of the process-wide list of items not yet resolved, newest first.
  static item** first();
  // Resolves every listed item through api and empties the list.
  static void init_each_once(init_item_api* api);

  // Starts the flag system and gives its resolver; set by the resolver
  // library, which this library must not depend on. Null while that library
  // is not linked in.
  static init_item_api* (*g_starter)();
  // Binds a resolved item to its record when the record is one of the
  // resolver library's own, which then keeps the item's answer (see
  // keep_answer); leaves records of other resolvers alone. Set by the
  // resolver library like g_starter.
  static void (*g_bind)(item_api* record, item* resolved);

private:
  bool enabled_unresolved() const;

  const char* description_;
  bool default_;
  std::atomic<item_api*> resolved_ = nullptr;
  std::atomic<int8_t> kept_answer_ = -1;  // -1: no resolver keeps it
  item* next_ = nullptr;
};

}  // namespace flag
