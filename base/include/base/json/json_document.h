#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/core/refc.h"
#include "base/json/json.h"

// A shared json document: one element behind a recursive mutex, with
// listeners that subscribe to paths and are told, after each batch of
// changes, which paths under theirs changed and to what.
//
// A batch of changes is a list of modify records (path and value, a null
// value meaning removal). It is expanded into one flat map from concrete
// paths to values, ordered by the bytes of the paths: containers are
// entered as empty containers followed by their items, and "[]" (append)
// steps are numbered against the document as it was before the batch. The
// map is applied in path order, and each listener whose path is a plain
// byte prefix of an entry's path (the empty path matches all) collects the
// pair (the rest of the entry's path, the entry's value).

namespace quorjson {

// (path relative to the listener's path, new value; null for a removal).
using change_list = std::vector<std::pair<std::string, element>>;
// Concrete path to value, ordered by the bytes of the paths.
using expansion_map = std::map<std::string, element>;
// Change records in the order they were made.
using modify_list = std::deque<modify>;

// A listener of a shared document.
class i_dom_notify_sink : public virtual vexa::refc_obj_class {
public:
  // Called once per batch that touched the listener's path, with the
  // document's mutex held and on the thread that applied the batch. It may
  // call back into the document on that thread but must not wait for
  // another thread that uses it. An exception reaches the caller of set or
  // commit; the changes stay applied and later listeners are not told.
  virtual void notify(const change_list& changes) = 0;
};

class i_dom : public vexa::refc_obj_class {
public:
  // A batch of changes, holding the document's mutex from its start until
  // it is committed, cancelled or destroyed: use it on the thread that
  // started it, and briefly.
  class i_modify {
  public:
    i_modify() = default;
    // Drops pending records and lets go of the document.
    virtual ~i_modify() = default;
    i_modify(const i_modify&) = delete;
    i_modify& operator=(const i_modify&) = delete;

    // The live value under the batch's prefix (pending records are not
    // seen), or none. Throws vexa::exception::function("get") once the
    // batch was committed or cancelled.
    virtual const element* get(const std::string& path) = 0;
    // Adds a record for the path under the batch's prefix and returns its
    // value to fill in; left null, the record removes the path. Valid
    // until the batch ends. After commit or cancel it records to no effect.
    virtual element& set(const std::string& path) = 0;
    // Drops the records and lets go of the document.
    virtual void cancel() = 0;
    // Applies the records as one batch, then lets go of the document, also
    // when a listener throws.
    virtual void commit() = 0;
  };

  // Adds listener under path; a null listener is ignored. With
  // notify_now and a value at path, the listener is told once, after the
  // mutex is released, with the pair (empty path, copy of the value).
  virtual void add_listener(const std::string& path, const vexa::refc_obj<i_dom_notify_sink>& listener,
                            bool notify_now) = 0;
  virtual void remove_listener(const std::string& path, const vexa::refc_obj<i_dom_notify_sink>& listener) = 0;

  // A batch of this one record. A null value removes the path.
  virtual void set(const std::string& path, const element& value) = 0;
  virtual void set_number(const std::string& path, int64_t value) = 0;
  virtual void set_string(const std::string& path, const std::string& value) = 0;

  // A copy of the value at path, or null.
  virtual element get(const std::string& path) = 0;
  // Copies the value at path into out; false, out untouched, when there is
  // none. One locked read: no batch is made.
  virtual bool get_value(const std::string& path, element& out) = 0;
  // The same for the path of these member names (element::c_get_members).
  virtual bool get_member_value(std::span<const std::string* const> names, element& out) = 0;
  // The number at path (*found set), else fallback (*found cleared).
  virtual int64_t get_number(const std::string& path, bool* found, int64_t fallback) = 0;
  // The string at path (*found set), else fallback (*found cleared); a
  // string held in a netbuf counts as no string.
  virtual std::string get_string(const std::string& path, bool* found, const std::string& fallback) = 0;

  // The whole document as nested HTML lists.
  virtual std::string dump_html() = 0;

  // Starts a batch whose paths are taken under prefix; it holds the
  // document's mutex until it ends.
  virtual std::unique_ptr<i_modify> modify(const std::string& prefix) = 0;
};

// A new document holding a copy of value.
vexa::refc_obj<i_dom> create_dom(const element& value);

// Expands records in order against document into map. A record with a
// value is expanded at its concrete path (element_path_expand), a removal
// is entered at its path as given. A later entry for a path replaces an
// earlier one.
//
// A removal creates nothing on the way to its path: removing a.b from a
// document without a leaves it so.
void element_modify_expand(const element& document, const modify_list& records, expansion_map& map);

// The concrete path of path in document. Where a step leads through
// something that is not an object, map gets an empty object there; a step
// "name[]" becomes "name[N]" with N the current length of that array (0,
// with an empty array entered into map, when there is none). A non-empty
// index ("name[2]", "name[+2]") is kept as written; "name[+]" appends like
// "name[]".
std::string element_path_expand(const element& document, const std::string& path, expansion_map& map);

// Enters value at path into map, flattened: a container as an empty
// container followed by each item at path[i] or path.key (key alone at the
// empty path), anything else as a copy.
void modify_expand(const std::string& path, const element& value, expansion_map& map);

}  // namespace quorjson
