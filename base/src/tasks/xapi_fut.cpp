/*
 * Carries futures of quorjson elements across a boundary made of plain function pointers and
 * opaque handles. A handle is a heap-allocated future, and the static functions cast it back and
 * forward the call to it. Values cross through xapi_in and xapi_out tables, errors as text. The
 * task class works in the other direction: it waits for a local future, then hands its outcome to
 * a foreign handle through that handle's own table.
 */
#include "base/tasks/xapi_fut.h"

#include <cstddef>

#include "base/core/exception.h"

using quorjson::element;

// The layout is fixed: four bytes, then eleven eight-byte pointers without padding, so 4 + 11 * 8
// = 92. Reordering, adding or removing an entry stops the build here.
static_assert(offsetof(xapi_fut<element>, xapi_copy) == 4 && offsetof(xapi_fut<element>, xapi_del) == 12 &&
              offsetof(xapi_fut<element>, xapi_set) == 20 && offsetof(xapi_fut<element>, xapi_set_exception) == 28 &&
              offsetof(xapi_fut<element>, xapi_get_deprecated) == 36 &&
              offsetof(xapi_fut<element>, xapi_sync_deprecated) == 44 &&
              offsetof(xapi_fut<element>, xapi_add_notify_deprecated) == 52 &&
              offsetof(xapi_fut<element>, xapi_remove_notify) == 60 &&
              offsetof(xapi_fut<element>, xapi_copy_into) == 68 && offsetof(xapi_fut<element>, xapi_add_notify) == 76 &&
              offsetof(xapi_fut<element>, xapi_try_exception) == 84 && sizeof(xapi_fut<element>) == 92);

namespace vexa {

namespace {

using side = fut_xapi<element>;

side::future& future_of(void* f) { return *static_cast<side::future*>(f); }

// The initialisers are positional and must follow the member order. xapi_get_deprecated and
// xapi_sync_deprecated share a signature, so swapping those two would still compile.
const side::table_type k_table = {
    2,
    &side::xapi_copy,
    &side::xapi_del,
    &side::xapi_set,
    &side::xapi_set_exception,
    &side::xapi_get_deprecated,
    &side::xapi_sync_deprecated,
    &side::xapi_add_notify_deprecated,
    &side::xapi_remove_notify,
    &side::xapi_copy_into,
    &side::xapi_add_notify,
    &side::xapi_try_exception,
};

const char k_no_value[] = "";

}  // namespace

const side::table_type* side::table() { return &k_table; }

// The caller owns the new handle and gives it back through xapi_del.
void* side::handle(const future& f) { return new future(f); }

void* side::xapi_copy(void* f) { return new future(future_of(f)); }

void side::xapi_del(void* f) { delete static_cast<future*>(f); }

void side::xapi_set(void* f, const xapi_in<element>* table, const void* value) {
  try {
    element copy;
    xapi_in<element>::make(table, value, copy);
    future_of(f).set(copy);
  } catch (...) {
  }
}

void side::xapi_set_exception(void* f, const char* text) {
  try {
    future_of(f).set_exception(exception(text ? text : ""));
  } catch (...) {
  }
}

// Null means that a value was written to target. A non-null result means the status was not
// fut_set and target was left alone, so test the pointer, not the text.
const char* side::xapi_get_deprecated(void* f, const xapi_out<element>* writer, void* target) {
  const future& held = future_of(f);
  if (held.status() != fut_set) return k_no_value;
  writer->set_(target, xapi_in<element>::local(), &held.get());
  return nullptr;
}

const char* side::xapi_sync_deprecated(void* f, const xapi_out<element>* writer, void* target) {
  future_of(f).sync();
  return xapi_get_deprecated(f, writer, target);
}

void side::xapi_add_notify_deprecated(void* f, const xapi_fut_notify* record, void (*on_added)(void*),
                                      void* argument) {
  try {
    bool failed = false;
    future_of(f).add_notify(*record, on_added, argument, &failed);
  } catch (...) {
  }
}

bool side::xapi_remove_notify(void* f, const xapi_fut_notify* record) { return future_of(f).remove_notify(*record); }

// The foreign set call stands outside the try block, so an exception from it is not mistaken for a
// failure of the source future.
void side::xapi_copy_into(void* f, const table_type* foreign_table, void* foreign) {
  const element* value = nullptr;
  try {
    value = &future_of(f).get();
  } catch (const exception& e) {
    foreign_table->xapi_set_exception(foreign, e.description().c_str());
    return;
  } catch (...) {
    foreign_table->xapi_set_exception(foreign, k_no_value);
    return;
  }
  foreign_table->xapi_set(foreign, xapi_in<element>::local(), value);
}

void side::xapi_add_notify(void* f, const xapi_fut_notify* record, void (*on_added)(void*), void* argument,
                           const xapi_out<bool>* failed_table, void* failed) {
  try {
    bool has_failed = false;
    future_of(f).add_notify(*record, on_added, argument, &has_failed);
    // Nothing is written to failed unless the registration reported a failure, so the caller has
    // to initialise it.
    if (has_failed && failed_table) failed_table->set_(failed, true);
  } catch (...) {
  }
}

const char* side::xapi_try_exception(void* f) {
  const exception* held = future_of(f).exception();
  return held ? held->description().c_str() : nullptr;
}

pxtask1<element>::pxtask1(const executor& ex, const fut<element>& source, const xapi_fut<element>* foreign_table,
                          void* foreign)
    : ptask_void(ex), source_(source), foreign_table_(foreign_table), foreign_(foreign_table->xapi_copy(foreign)) {
  depend_on_exception guard(this);
  bool failed = false;
  try {
    // A source that has failed already needs no registration: the task
    // runs as soon as it is started.
    depend_on(source_, &failed);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the copied foreign handle is
    // released here.
    foreign_table_->xapi_del(foreign_);
    throw;
  }
  guard.disarm();
}

pxtask1<element>::~pxtask1() {
  // A task destroyed before running still completes the foreign future, with an exception. This
  // must precede xapi_del, which gives up the handle.
  if (!has_run()) foreign_table_->xapi_set_exception(foreign_, exception::function("ptask").description().c_str());
  foreign_table_->xapi_del(foreign_);
}

void pxtask1<element>::detach_dependencies() { stop_depending_on(source_); }

// The member source_ serves directly as the handle; xapi_copy_into reads through it and does not
// delete it.
void pxtask1<element>::run() { side::xapi_copy_into(&source_, foreign_table_, foreign_); }

void pxtask1_element_start(const executor& ex, const xapi_fut<element>* foreign_table, void* foreign,
                           const fut<element>& source) {
  (new pxtask1<element>(ex, source, foreign_table, foreign))->start();
}

}  // namespace vexa
