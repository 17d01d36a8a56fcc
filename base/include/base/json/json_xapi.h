#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json/json.h"

// Views through which json values cross between the host and a plug-in
// bundle in the same process. Each side has its own copy of the library, so
// neither touches the other's containers: a view is the owner's table of
// plain functions and the owner's object, and the receiving side walks the
// value through the table and rebuilds it in its own memory.
//
// The table layouts are binary contracts shared by host and bundles: a
// version word (0 here), then the function pointers in the order below.
// The string, array and object tables have a 32-bit version and no padding.

template <class T>
struct xapi_in;
template <class T>
struct xapi_out;

// The owner's table and the object that its functions are called on.
template <class T>
struct xapi_view {
  const xapi_in<T>* table;
  const void* object;
};

using xapi_element_map = std::map<std::string, quorjson::element>;

#pragma pack(push, 1)

template <>
struct xapi_in<std::string> {
  int32_t version;
  // The bytes, followed by a NUL.
  const char* (*c_str_)(const void* text);
  uint64_t (*size_)(const void* text);

  // This module's table over std::string objects.
  static const xapi_in* local();
  // A copy of the viewed bytes.
  static std::string str(const xapi_in* table, const void* text);
};

template <>
struct xapi_in<std::vector<quorjson::element>> {
  int32_t version;
  // The item at index, not bounds-checked: callers stay below size_.
  xapi_view<quorjson::element> (*get_)(const void* items, uint64_t index);
  uint64_t (*size_)(const void* items);

  static const xapi_in* local();
};

template <>
struct xapi_in<xapi_element_map> {
  using insert_function = void (*)(void* user, const xapi_in<std::string>* key_table, const void* key,
                                   const xapi_in<quorjson::element>* value_table, const void* value);

  int32_t version;
  bool (*has_)(const void* members, const xapi_in<std::string>* key_table, const void* key);
  // Hands the member to writer's set_ and returns true, or returns false.
  bool (*get_)(const void* members, const xapi_in<std::string>* key_table, const void* key,
               const xapi_out<quorjson::element>* writer, void* target);
  uint64_t (*size_)(const void* members);
  // Calls callback once per member, in key order.
  void (*insert_all_)(const void* members, insert_function callback, void* user);

  static const xapi_in* local();
};

#pragma pack(pop)

template <>
struct xapi_in<quorjson::element> {
  uint64_t version;
  // The kind tag 0-7, or -1 for no element.
  int32_t (*type_)(const void* e);
  // The raw netbuf handle of a netbuf string (kind 6) or raw netbuf text
  // (kind 7), else none.
  void* (*get_nb_)(const void* e);
  void* (*get_nb_raw_)(const void* e);
  // Views of a string (kind 1), raw text (kind 5), an array or an object;
  // for another kind the view's object is none.
  xapi_view<std::string> (*get_str_)(const void* e);
  xapi_view<std::string> (*get_str_raw_)(const void* e);
  xapi_view<std::vector<quorjson::element>> (*get_array_)(const void* e);
  xapi_view<xapi_element_map> (*get_obj_)(const void* e);
  // The value of a number, else none.
  const long long* (*get_num_)(const void* e);

  static const xapi_in* local();
  // Rebuilds the viewed value in target as a deep copy that shares nothing
  // with the owner but netbuf data. Throws vexa::exception ("make") for a
  // kind outside 0-7, no element included.
  static void make(const xapi_in* table, const void* e, quorjson::element& target);
};

template <>
struct xapi_out<quorjson::element> {
  uint64_t version;
  // make into the target element.
  void (*set_)(void* target, const xapi_in<quorjson::element>* table, const void* value);

  static const xapi_out* local();
};

template <>
struct xapi_out<bool> {
  uint64_t version;
  void (*set_)(void* target, bool value);

  static const xapi_out* local();
};
