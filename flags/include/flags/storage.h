#pragma once

#include <string>

#include "flags/item.h"

namespace flag {

// Where the stored values of flags live, by storage key.
class item_storage_api {
public:
  virtual ~item_storage_api() = default;

  // Records the state of value: only its is_default() and enabled() count.
  virtual void set(const std::string& key, item_api* value) = 0;
  // 1 stored on, -1 stored off, 0 nothing stored.
  virtual int get(const std::string& key) = 0;
};

// A storage whose entries travel as the flag text form
// "key=CT&key=DF": "C" a stored value or "D" back to the default, then "T" on
// or "F" off, keys in ascending order.
class item_storage_ex_api : public item_storage_api {
public:
  // The text form of the entries, which are emptied. The window handle is
  // not used.
  virtual std::string save(void* parent_window) = 0;
  // Checks the whole text form, then hands each entry in key order to the
  // resolver's store(). Throws "load" on a malformed text, storing nothing.
  virtual void load(init_item_api* resolver, const std::string& text) const = 0;
};

// A new, empty in-memory storage.
item_storage_ex_api* create_cgi();

}  // namespace flag
