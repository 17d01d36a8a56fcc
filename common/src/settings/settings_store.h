#pragma once

// What the settings store and the settings schema share: the declared
// items, the process-wide registry that holds them and the reads and
// writes at one origin. Not part of the module's interface.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "common/config/configuration.h"

namespace quor_lumvar::settings_store {

// The type of an item, as the values of its key are held: booleans and
// exists items as the numbers 0 and 1, numbers as 64-bit numbers, texts
// and folders as strings.
enum item_type : int32_t {
  type_boolean = 0,
  type_text = 1,
  type_number = 2,
  type_folder = 3,
  type_exists = 4,
};

// Where the command line can give an item's value.
struct cmd_binding {
  cmd_binding(std::string binding_path, std::string binding_neq, std::string binding_on_empty);

  // The event word, the plug-in name and the command-line key, joined with
  // dots; relative to the CommandLine path.
  std::string path;
  // For boolean items: a present value equal to this reads false, any
  // other true. Empty: the value is converted as it is.
  std::string neq;
  // Stands for a value that is present but empty.
  std::string on_empty;
  // path split into member names once (relative_member_names).
  std::vector<std::string> members;
};

// One declared key. Items do not change once they are in the registry.
struct schema_item {
  // False when the item's fix flag is off: only its default is readable.
  bool enabled = true;
  // For the GUI only; the store writes read-only items as any other.
  bool readonly = false;
  // For connect options, the length of the plug-in name plus one: the
  // option's own name is the key from there on. 0 for other items.
  int32_t connect_option_offset = 0;
  // Of the class "features": read from the session's features, never from
  // the stored preferences.
  bool is_feature = false;
  std::vector<cmd_binding> command_bindings;
  int32_t type = type_text;
};

// The member names of a path relative to an origin path (a key, a
// binding's path), for reading the state tree without taking the joined
// path apart again; none when a piece is not a plain member name (empty,
// or holding "["), and the path is then read as text.
std::vector<std::string> relative_member_names(const std::string& path);

// The text of a value in the item's type: "true"/"false" for booleans, the
// decimal form for numbers, "1" or "" for exists items; "" for a value of
// a form the type does not read.
std::string value_to_text(int32_t type, const quorjson::element& value);
// The value a text stands for in the item's type. Numbers take the leading
// decimal digits (with sign) and 0 when there are none.
quorjson::element text_to_value(int32_t type, const std::string& text);

// The settings configuration, over the whole state tree. Throws
// vexa::exception ("settings") before start-up.
vexa::refc_obj<configuration_i> configuration();

// The item of key, or none.
std::shared_ptr<const schema_item> find_item(const std::string& key);
// False, inserting nothing, when key is declared already.
bool insert_item(const std::string& key, std::shared_ptr<const schema_item> item);
bool has_item(const std::string& key);
// The next automatic order: 1000, 1001, ... from start-up on.
int32_t next_automatic_order();

// Writes value at origin for item through the given origin paths, as a
// store instance does (the value normalised to the item's type); false
// when it cannot be written there. Does not announce the change.
bool write_at(const std::vector<std::string>& paths, const schema_item& item, const std::string& key,
              const quorjson::element& value, int32_t origin);
// The default paths that start-up gives the root and every session.
const std::vector<std::string>& default_paths();

}  // namespace quor_lumvar::settings_store
