#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"

// The one value type that the state tree, RPC, settings, plug-in options and
// metrics carry: a JSON-like tree of eight kinds. There are no fractions and
// no booleans; true and false travel as the numbers 1 and 0.
//
// Paths address values inside an element: steps separated by ".", each a
// member name, a bracketed index or a member name followed by a bracketed
// index ("a.list[2].b"). "[]" is the last element (and appends when
// writing), "[+n]" inserts before position n when writing, "[+]" inserts at
// the front when writing and is "[]" otherwise.
// Reading a path never creates anything; writing one creates what is
// missing and replaces values of the wrong kind on the way.
//
// An element has no lock; shared use goes through its owner's lock.

namespace quorjson {

class element {
public:
  // The kind tags; the cross-module reader reports the same numbers.
  enum kind : int32_t {
    k_null = 0,
    k_string = 1,
    k_array = 2,
    k_object = 3,
    k_number = 4,
    k_raw_javascript = 5,     // JSON or JavaScript text that writers emit unchanged
    k_netbuf = 6,             // a string held in a netbuf
    k_raw_javascript_nb = 7,  // raw text held in a netbuf
  };

  using array_type = std::vector<element>;
  // Ordered by byte-wise comparison of the keys.
  using object_type = std::map<std::string, element>;

  // The largest index that get may create, and the deepest nesting that the
  // readers of outside data (text and binary) accept.
  static constexpr int32_t k_max_created_index = 1000000;
  static constexpr int k_max_depth = 512;

  element() noexcept = default;
  // Copies the payload deeply; a netbuf payload is copied as a netbuf copy.
  element(const element& other);
  // Takes over the payload; other becomes null.
  element(element&& other) noexcept;
  // Both forms are safe when other lives inside this element.
  element& operator=(const element& other);
  element& operator=(element&& other) noexcept;
  ~element();

  int32_t type() const noexcept { return tag_; }
  bool is_null() const noexcept { return tag_ == k_null; }

  // Each returns the payload of its kind: unchanged when the element has
  // that kind already, else the old payload is dropped and an empty one
  // (number 0) is made.
  std::string& make_string();
  array_type& make_array();
  object_type& make_object();
  long long& make_number();
  std::string& make_raw_javascript();
  netbuf& make_netbuf();
  netbuf& make_raw_javascript_nb();

  // The payload when the element has that kind, else none.
  const std::string* c_string() const noexcept;
  const array_type* c_array() const noexcept;
  const object_type* c_object() const noexcept;
  const long long* c_number() const noexcept;
  const std::string* c_raw_javascript() const noexcept;
  const netbuf* c_netbuf() const noexcept;
  const netbuf* c_raw_javascript_nb() const noexcept;

  // Turns a netbuf string into a string with the same bytes, then returns
  // the string, or none for every other kind.
  std::string* as_string();
  // The text of a string or netbuf string with *found set; every other kind
  // gives an empty text with *found cleared.
  std::string to_stdstring(bool* found = nullptr) const;

  // The low-level steps behind the copy and move operations. copy_from_
  // throws vexa::exception ("copy_from_") for a tag outside 0-7;
  // destroy_ frees the payload and leaves the tag to the caller.
  void copy_from_(const element& source);
  void move_from_(element& source) noexcept;
  void destroy_() noexcept;
  void swap(element& other) noexcept;

  // Deep equality, decided by the kind on the left: strings and netbuf
  // strings compare by their bytes across both kinds. Throws
  // vexa::exception ("equal") when a raw kind or an unknown tag is met on
  // the left; on the right they only compare unequal.
  bool equal(const element& other) const;

  // The element at path, creating what is missing; the empty path is the
  // element itself. Throws vexa::exception ("get") for an index below -1
  // and for one above k_max_created_index that would have to be created.
  element& get(const std::string& path);
  element& operator[](const std::string& path) { return get(path); }
  // The element at path, or none; never changes anything.
  const element* c_get(const std::string& path) const;
  // The element reached through the members of these names in order, as
  // c_get of the names joined with "." when each is a plain member name
  // (not empty, no "." or "["): for callers that ask for many paths made
  // of the same pieces and split them once.
  const element* c_get_members(std::span<const std::string* const> names) const;
  // Removes the value at path (the empty path makes this element null);
  // empty steps (a..b) are dropped. Throws vexa::exception ("invalid_path")
  // and changes nothing when a step is missing, has the wrong kind or its
  // index is out of range, and for a path of dots only.
  void reset(const std::string& path);

  // The text of a string or netbuf string at path with *found set, else the
  // fallback with *found cleared.
  std::string c_get_value_auto(const std::string& path, bool* found, const std::string& fallback) const;
  // As above as a netbuf: a string gives a netbuf of its text, a netbuf
  // string a copy of its buffer, anything else a copy of the fallback.
  netbuf c_get_value_auto(const std::string& path, bool* found, const netbuf& fallback) const;

  // Text form. parse_json makes target null and reads one value from the
  // length bytes at text; bytes after it are ignored. A \u escape of a low
  // surrogate without its high one reads as U+FFFD. Malformed text throws
  // vexa::exception ("parse_json_", or "operator()" for a bad hex digit in a
  // \u escape); target then holds an unspecified part of the value.
  static void parse_json(element& target, const char* text, int32_t length);
  // The compact text: no blanks, members in key order, strings as
  // JavaScript literals whose only escape is \u. Raw kinds are written as
  // they are. Throws vexa::exception ("to_javascript") for an unknown tag.
  void to_javascript(netbuf& out) const;
  void to_javascript(std::string& out) const;
  std::string to_javascript() const;

  // Binary form in packet fields (see base/packet.h). push appends the
  // element; raw kinds are parsed and pushed as the value they spell, so it
  // throws what parse_json throws for them, and "push" for an unknown tag.
  void push(netbuf& out) const;
  // Takes one element from the back of in into this element: strings come
  // back as netbuf strings when netbuf_strings is set. On a non-null element
  // an array is extended, an object merged member by member and a null
  // leaves it unchanged. Throws vexa::exception ("pop") for an unknown tag or
  // nesting deeper than k_max_depth, and the packet codec's errors for
  // broken fields; the element then holds the part taken so far.
  void pop(netbuf& in, bool netbuf_strings);

private:
  template <class T>
  T& make_kind(int32_t wanted);

  int32_t tag_ = k_null;
  void* payload_ = nullptr;
};

// One change of a shared document: a null value means removal.
struct modify {
  std::string path;
  element value;
};

// Conversions of an element (or none) to plain values: true with out set
// when the kind fits, false with out untouched otherwise.
//   long long:   a number;
//   std::string: a string or netbuf string;
//   bool:        a number (true exactly for 1) or a string or netbuf string
//                (true exactly for the text "true").
template <class T>
bool simplify(const element* e, T& out);
template <>
bool simplify<long long>(const element* e, long long& out);
template <>
bool simplify<std::string>(const element* e, std::string& out);
template <>
bool simplify<bool>(const element* e, bool& out);

// Merges source into target: when both are objects, members of source are
// merged into target's members of the same key, or copied when target has
// none; in every other case target becomes a copy of source.
void merge_overwrite(element& target, const element& source);

// Makes target an object (keeping its members) and sets one string member
// per pair of the array key, value, key, value, ... up to the first null.
void encode_map(element& target, const char* const* pairs);

// Joins two paths with "." unless one side is empty or already has the dot.
std::string prefix_path(const std::string& prefix, const std::string& path);

// Clears out; when e is an object fills it with every member that
// simplifies to text and returns true, else returns false.
bool element_to_string_map(const element* e, std::map<std::string, std::string>& out);

// Makes target an object (element_from_map: an empty one first, dropping
// what it held) and sets one string member per pair. Keys are member names
// as they are, not paths: an empty key or one holding "." names one member.
void element_from_map(element& target, const std::map<std::string, std::string>& pairs);
void element_assign_map(element& target, const std::map<std::string, std::string>& pairs);

}  // namespace quorjson
