/*
 * Reads, writes and delivers JSON elements through tables of function pointers, so that a value
 * with an unknown layout can still become a local element. The first tests hand a foreign_value
 * with its own reader tables to make, and the next ones call the local tables entry by entry. The
 * rest use a fixture that pairs a future with an opaque handle and drives it through the side
 * table: set, fail, copy, notify and forward. A handle shares state with its future, so whatever
 * goes in through the handle shows in the future. Handles made here are given back with xapi_del,
 * the fixture's own one in TearDown.
 */
#include "base/json/json_xapi.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/json/json_text.h"
#include "base/tasks/executor.h"
#include "base/tasks/xapi_fut.h"
#include "testing/support.h"

namespace {

using quorjson::element;
using future = vexa::fut<element>;
using side = vexa::fut_xapi<element>;

// The tests rely on the parser accepting single-quoted strings and keys, which keeps {'a':1} free
// of escapes; to_javascript then answers with double quotes.
element from(const std::string& text) {
  element e;
  quorjson::parse(e, text);
  return e;
}

const xapi_in<element>* local() { return xapi_in<element>::local(); }

// The target starts as a default element, so the result holds nothing but what make put there.
// Tests that care about earlier contents call make on their own target instead.
element rebuilt(const xapi_in<element>* table, const void* value) {
  element target;
  xapi_in<element>::make(table, value, target);
  return target;
}

// ---- a value kept the way another module might keep it ----
//
// The reader may only go through the view's tables, so these tables are
// separate from this module's and the value has its own layout.
struct foreign_value {
  // Uses the same numbers as element::type(): 0 null, 1 string, 2 array, 3 object, 4 number, 5
  // script text, 6 netbuf string, 7 netbuf script. Kinds 1 and 5 both keep their characters in
  // text, and kinds 6 and 7 both use buffer.
  int32_t kind = 0;
  std::string text;
  long long number = 0;
  netbuf buffer;
  std::vector<foreign_value> items;
  std::vector<std::pair<std::string, foreign_value>> members;  // in key order
};

// The array and object tables need the address of the element table, and the element table needs
// theirs. The extern declaration breaks this circle, since a const object cannot otherwise be
// declared ahead of its definition.
extern const xapi_in<element> k_foreign_element;

// Dereferences without a check, so v must point to a living foreign_value. The type entry of the
// element table tests for null before it comes here.
const foreign_value& as_foreign(const void* v) { return *static_cast<const foreign_value*>(v); }

// The length comes from size() and not from the terminator, which lets "a\0b" cross the table as
// three bytes.
const xapi_in<std::string> k_foreign_string = {
    0, [](const void* t) { return static_cast<const std::string*>(t)->c_str(); },
    [](const void* t) -> uint64_t { return static_cast<const std::string*>(t)->size(); }};

// The object in an array view is the whole foreign_value and not its items vector, because the
// element table passes v on unchanged. Each item is in turn paired with the element table, and
// this is how nesting works.
const xapi_in<std::vector<element>> k_foreign_array = {
    0,
    [](const void* v, uint64_t i) { return xapi_view<element>{&k_foreign_element, &as_foreign(v).items[i]}; },
    [](const void* v) -> uint64_t { return as_foreign(v).items.size(); }};

// Both lookups answer false whatever the key is. An object that is nevertheless rebuilt correctly
// must therefore have got its members from the walk in the last entry.
const xapi_in<xapi_element_map> k_foreign_object = {
    0,
    [](const void*, const xapi_in<std::string>*, const void*) { return false; },
    [](const void*, const xapi_in<std::string>*, const void*, const xapi_out<element>*, void*) { return false; },
    [](const void* v) -> uint64_t { return as_foreign(v).members.size(); },
    [](const void* v, xapi_in<xapi_element_map>::insert_function callback, void* user) {
      // Key and value each travel with the table that can read them. The pointers lead into
      // members, so they hold as long as the foreign_value is not changed.
      for (const auto& [key, value] : as_foreign(v).members) callback(user, &k_foreign_string, &key, &k_foreign_element, &value);
    }};

// Apart from the two netbuf entries, the getters do not look at kind: asked for a number, a string
// value still yields the address of its number field. A reader has to call the type entry first
// and then pick the one matching getter.
const xapi_in<element> k_foreign_element = {
    0,
    [](const void* v) { return v ? as_foreign(v).kind : -1; },
    [](const void* v) { return as_foreign(v).kind == 6 ? as_foreign(v).buffer.get_ptr() : nullptr; },
    [](const void* v) { return as_foreign(v).kind == 7 ? as_foreign(v).buffer.get_ptr() : nullptr; },
    [](const void* v) { return xapi_view<std::string>{&k_foreign_string, &as_foreign(v).text}; },
    [](const void* v) { return xapi_view<std::string>{&k_foreign_string, &as_foreign(v).text}; },
    [](const void* v) { return xapi_view<std::vector<element>>{&k_foreign_array, v}; },
    [](const void* v) { return xapi_view<xapi_element_map>{&k_foreign_object, v}; },
    [](const void* v) { return &as_foreign(v).number; }};

foreign_value foreign_of(int32_t kind) {
  foreign_value v;
  v.kind = kind;
  return v;
}

// ---- make ----

TEST(JsonXapi, MakeRebuildsAForeignValueOfEveryKind) {
  foreign_value text = foreign_of(1);
  text.text = std::string("a\0b", 3);
  foreign_value number = foreign_of(4);
  number.number = -42;
  foreign_value script = foreign_of(5);
  script.text = "f(1)";
  foreign_value nb = foreign_of(6);
  nb.buffer = netbuf::from_string("buffer");
  foreign_value nb_script = foreign_of(7);
  nb_script.buffer = netbuf::from_string("[g]");
  foreign_value list = foreign_of(2);
  list.items = {number, foreign_of(0), text};
  foreign_value object = foreign_of(3);
  object.members = {{"a", list}, {"b", foreign_of(3)}, {"c", number}};

  struct Case {
    const foreign_value* value;
    int32_t kind;
    std::string text;
  };
  // Both string kinds come out quoted and escaped, while both script kinds come out as bare text.
  // The array and object rows reuse the smaller values, so they also cover nested rebuilding, a
  // null item and an empty object.
  const Case cases[] = {
      {&text, element::k_string, "\"a\\u0000b\""},
      {&number, element::k_number, "-42"},
      {&script, element::k_raw_javascript, "f(1)"},
      {&nb, element::k_netbuf, "\"buffer\""},
      {&nb_script, element::k_raw_javascript_nb, "[g]"},
      {&list, element::k_array, "[-42,null,\"a\\u0000b\"]"},
      {&object, element::k_object, "{\"a\":[-42,null,\"a\\u0000b\"],\"b\":{},\"c\":-42}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const element made = rebuilt(&k_foreign_element, c.value);
    EXPECT_EQ(made.type(), c.kind);
    EXPECT_EQ(made.to_javascript(), c.text);
  }
  // A default foreign_value has kind 0. The target starts as [1] here because a fresh element
  // would be null already and could not show that make cleared it.
  foreign_value null_value;
  element target = from("[1]");
  xapi_in<element>::make(&k_foreign_element, &null_value, target);
  EXPECT_TRUE(target.is_null());
}

TEST(JsonXapi, MakeOwnsItsCopyButSharesNetbufBytes) {
  foreign_value list = foreign_of(2);
  foreign_value item = foreign_of(1);
  item.text = "before";
  list.items = {item};
  element made = rebuilt(&k_foreign_element, &list);
  // Changing the source after the rebuild shows that the text was copied: a result still pointing
  // into list would now print "after".
  list.items[0].text = "after";
  EXPECT_EQ(made.to_javascript(), "[\"before\"]");

  foreign_value nb = foreign_of(6);
  nb.buffer = netbuf::from_string("bytes");
  const element shared = rebuilt(&k_foreign_element, &nb);
  // The rebuilt element has a netbuf object with a handle of its own, although both read the same
  // bytes.
  EXPECT_NE(shared.c_netbuf()->get_ptr(), nb.buffer.get_ptr());
  EXPECT_EQ(shared.c_netbuf()->to_string(), "bytes");

  // Rebuilding a netbuf string from itself keeps its buffer.
  element self;
  self.make_netbuf() = netbuf::from_string("mine");
  void* const handle = self.c_netbuf()->get_ptr();
  // Source and target are one object. A make that cleared the target before reading the source
  // would lose the buffer, so the unchanged handle is the point of this check.
  xapi_in<element>::make(local(), &self, self);
  EXPECT_EQ(self.c_netbuf()->get_ptr(), handle);
  EXPECT_EQ(self.c_netbuf()->to_string(), "mine");
}

TEST(JsonXapi, MakeReplacesWhatTheTargetHeld) {
  struct Case {
    const char* target;
    const char* source;
  };
  // The rows shrink an array, grow one, swap the keys of an object and change the kind. In the
  // fourth row the key 'a' exists on both sides, and the result must be {"a":{"j":2}} without the
  // old 'k', so nested objects are replaced and not merged.
  const Case cases[] = {
      {"[1,2,3]", "[9]"},
      {"[1]", "[7,8,9]"},
      {"{'x':1,'y':2}", "{'z':3}"},
      {"{'a':{'k':1}}", "{'a':{'j':2}}"},
      {"'text'", "5"},
      {"5", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    element target = from(c.target);
    const element source = from(c.source);
    xapi_in<element>::make(local(), &source, target);
    EXPECT_EQ(target.to_javascript(), source.to_javascript());
  }
}

// A null pointer makes either type entry answer -1, which is no valid kind. 8 lies just above the
// highest kind, and the -3 sits inside an array, so its error has to come out through the
// rebuilding of the outer value.
TEST(JsonXapi, MakeRefusesAMissingOrUnknownValue) {
  element target = from("1");
  EXPECT_EQ(vexa_testing::thrown_text_or_none([&] { xapi_in<element>::make(local(), nullptr, target); }), ":Error in 'make'");
  EXPECT_EQ(vexa_testing::thrown_text_or_none([&] { xapi_in<element>::make(&k_foreign_element, nullptr, target); }), ":Error in 'make'");
  foreign_value odd = foreign_of(8);
  EXPECT_EQ(vexa_testing::thrown_text_or_none([&] { xapi_in<element>::make(&k_foreign_element, &odd, target); }), ":Error in 'make'");
  foreign_value nested = foreign_of(2);
  nested.items = {foreign_of(-3)};
  EXPECT_EQ(vexa_testing::thrown_text_or_none([&] { xapi_in<element>::make(&k_foreign_element, &nested, target); }), ":Error in 'make'");
}

// ---- this module's tables ----

TEST(JsonXapi, LocalReaderAnswersOnlyForTheKindItHolds) {
  element nb;
  nb.make_netbuf() = netbuf::from_string("n");
  element nb_raw;
  nb_raw.make_raw_javascript_nb() = netbuf::from_string("r");
  element raw;
  raw.make_raw_javascript() = "raw";
  // The position in this array equals the kind of the element stored there. The loop below depends
  // on that when it compares each getter's answer with a fixed number.
  const element values[] = {element(), from("'s'"), from("[1]"), from("{}"), from("3"), raw, nb, nb_raw};
  const xapi_in<element>& t = *local();
  EXPECT_EQ(t.version, 0u);
  EXPECT_EQ(t.type_(nullptr), -1);
  for (int kind = 0; kind < 8; ++kind) {
    SCOPED_TRACE(kind);
    const element& e = values[kind];
    EXPECT_EQ(t.type_(&e), kind);
    // Each getter must give null for the seven kinds that are not its own, unlike the foreign
    // table above, which leaves that decision to its reader.
    EXPECT_EQ(t.get_nb_(&e) != nullptr, kind == 6);
    EXPECT_EQ(t.get_nb_raw_(&e) != nullptr, kind == 7);
    EXPECT_EQ(t.get_str_(&e).object != nullptr, kind == 1);
    EXPECT_EQ(t.get_str_raw_(&e).object != nullptr, kind == 5);
    EXPECT_EQ(t.get_array_(&e).object != nullptr, kind == 2);
    EXPECT_EQ(t.get_obj_(&e).object != nullptr, kind == 3);
    EXPECT_EQ(t.get_num_(&e) != nullptr, kind == 4);
    EXPECT_TRUE(rebuilt(local(), &e).type() == kind);
  }
  // The getter hands out the handle the element already holds and creates no new one.
  EXPECT_EQ(t.get_nb_(&nb), nb.c_netbuf()->get_ptr());
  EXPECT_EQ(*t.get_num_(&values[4]), 3);
  const xapi_view<std::string> raw_text = t.get_str_raw_(&raw);
  EXPECT_STREQ(raw_text.table->c_str_(raw_text.object), "raw");
}

TEST(JsonXapi, LocalStringArrayAndObjectViews) {
  const element e = from("{'a':[10,'x'],'b':2,'':null}");
  const xapi_view<xapi_element_map> members = local()->get_obj_(&e);
  EXPECT_EQ(members.table->size_(members.object), 3u);

  const std::string a = "a";
  const std::string missing = "missing";
  const xapi_in<std::string>* strings = xapi_in<std::string>::local();
  EXPECT_TRUE(members.table->has_(members.object, strings, &a));
  EXPECT_FALSE(members.table->has_(members.object, strings, &missing));
  // The key is passed with the table that reads it, so the lookup must also work when that is not
  // the local string table.
  EXPECT_TRUE(members.table->has_(members.object, &k_foreign_string, &a));

  element got;
  EXPECT_TRUE(members.table->get_(members.object, strings, &a, xapi_out<element>::local(), &got));
  EXPECT_EQ(got.to_javascript(), "[10,\"x\"]");
  // The 7 is a marker: a failed lookup must report false and must not write through the out table.
  element untouched = from("7");
  EXPECT_FALSE(members.table->get_(members.object, strings, &missing, xapi_out<element>::local(), &untouched));
  EXPECT_EQ(untouched.to_javascript(), "7");

  std::vector<std::string> seen;
  // The callback has no captures, as it has to be a plain function pointer. The vector it fills
  // therefore travels through the user argument.
  members.table->insert_all_(
      members.object,
      [](void* user, const xapi_in<std::string>* kt, const void* key, const xapi_in<element>* vt, const void* value) {
        element v;
        xapi_in<element>::make(vt, value, v);
        static_cast<std::vector<std::string>*>(user)->push_back(xapi_in<std::string>::str(kt, key) + "=" +
                                                                v.to_javascript());
      },
      &seen);
  // The members arrive in key order and not in the order they were written: the empty key was last
  // in the text and comes first here.
  EXPECT_EQ(seen, (std::vector<std::string>{"=null", "a=[10,\"x\"]", "b=2"}));

  const xapi_view<std::vector<element>> items = local()->get_array_(e.c_get("a"));
  ASSERT_EQ(items.table->size_(items.object), 2u);
  const xapi_view<element> second = items.table->get_(items.object, 1);
  const xapi_view<std::string> text = second.table->get_str_(second.object);
  EXPECT_EQ(text.table->size_(text.object), 1u);
  // Reading index 1 of a one-character string is deliberate, as the character pointer must lead to
  // text with a terminator.
  EXPECT_EQ(text.table->c_str_(text.object)[1], '\0');
  EXPECT_EQ(xapi_in<std::string>::str(text.table, text.object), "x");
}

TEST(JsonXapi, WritersSetTheirTarget) {
  const element value = from("{'k':[1]}");
  element target = from("'old'");
  xapi_out<element>::local()->set_(&target, local(), &value);
  EXPECT_TRUE(target.equal(value));
  bool flag = false;
  xapi_out<bool>::local()->set_(&flag, true);
  EXPECT_TRUE(flag);
}

// ---- futures across modules ----

// A handle for the foreign side and the future behind it.
class XapiFuture : public testing::Test {
protected:
  void TearDown() override { side::xapi_del(handle_); }

  const side::table_type& t_ = *side::table();
  future f_;
  // Must stay below f_: members are initialized in declaration order, and this initializer uses
  // f_.
  void* handle_ = side::handle(f_);
};

TEST_F(XapiFuture, HandlesShareTheFuture) {
  EXPECT_EQ(t_.version, 2);
  void* copy = t_.xapi_copy(handle_);
  EXPECT_NE(copy, handle_);
  // The cast shows what a handle is: a pointer to a separate future object that shares its state
  // with f_. Deleting the copy drops one reference and leaves f_ pending.
  EXPECT_TRUE(static_cast<future*>(copy)->same_state(f_));
  t_.xapi_del(copy);
  EXPECT_EQ(f_.status(), vexa::fut_pending);
}

TEST_F(XapiFuture, SetCompletesWithACopyOnce) {
  element value = from("{'a':1}");
  t_.xapi_set(handle_, local(), &value);
  // Changes the source after the set, so a future that referred to value instead of copying it
  // would now answer 2.
  value["a"].make_number() = 2;
  ASSERT_EQ(f_.status(), vexa::fut_set);
  EXPECT_EQ(f_.get().to_javascript(), "{\"a\":1}");
  // The first outcome stays. A second set and a late exception are both ignored without an error.
  t_.xapi_set(handle_, local(), &value);
  t_.xapi_set_exception(handle_, "late");
  EXPECT_EQ(f_.get().to_javascript(), "{\"a\":1}");
}

// Null and kind 11 are inputs for which make throws. xapi_set has to keep that exception inside
// and leave the future pending, so that a later valid set could still complete it.
TEST_F(XapiFuture, ASetThatCannotBeRebuiltLeavesThePendingFuture) {
  t_.xapi_set(handle_, local(), nullptr);
  foreign_value odd = foreign_of(11);
  t_.xapi_set(handle_, &k_foreign_element, &odd);
  EXPECT_EQ(f_.status(), vexa::fut_pending);
}

TEST_F(XapiFuture, SetExceptionHoldsTheText) {
  t_.xapi_set_exception(handle_, "went wrong");
  ASSERT_EQ(f_.status(), vexa::fut_failed);
  EXPECT_EQ(f_.exception()->description(), "went wrong");
  EXPECT_STREQ(t_.xapi_try_exception(handle_), "went wrong");
  element value = from("1");
  t_.xapi_set(handle_, local(), &value);
  EXPECT_EQ(f_.status(), vexa::fut_failed);

  future other;
  void* h = side::handle(other);
  // A null text counts as an empty description; the future fails all the same.
  t_.xapi_set_exception(h, nullptr);
  EXPECT_EQ(other.exception()->description(), "");
  side::xapi_del(h);
}

TEST_F(XapiFuture, TryExceptionIsNoneWithoutAnException) {
  EXPECT_EQ(t_.xapi_try_exception(handle_), nullptr);
  f_.set(from("1"));
  EXPECT_EQ(t_.xapi_try_exception(handle_), nullptr);
}

TEST_F(XapiFuture, GetDeprecatedHandsOutOnlyAValue) {
  element target = from("'untouched'");
  const char* pending = t_.xapi_get_deprecated(handle_, xapi_out<element>::local(), &target);
  // Null is the answer for success, so a failure needs a non-null pointer even though its text is
  // empty. The same holds below for a failed future, whose description "no" is not passed on.
  ASSERT_NE(pending, nullptr);
  EXPECT_STREQ(pending, "");
  EXPECT_EQ(target.to_javascript(), "\"untouched\"");
  f_.set(from("[1,2]"));
  EXPECT_EQ(t_.xapi_get_deprecated(handle_, xapi_out<element>::local(), &target), nullptr);
  EXPECT_EQ(target.to_javascript(), "[1,2]");

  future failed;
  failed.set_exception(vexa::exception("no"));
  void* h = side::handle(failed);
  const char* answer = t_.xapi_sync_deprecated(h, xapi_out<element>::local(), &target);
  ASSERT_NE(answer, nullptr);
  EXPECT_STREQ(answer, "");
  side::xapi_del(h);
}

TEST_F(XapiFuture, SyncDeprecatedWaitsForTheValue) {
  // The thread may set the value before or after the wait begins, and both orders must give the
  // same result. It uses f_, so it is joined before the test ends.
  std::thread setter([this] { f_.set(from("'later'")); });
  element target;
  EXPECT_EQ(t_.xapi_sync_deprecated(handle_, xapi_out<element>::local(), &target), nullptr);
  setter.join();
  EXPECT_EQ(target.to_javascript(), "\"later\"");
}

struct notify_probe {
  int added = 0;
  int values = 0;
  std::string failure;

  // The record carries the address of this probe, which must stay alive as long as a future may
  // still call the record.
  xapi_fut_notify record() {
    return xapi_fut_notify{this, [](void* p) { ++static_cast<notify_probe*>(p)->values; },
                           [](void* p, const char* text) { static_cast<notify_probe*>(p)->failure = text; }};
  }
  static void on_added(void* p) { ++static_cast<notify_probe*>(p)->added; }
};

TEST_F(XapiFuture, NotifyRecordsAreAddedOnceAndRemovable) {
  notify_probe probe;
  const xapi_fut_notify record = probe.record();
  // Adding the same record twice runs on_added once, and one removal is enough to take it out.
  // After the removal it can be added again, which brings the count to 2.
  t_.xapi_add_notify_deprecated(handle_, &record, &notify_probe::on_added, &probe);
  t_.xapi_add_notify_deprecated(handle_, &record, &notify_probe::on_added, &probe);
  EXPECT_EQ(probe.added, 1);
  EXPECT_TRUE(t_.xapi_remove_notify(handle_, &record));
  EXPECT_FALSE(t_.xapi_remove_notify(handle_, &record));

  // Starts as true so that a wrongly written false would show at the end.
  bool failed = true;
  t_.xapi_add_notify(handle_, &record, &notify_probe::on_added, &probe, xapi_out<bool>::local(), &failed);
  EXPECT_EQ(probe.added, 2);
  f_.set(from("1"));
  EXPECT_EQ(probe.values, 1);
  EXPECT_TRUE(failed);  // the out view is written only for a failed future
}

// A future that is already complete does not take the record: on_added is not called and there is
// nothing to remove. The caller learns of an earlier failure through the out flag, which stays
// false for a future that has a value.
TEST_F(XapiFuture, AddNotifyReportsAFailureThatHappenedAlready) {
  struct Case {
    const char* name;
    std::function<void(future&)> complete;
    bool failed;
  };
  const Case cases[] = {
      {"failed", [](future& f) { f.set_exception(vexa::exception("x")); }, true},
      {"set", [](future& f) { f.set(element()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    future f;
    c.complete(f);
    void* h = side::handle(f);
    notify_probe probe;
    const xapi_fut_notify record = probe.record();
    bool failed = false;
    t_.xapi_add_notify(h, &record, &notify_probe::on_added, &probe, xapi_out<bool>::local(), &failed);
    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(probe.added, 0);
    EXPECT_FALSE(t_.xapi_remove_notify(h, &record));
    side::xapi_del(h);
  }
}

TEST_F(XapiFuture, CopyIntoHandsOverTheOutcome) {
  struct Case {
    const char* name;
    std::function<void(future&)> complete;
    vexa::fut_status status;
    std::string text;  // the value's text or the exception's description
  };
  // A source that is still pending is not waited for. Its copy fails with "fut not set", so the
  // other side always gets an outcome.
  const Case cases[] = {
      {"value", [](future& f) { f.set(from("{'r':[1]}")); }, vexa::fut_set, "{\"r\":[1]}"},
      {"exception", [](future& f) { f.set_exception(vexa::exception::function("call")); }, vexa::fut_failed,
       ":Error in 'call'"},
      {"pending", [](future&) {}, vexa::fut_failed, "fut not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    future source;
    c.complete(source);
    future foreign;
    void* foreign_handle = side::handle(foreign);
    side::xapi_copy_into(&source, side::table(), foreign_handle);
    // The handle goes before the result is read, as the outcome lives in the state that foreign
    // shares with it.
    side::xapi_del(foreign_handle);
    ASSERT_EQ(foreign.status(), c.status);
    EXPECT_EQ(c.status == vexa::fut_set ? foreign.get().to_javascript() : foreign.exception()->description(), c.text);
  }
}

// ---- the task that forwards a future ----

vexa::executor dropping_executor() {
  // Calls the delete function on the task and skips the run function, as an executor does that
  // shuts down with work still queued.
  return vexa::executor{[](void*, void (*)(void*), void (*del)(void*), void* arg) { del(arg); }, nullptr};
}

TEST_F(XapiFuture, ForwardingTaskWaitsForItsSource) {
  future source;
  vexa::pxtask1_element_start(vexa::executor::immediate(), side::table(), handle_, source);
  EXPECT_EQ(f_.status(), vexa::fut_pending);
  // With the immediate executor the forwarding happens inside this call, so the next line can
  // check f_ without waiting.
  source.set(from("[3]"));
  ASSERT_EQ(f_.status(), vexa::fut_set);
  EXPECT_EQ(f_.get().to_javascript(), "[3]");
}

TEST_F(XapiFuture, ForwardingTaskPassesOnAFailure) {
  struct Case {
    const char* name;
    bool before_start;
  };
  for (const Case& c : {Case{"failed before", true}, Case{"failed later", false}}) {
    SCOPED_TRACE(c.name);
    future source;
    future foreign;
    void* h = side::handle(foreign);
    if (c.before_start) source.set_exception(vexa::exception("broken"));
    vexa::pxtask1_element_start(vexa::executor::immediate(), side::table(), h, source);
    // Deletes the caller's handle while the task may still be waiting for source. The failure can
    // reach foreign afterwards only if the task holds a reference of its own.
    side::xapi_del(h);
    if (!c.before_start) {
      EXPECT_EQ(foreign.status(), vexa::fut_pending);
      source.set_exception(vexa::exception("broken"));
    }
    ASSERT_EQ(foreign.status(), vexa::fut_failed);
    EXPECT_EQ(foreign.exception()->description(), "broken");
  }
}

TEST_F(XapiFuture, ForwardingTaskOnAValueThatIsThereAlready) {
  future source;
  source.set(from("'ready'"));
  // Creating the task forwards nothing, even with a value at hand; that takes start(). The test
  // neither deletes the task nor touches it after that call.
  auto* task = new vexa::pxtask1<element>(vexa::executor::immediate(), source, side::table(), handle_);
  EXPECT_EQ(f_.status(), vexa::fut_pending);
  task->start();
  EXPECT_EQ(f_.get().to_javascript(), "\"ready\"");
}

// The source has a value, so the failure comes from the dropped task alone. Deleting a task that
// did not run must fail the foreign future, or the other side would wait without end.
TEST_F(XapiFuture, ForwardingTaskThatNeverRunsFailsTheForeignFuture) {
  future source;
  source.set(from("1"));
  vexa::pxtask1_element_start(dropping_executor(), side::table(), handle_, source);
  ASSERT_EQ(f_.status(), vexa::fut_failed);
  EXPECT_EQ(f_.exception()->description(), ":Error in 'ptask'");
}

}  // namespace
