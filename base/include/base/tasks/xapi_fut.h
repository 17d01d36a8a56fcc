#pragma once

#include <cstdint>

#include "base/json/json.h"
#include "base/json/json_xapi.h"
#include "base/tasks/executor.h"
#include "base/tasks/fut.h"
#include "base/tasks/task.h"

// A future of a json value seen from another module: the owner's table and
// a handle, which is a heap copy of the owner's future (one reference of
// its own). Whoever receives a handle frees it with xapi_del.
//
// The table is a binary contract shared by host and bundles: a 32-bit
// version (2) and the functions below without padding.

template <class T>
struct xapi_fut;

#pragma pack(push, 1)

template <>
struct xapi_fut<quorjson::element> {
  int32_t version;
  // A new handle to the same future.
  void* (*xapi_copy)(void* f);
  void (*xapi_del)(void* f);
  // Completes the future with a copy of the viewed value; failures
  // (a future already complete, a value that cannot be rebuilt) are
  // swallowed and leave the future as it was.
  void (*xapi_set)(void* f, const xapi_in<quorjson::element>* table, const void* value);
  // Completes the future with a vexa::exception holding text; failures are
  // swallowed.
  void (*xapi_set_exception)(void* f, const char* text);
  // Hands a held value to writer's set_ and returns none; returns an empty
  // text when the future holds no value. The sync form first waits, without
  // a time-out, until the future is complete.
  const char* (*xapi_get_deprecated)(void* f, const xapi_out<quorjson::element>* writer, void* target);
  const char* (*xapi_sync_deprecated)(void* f, const xapi_out<quorjson::element>* writer, void* target);
  // Registers a continuation (see fut::add_notify); failures are swallowed.
  void (*xapi_add_notify_deprecated)(void* f, const xapi_fut_notify* record, void (*on_added)(void*), void* argument);
  // Whether the record was registered (and is not any more).
  bool (*xapi_remove_notify)(void* f, const xapi_fut_notify* record);
  // Hands f's outcome to the foreign future: its value through the foreign
  // table's xapi_set, or its exception's description (an empty text for an
  // exception of another type) through xapi_set_exception.
  void (*xapi_copy_into)(void* f, const xapi_fut* foreign_table, void* foreign);
  // As xapi_add_notify_deprecated, and reports true through failed when the
  // future holds an exception already.
  void (*xapi_add_notify)(void* f, const xapi_fut_notify* record, void (*on_added)(void*), void* argument,
                          const xapi_out<bool>* failed_table, void* failed);
  // The description of the held exception, valid while the future lives;
  // none when it holds none.
  const char* (*xapi_try_exception)(void* f);
};

#pragma pack(pop)

namespace vexa {

template <class T>
struct fut_xapi;

// This module's side of the future table: handles are fut objects on the
// heap.
template <>
struct fut_xapi<quorjson::element> {
  using future = fut<quorjson::element>;
  using table_type = xapi_fut<quorjson::element>;

  static const table_type* table();
  // A new handle to f, for handing f to another module.
  static void* handle(const future& f);

  static void* xapi_copy(void* f);
  static void xapi_del(void* f);
  static void xapi_set(void* f, const xapi_in<quorjson::element>* table, const void* value);
  static void xapi_set_exception(void* f, const char* text);
  static const char* xapi_get_deprecated(void* f, const xapi_out<quorjson::element>* writer, void* target);
  static const char* xapi_sync_deprecated(void* f, const xapi_out<quorjson::element>* writer, void* target);
  static void xapi_add_notify_deprecated(void* f, const xapi_fut_notify* record, void (*on_added)(void*),
                                         void* argument);
  static bool xapi_remove_notify(void* f, const xapi_fut_notify* record);
  static void xapi_copy_into(void* f, const table_type* foreign_table, void* foreign);
  static void xapi_add_notify(void* f, const xapi_fut_notify* record, void (*on_added)(void*), void* argument,
                              const xapi_out<bool>* failed_table, void* failed);
  static const char* xapi_try_exception(void* f);
};

template <class T>
class pxtask1;

// Waits for a future of this module and hands its outcome to a foreign
// future (xapi_copy_into) on its executor. The task keeps a handle of its
// own on the foreign future; a task that is deleted without having run
// fails the foreign future with "Error in 'ptask'", so nobody waits for it
// forever.
template <>
class pxtask1<quorjson::element> final : public ptask_void {
public:
  pxtask1(const executor& ex, const fut<quorjson::element>& source, const xapi_fut<quorjson::element>* foreign_table,
          void* foreign);
  ~pxtask1() override;

  void detach_dependencies() override;

protected:
  void run() override;

private:
  fut<quorjson::element> source_;
  const xapi_fut<quorjson::element>* foreign_table_;
  void* foreign_;
};

// Starts a pxtask1 that writes source's outcome into the foreign future.
void pxtask1_element_start(const executor& ex, const xapi_fut<quorjson::element>* foreign_table, void* foreign,
                           const fut<quorjson::element>& source);

}  // namespace vexa
