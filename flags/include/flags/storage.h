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

// One entry of the text form ("CT", "DF", ...) as the value a storage or a
// resolver is handed: only is_default() and enabled() carry anything.
class text_form_value final : public item_api {
public:
  explicit text_form_value(const std::string& entry)
      : at_default_(!entry.empty() && entry[0] == 'D'), on_(entry.size() > 1 && entry[1] == 'T') {}
  text_form_value(bool at_default, bool on) : at_default_(at_default), on_(on) {}

  int version() const override { return 2; }
  bool enabled() const override { return on_; }
  bool is_default() const override { return at_default_; }
  void set(bool, bool) override {}
  const char* tag() const override { return nullptr; }
  int32_t in_binary() const override { return 0; }
  bool in_script() const override { return false; }
  bool default_value() const override { return false; }

private:
  bool at_default_;
  bool on_;
};

// A new, empty in-memory storage.
item_storage_ex_api* create_cgi();

}  // namespace flag
