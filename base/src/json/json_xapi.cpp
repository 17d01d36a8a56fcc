#include "base/json/json_xapi.h"

#include <cstddef>

#include "base/core/exception.h"

using quorjson::element;

static_assert(offsetof(xapi_in<std::string>, c_str_) == 4 && offsetof(xapi_in<std::string>, size_) == 12);
static_assert(offsetof(xapi_in<std::vector<element>>, get_) == 4 && offsetof(xapi_in<std::vector<element>>, size_) == 12);
static_assert(offsetof(xapi_in<xapi_element_map>, has_) == 4 && offsetof(xapi_in<xapi_element_map>, get_) == 12 &&
              offsetof(xapi_in<xapi_element_map>, size_) == 20 && offsetof(xapi_in<xapi_element_map>, insert_all_) == 28);
static_assert(offsetof(xapi_in<element>, type_) == 8 && offsetof(xapi_in<element>, get_num_) == 64);
static_assert(offsetof(xapi_out<element>, set_) == 8);

namespace {

const element* as_element(const void* e) { return static_cast<const element*>(e); }

const char* string_c_str(const void* text) { return static_cast<const std::string*>(text)->c_str(); }
uint64_t string_size(const void* text) { return static_cast<const std::string*>(text)->size(); }

xapi_view<element> array_get(const void* items, uint64_t index) {
  return {xapi_in<element>::local(), &(*static_cast<const element::array_type*>(items))[index]};
}
uint64_t array_size(const void* items) { return static_cast<const element::array_type*>(items)->size(); }

const element::object_type& as_members(const void* members) {
  return *static_cast<const element::object_type*>(members);
}

bool map_has(const void* members, const xapi_in<std::string>* key_table, const void* key) {
  return as_members(members).count(xapi_in<std::string>::str(key_table, key)) != 0;
}

bool map_get(const void* members, const xapi_in<std::string>* key_table, const void* key,
             const xapi_out<element>* writer, void* target) {
  const element::object_type& map = as_members(members);
  auto found = map.find(xapi_in<std::string>::str(key_table, key));
  if (found == map.end()) return false;
  writer->set_(target, xapi_in<element>::local(), &found->second);
  return true;
}

uint64_t map_size(const void* members) { return as_members(members).size(); }

void map_insert_all(const void* members, xapi_in<xapi_element_map>::insert_function callback, void* user) {
  for (const auto& [key, value] : as_members(members))
    callback(user, xapi_in<std::string>::local(), &key, xapi_in<element>::local(), &value);
}

int32_t element_type(const void* e) { return e ? as_element(e)->type() : -1; }

void* element_nb(const void* e) {
  const netbuf* buffer = e ? as_element(e)->c_netbuf() : nullptr;
  return buffer ? buffer->get_ptr() : nullptr;
}

void* element_nb_raw(const void* e) {
  const netbuf* buffer = e ? as_element(e)->c_raw_javascript_nb() : nullptr;
  return buffer ? buffer->get_ptr() : nullptr;
}

xapi_view<std::string> element_str(const void* e) {
  return {xapi_in<std::string>::local(), e ? as_element(e)->c_string() : nullptr};
}

xapi_view<std::string> element_str_raw(const void* e) {
  return {xapi_in<std::string>::local(), e ? as_element(e)->c_raw_javascript() : nullptr};
}

xapi_view<std::vector<element>> element_array(const void* e) {
  return {xapi_in<std::vector<element>>::local(), e ? as_element(e)->c_array() : nullptr};
}

xapi_view<xapi_element_map> element_obj(const void* e) {
  return {xapi_in<xapi_element_map>::local(), e ? as_element(e)->c_object() : nullptr};
}

const long long* element_num(const void* e) { return e ? as_element(e)->c_number() : nullptr; }

void element_set(void* target, const xapi_in<element>* table, const void* value) {
  xapi_in<element>::make(table, value, *static_cast<element*>(target));
}

void bool_set(void* target, bool value) { *static_cast<bool*>(target) = value; }

// The host's member inserter: rebuilds each viewed member in the map.
void insert_member(void* user, const xapi_in<std::string>* key_table, const void* key,
                   const xapi_in<element>* value_table, const void* value) {
  element::object_type& members = *static_cast<element::object_type*>(user);
  xapi_in<element>::make(value_table, value, members[xapi_in<std::string>::str(key_table, key)]);
}

void take_netbuf(netbuf& target, void* handle) {
  if (target.get_ptr() != handle) target.assign_from_ptr(handle);
}

const xapi_in<std::string> k_string_table = {0, &string_c_str, &string_size};
const xapi_in<std::vector<element>> k_array_table = {0, &array_get, &array_size};
const xapi_in<xapi_element_map> k_object_table = {0, &map_has, &map_get, &map_size, &map_insert_all};
const xapi_in<element> k_element_table = {0,           &element_type, &element_nb,    &element_nb_raw, &element_str,
                                          &element_str_raw, &element_array, &element_obj, &element_num};
const xapi_out<element> k_element_writer = {0, &element_set};
const xapi_out<bool> k_bool_writer = {0, &bool_set};

}  // namespace

const xapi_in<std::string>* xapi_in<std::string>::local() { return &k_string_table; }

std::string xapi_in<std::string>::str(const xapi_in* table, const void* text) {
  return std::string(table->c_str_(text), table->size_(text));
}

const xapi_in<std::vector<element>>* xapi_in<std::vector<element>>::local() { return &k_array_table; }
const xapi_in<xapi_element_map>* xapi_in<xapi_element_map>::local() { return &k_object_table; }
const xapi_in<element>* xapi_in<element>::local() { return &k_element_table; }
const xapi_out<element>* xapi_out<element>::local() { return &k_element_writer; }
const xapi_out<bool>* xapi_out<bool>::local() { return &k_bool_writer; }

void xapi_in<element>::make(const xapi_in* table, const void* e, element& target) {
  switch (table->type_(e)) {
    case element::k_null:
      target = element();
      return;
    case element::k_string: {
      const xapi_view<std::string> text = table->get_str_(e);
      target.make_string() = xapi_in<std::string>::str(text.table, text.object);
      return;
    }
    case element::k_array: {
      const xapi_view<std::vector<element>> items = table->get_array_(e);
      const uint64_t size = items.table->size_(items.object);
      element::array_type& into = target.make_array();
      into.resize(size);
      for (uint64_t i = 0; i < size; ++i) {
        const xapi_view<element> item = items.table->get_(items.object, i);
        make(item.table, item.object, into[i]);
      }
      return;
    }
    case element::k_object: {
      const xapi_view<xapi_element_map> members = table->get_obj_(e);
      element::object_type& into = target.make_object();
      into.clear();
      members.table->insert_all_(members.object, &insert_member, &into);
      return;
    }
    case element::k_number:
      target.make_number() = *table->get_num_(e);
      return;
    case element::k_raw_javascript: {
      const xapi_view<std::string> text = table->get_str_raw_(e);
      target.make_raw_javascript() = xapi_in<std::string>::str(text.table, text.object);
      return;
    }
    case element::k_netbuf:
      take_netbuf(target.make_netbuf(), table->get_nb_(e));
      return;
    case element::k_raw_javascript_nb:
      take_netbuf(target.make_raw_javascript_nb(), table->get_nb_raw_(e));
      return;
    default:
      throw vexa::exception::function("make");
  }
}
