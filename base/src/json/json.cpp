#include "base/json/json.h"

#include <climits>
#include <string_view>
#include <utility>

#include "base/core/exception.h"
#include "base/text/text.h"

namespace quorjson {

namespace {

template <class T>
T& payload_as(void* payload) {
  return *static_cast<T*>(payload);
}

// One step of a path, as get and c_get take it apart.
struct path_step {
  bool is_index = false;
  std::string_view name;  // a member step's name
  int32_t index = 0;      // an index step's position; -1 is the last
  bool insert = false;    // the index carried the "+" mark
  std::string_view rest;  // the path after this step
};

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A signed decimal as atoi reads it (blanks, sign, digits up to the first
// other byte, 0 without digits), saturated to the int32 range.
int32_t read_index_number(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > int64_t{INT32_MAX} + 1) value = int64_t{INT32_MAX} + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int32_t>(value);
}

// The index between "[" and the first "]" of bracket (which starts with
// "["); text after the "]" is ignored. "[]" is -1; a "+" in front marks an
// insertion, and "[+]" alone is an insertion at index -1 (the front when
// writing, the last element when reading).
void read_index(std::string_view bracket, path_step& step) {
  std::string_view text = bracket.substr(1, bracket.find(']') - 1);
  step.is_index = true;
  step.index = -1;
  step.insert = !text.empty() && text.front() == '+';
  if (step.insert) text.remove_prefix(1);
  if (!text.empty()) step.index = read_index_number(text);
}

// Whether head is a member name as written: no "[", or no "]" after it.
bool is_plain_name(std::string_view head, size_t open) {
  return open == std::string_view::npos || head.find(']', open + 1) == std::string_view::npos;
}

// The first step of a non-empty path. Steps are short: one pass over the
// head finds its end, its first "[" and whether a "]" follows that, which
// decides whether the head is a member name as written.
path_step first_step(std::string_view path) {
  path_step step;
  size_t dot = 0;
  size_t open = std::string_view::npos;
  bool closed = false;
  for (; dot < path.size() && path[dot] != '.'; ++dot) {
    if (path[dot] == '[' && open == std::string_view::npos) open = dot;
    if (path[dot] == ']' && open != std::string_view::npos) closed = true;
  }
  const std::string_view head = path.substr(0, dot);
  step.rest = dot == path.size() ? std::string_view() : path.substr(dot + 1);
  if (!closed) {
    step.name = head;
  } else if (open > 0) {
    step.name = head.substr(0, open);
    step.rest = path.substr(open);
  } else {
    read_index(head, step);
  }
  return step;
}

[[noreturn]] void throw_invalid_path() { throw vexa::exception("invalid_path"); }

[[noreturn]] void throw_get(const char* why) {
  vexa::exception e = vexa::exception::function("get");
  e.stream() << ": " << why;
  throw e;
}

// Removes the index of step from array, or throws "invalid_path".
void remove_index(element::array_type* array, const path_step& step) {
  if (!array || step.index < -1) throw_invalid_path();
  if (step.index == -1) {
    if (array->empty()) throw_invalid_path();
    array->pop_back();
    return;
  }
  if (static_cast<size_t>(step.index) >= array->size()) throw_invalid_path();
  array->erase(array->begin() + step.index);
}

bool same_bytes(const std::string& text, const netbuf& buffer) {
  return text.size() <= INT32_MAX && buffer.compare(text.data(), static_cast<int>(text.size())) == 0;
}

// Whether two elements, a of them a string or netbuf string, hold a string
// or netbuf string with the same bytes.
bool same_text(const element& a, const element& b) {
  const std::string* a_text = a.c_string();
  const std::string* b_text = b.c_string();
  const netbuf* a_buffer = a.c_netbuf();
  const netbuf* b_buffer = b.c_netbuf();
  if (a_text && b_text) return *a_text == *b_text;
  if (a_text && b_buffer) return same_bytes(*a_text, *b_buffer);
  if (a_buffer && b_text) return same_bytes(*b_text, *a_buffer);
  if (a_buffer && b_buffer) return a_buffer->size() == b_buffer->size() && a_buffer->to_string() == b_buffer->to_string();
  return false;
}

}  // namespace

element::element(const element& other) { copy_from_(other); }

element::element(element&& other) noexcept : tag_(other.tag_), payload_(other.payload_) {
  other.tag_ = k_null;
  other.payload_ = nullptr;
}

element& element::operator=(const element& other) {
  // Copying before letting go of the old payload keeps other valid when it
  // is part of this element.
  if (this != &other) {
    element copy(other);
    swap(copy);
  }
  return *this;
}

element& element::operator=(element&& other) noexcept {
  if (this != &other) {
    element taken(std::move(other));
    swap(taken);
  }
  return *this;
}

element::~element() { destroy_(); }

void element::copy_from_(const element& source) {
  void* copy = nullptr;
  switch (source.tag_) {
    case k_null:
      break;
    case k_string:
    case k_raw_javascript:
      copy = new std::string(payload_as<std::string>(source.payload_));
      break;
    case k_array:
      copy = new array_type(payload_as<array_type>(source.payload_));
      break;
    case k_object:
      copy = new object_type(payload_as<object_type>(source.payload_));
      break;
    case k_number:
      copy = new long long(payload_as<long long>(source.payload_));
      break;
    case k_netbuf:
    case k_raw_javascript_nb:
      copy = new netbuf(payload_as<netbuf>(source.payload_));
      break;
    default:
      throw vexa::exception::function("copy_from_");
  }
  tag_ = source.tag_;
  payload_ = copy;
}

void element::move_from_(element& source) noexcept {
  tag_ = std::exchange(source.tag_, k_null);
  payload_ = std::exchange(source.payload_, nullptr);
}

void element::destroy_() noexcept {
  switch (tag_) {
    case k_string:
    case k_raw_javascript:
      delete static_cast<std::string*>(payload_);
      break;
    case k_array:
      delete static_cast<array_type*>(payload_);
      break;
    case k_object:
      delete static_cast<object_type*>(payload_);
      break;
    case k_number:
      delete static_cast<long long*>(payload_);
      break;
    case k_netbuf:
    case k_raw_javascript_nb:
      delete static_cast<netbuf*>(payload_);
      break;
    default:
      break;
  }
  payload_ = nullptr;
}

void element::swap(element& other) noexcept {
  std::swap(tag_, other.tag_);
  std::swap(payload_, other.payload_);
}

template <class T>
T& element::make_kind(int32_t wanted) {
  if (tag_ != wanted) {
    T* fresh = new T();
    destroy_();
    tag_ = wanted;
    payload_ = fresh;
  }
  return payload_as<T>(payload_);
}

std::string& element::make_string() { return make_kind<std::string>(k_string); }
element::array_type& element::make_array() { return make_kind<array_type>(k_array); }
element::object_type& element::make_object() { return make_kind<object_type>(k_object); }
long long& element::make_number() { return make_kind<long long>(k_number); }
std::string& element::make_raw_javascript() { return make_kind<std::string>(k_raw_javascript); }
netbuf& element::make_netbuf() { return make_kind<netbuf>(k_netbuf); }
netbuf& element::make_raw_javascript_nb() { return make_kind<netbuf>(k_raw_javascript_nb); }

const std::string* element::c_string() const noexcept {
  return tag_ == k_string ? static_cast<const std::string*>(payload_) : nullptr;
}
const element::array_type* element::c_array() const noexcept {
  return tag_ == k_array ? static_cast<const array_type*>(payload_) : nullptr;
}
const element::object_type* element::c_object() const noexcept {
  return tag_ == k_object ? static_cast<const object_type*>(payload_) : nullptr;
}
const long long* element::c_number() const noexcept {
  return tag_ == k_number ? static_cast<const long long*>(payload_) : nullptr;
}
const std::string* element::c_raw_javascript() const noexcept {
  return tag_ == k_raw_javascript ? static_cast<const std::string*>(payload_) : nullptr;
}
const netbuf* element::c_netbuf() const noexcept {
  return tag_ == k_netbuf ? static_cast<const netbuf*>(payload_) : nullptr;
}
const netbuf* element::c_raw_javascript_nb() const noexcept {
  return tag_ == k_raw_javascript_nb ? static_cast<const netbuf*>(payload_) : nullptr;
}

std::string* element::as_string() {
  if (tag_ == k_netbuf) {
    std::string text = payload_as<netbuf>(payload_).to_string();
    make_string() = std::move(text);
  }
  return tag_ == k_string ? static_cast<std::string*>(payload_) : nullptr;
}

std::string element::to_stdstring(bool* found) const {
  const bool is_text = tag_ == k_string || tag_ == k_netbuf;
  if (found) *found = is_text;
  if (tag_ == k_string) return payload_as<std::string>(payload_);
  if (tag_ == k_netbuf) return payload_as<netbuf>(payload_).to_string();
  return std::string();
}

bool element::equal(const element& other) const {
  switch (tag_) {
    case k_null:
      return other.tag_ == k_null;
    case k_string:
    case k_netbuf:
      return same_text(*this, other);
    case k_array: {
      const array_type* right = other.c_array();
      const array_type& left = payload_as<array_type>(payload_);
      if (!right || right->size() != left.size()) return false;
      for (size_t i = 0; i < left.size(); ++i)
        if (!left[i].equal((*right)[i])) return false;
      return true;
    }
    case k_object: {
      const object_type* right = other.c_object();
      const object_type& left = payload_as<object_type>(payload_);
      if (!right || right->size() != left.size()) return false;
      for (auto l = left.begin(), r = right->begin(); l != left.end(); ++l, ++r)
        if (l->first != r->first || !l->second.equal(r->second)) return false;
      return true;
    }
    case k_number:
      return other.tag_ == k_number && payload_as<long long>(payload_) == payload_as<long long>(other.payload_);
    default:
      throw vexa::exception::function("equal");
  }
}

namespace {

const element* member_of(const element& at, const std::string& name) {
  const element::object_type* members = at.c_object();
  if (!members) return nullptr;
  const auto found = members->find(name);
  return found == members->end() ? nullptr : &found->second;
}

}  // namespace

const element* element::c_get(const std::string& path) const {
  const element* at = this;
  for (std::string_view rest = path; !rest.empty();) {
    const path_step step = first_step(rest);
    rest = step.rest;
    if (!step.is_index) {
      at = member_of(*at, std::string(step.name));
      if (!at) return nullptr;
      continue;
    }
    const array_type* items = at->c_array();
    if (!items || step.index < -1) return nullptr;
    if (step.index == -1) {
      if (items->empty()) return nullptr;
      at = &items->back();
    } else {
      if (static_cast<size_t>(step.index) >= items->size()) return nullptr;
      at = &(*items)[static_cast<size_t>(step.index)];
    }
  }
  return at;
}

const element* element::c_get_members(std::span<const std::string* const> names) const {
  const element* at = this;
  for (const std::string* name : names) {
    at = member_of(*at, *name);
    if (!at) return nullptr;
  }
  return at;
}

element& element::get(const std::string& path) {
  element* at = this;
  for (std::string_view rest = path; !rest.empty();) {
    const path_step step = first_step(rest);
    rest = step.rest;
    if (!step.is_index) {
      at = &at->make_object()[std::string(step.name)];
      continue;
    }
    if (step.index < -1) throw_get("index below -1");
    const array_type* current = at->c_array();
    const size_t size = current ? current->size() : 0;
    if (step.index > k_max_created_index && static_cast<size_t>(step.index) >= size)
      throw_get("index above 1000000");
    array_type& items = at->make_array();
    if (step.index == -1) {
      if (step.insert && !items.empty()) {
        at = &*items.emplace(items.begin());
      } else {
        at = &items.emplace_back();
      }
      continue;
    }
    const size_t index = static_cast<size_t>(step.index);
    if (index >= items.size()) {
      items.resize(index + 1);
    } else if (step.insert) {
      items.emplace(items.begin() + step.index);
    }
    at = &items[index];
  }
  return *at;
}

void element::reset(const std::string& path) {
  if (path.empty()) {
    destroy_();
    tag_ = k_null;
    return;
  }
  std::vector<std::string> tokens;
  vexa::get_tokens(&tokens, path, '.');
  if (tokens.empty()) throw_invalid_path();
  const element* parent = this;
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    parent = parent->c_get(tokens[i]);
    if (!parent) throw_invalid_path();
  }
  // The parent is a part of this element, which is not const.
  element& at = const_cast<element&>(*parent);
  const std::string& last = tokens.back();
  const size_t open = last.find('[');
  path_step step;
  if (open == 0 && !is_plain_name(last, open)) {
    read_index(last, step);
    remove_index(at.tag_ == k_array ? &payload_as<array_type>(at.payload_) : nullptr, step);
    return;
  }
  const bool has_index = !is_plain_name(last, open);
  object_type* members = at.tag_ == k_object ? &payload_as<object_type>(at.payload_) : nullptr;
  if (!members) throw_invalid_path();
  auto found = members->find(has_index ? last.substr(0, open) : last);
  if (found == members->end()) throw_invalid_path();
  if (!has_index) {
    members->erase(found);
    return;
  }
  read_index(std::string_view(last).substr(open), step);
  element& member = found->second;
  remove_index(member.tag_ == k_array ? &payload_as<array_type>(member.payload_) : nullptr, step);
}

std::string element::c_get_value_auto(const std::string& path, bool* found, const std::string& fallback) const {
  const element* at = c_get(path);
  bool is_text = false;
  std::string text = at ? at->to_stdstring(&is_text) : std::string();
  if (found) *found = is_text;
  return is_text ? text : fallback;
}

netbuf element::c_get_value_auto(const std::string& path, bool* found, const netbuf& fallback) const {
  const element* at = c_get(path);
  const std::string* text = at ? at->c_string() : nullptr;
  const netbuf* buffer = at ? at->c_netbuf() : nullptr;
  if (found) *found = text || buffer;
  if (text) return netbuf::from_string(*text);
  return netbuf(buffer ? *buffer : fallback);
}

template <>
bool simplify<long long>(const element* e, long long& out) {
  const long long* number = e ? e->c_number() : nullptr;
  if (number) out = *number;
  return number;
}

template <>
bool simplify<std::string>(const element* e, std::string& out) {
  bool is_text = false;
  std::string text = e ? e->to_stdstring(&is_text) : std::string();
  if (is_text) out = std::move(text);
  return is_text;
}

template <>
bool simplify<bool>(const element* e, bool& out) {
  long long number;
  std::string text;
  if (simplify(e, number)) {
    out = number == 1;
    return true;
  }
  if (simplify(e, text)) {
    out = text == "true";
    return true;
  }
  return false;
}

void merge_overwrite(element& target, const element& source) {
  if (&target == &source) return;
  const element::object_type* from = source.c_object();
  if (!from || !target.c_object()) {
    target = source;
    return;
  }
  element::object_type& into = target.make_object();
  for (const auto& [key, value] : *from) {
    auto at = into.lower_bound(key);
    if (at != into.end() && at->first == key) {
      merge_overwrite(at->second, value);
    } else {
      into.emplace_hint(at, key, value);
    }
  }
}

void encode_map(element& target, const char* const* pairs) {
  element::object_type& members = target.make_object();
  for (; pairs && pairs[0] && pairs[1]; pairs += 2) members[pairs[0]].make_string() = pairs[1];
}

std::string prefix_path(const std::string& prefix, const std::string& path) {
  if (path.empty()) return prefix;
  if (prefix.empty()) return path;
  const bool has_dot = prefix.back() == '.' || path.front() == '.';
  return has_dot ? prefix + path : prefix + "." + path;
}

bool element_to_string_map(const element* e, std::map<std::string, std::string>& out) {
  out.clear();
  const element::object_type* members = e ? e->c_object() : nullptr;
  if (!members) return false;
  for (const auto& [key, value] : *members) {
    std::string text;
    if (simplify(&value, text)) out.emplace_hint(out.end(), key, std::move(text));
  }
  return true;
}

void element_assign_map(element& target, const std::map<std::string, std::string>& pairs) {
  element::object_type& members = target.make_object();
  for (const auto& [key, value] : pairs) members[key].make_string() = value;
}

void element_from_map(element& target, const std::map<std::string, std::string>& pairs) {
  target = element();
  element_assign_map(target, pairs);
}

}  // namespace quorjson
