/*
 * Checks the shared JSON document: how changes are expanded into single paths, applied, and
 * reported to listeners. The first tests call the expansion functions directly and compare the
 * sorted "path=value" entries. The fixture then holds one document and a list of recorders, each
 * of which writes down every notification as a line of text. A change goes through set or through
 * a batch that ends in commit; the listeners are called after the document has changed, in the
 * order of their paths. Further tests cover reference counts, access from other threads, and
 * listeners that throw, call back or remove others.
 */
#include "base/json/json_document.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/json/json_text.h"

namespace {

using quorjson::element;
using quorjson::expansion_map;
using quorjson::i_dom;
using quorjson::modify_list;

element json(const std::string& text) {
  element e;
  quorjson::parse(e, text);
  return e;
}

// "path=value" per entry, in map order.
std::vector<std::string> entries(const expansion_map& map) {
  std::vector<std::string> lines;
  for (const auto& [path, value] : map) lines.push_back(path + "=" + value.to_javascript());
  return lines;
}

// Only vexa::exception is turned into text. An exception of another type passes through and fails
// the test that called this.
std::string thrown_by(const std::function<void()>& f) {
  try {
    f();
  } catch (const vexa::exception& e) {
    return e.description();
  }
  return "no exception";
}

// Records every notification as one line: "path=value path=value".
class recorder : public quorjson::i_dom_notify_sink {
public:
  void notify(const quorjson::change_list& changes) override {
    std::string line;
    for (const auto& [path, value] : changes) {
      if (!line.empty()) line += ' ';
      line += path + "=" + value.to_javascript();
    }
    calls.push_back(line);
    // The line is stored before the hook runs, so a call stays on record even when the hook throws
    // or changes the document.
    if (during) during();
  }

  std::vector<std::string> calls;
  std::function<void()> during;
};

vexa::refc_obj<recorder> make_recorder() { return vexa::refc_obj<recorder>(new recorder); }

// A copy of the listener holder as the document takes it.
vexa::refc_obj<quorjson::i_dom_notify_sink> sink(const vexa::refc_obj<recorder>& r) {
  return vexa::refc_obj<quorjson::i_dom_notify_sink>(r.raw());
}

TEST(json_expansion, modify_expand_flattens_containers) {
  struct Case {
    std::string path;
    std::string value;
    std::vector<std::string> entries;
  };
  // A container is entered empty and its members follow as entries of their own. Map order puts
  // "a" before "a.b" and that before "a.b[0]", so applying the entries in order builds a parent
  // before its children. An index directly below another index is written with a dot, as in
  // "m[0].[0]", and members of the root have no leading dot.
  const Case cases[] = {
      {"a", "5", {"a=5"}},
      {"a", "{\"b\":[1,2]}", {"a={}", "a.b=[]", "a.b[0]=1", "a.b[1]=2"}},
      {"", "{\"x\":1,\"y\":{}}", {"={}", "x=1", "y={}"}},
      {"m", "[[7],[]]", {"m=[]", "m[0]=[]", "m[0].[0]=7", "m[1]=[]"}},
      {"s", "\"text\"", {"s=\"text\""}},
      {"n", "null", {"n=null"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.value);
    expansion_map map;
    quorjson::modify_expand(c.path, json(c.value), map);
    EXPECT_EQ(entries(map), c.entries);
  }
}

TEST(json_expansion, path_expand_numbers_appends_and_enters_missing_containers) {
  struct Case {
    std::string document;
    std::string path;
    std::string concrete;
    std::vector<std::string> entries;
  };
  // The map receives an empty container for each step on the way that is missing or of the wrong
  // kind, but no entry for the target itself: "list[]" on {} gives "list=[]" and the path
  // "list[0]". Both "[]" and "[+]" become the current size, so a list of two gives "list[2]". An
  // index with a number, "[+2]" included, stays as written, and a broken bracket such as "a[" is
  // part of a name.
  const Case cases[] = {
      {"null", "x.y", "x.y", {"={}", "x={}"}},
      {"{}", "x.y", "x.y", {"x={}"}},
      {"{\"x\":{}}", "x.y", "x.y", {}},
      {"{\"x\":5}", "x.y", "x.y", {"x={}"}},
      {"{\"x\":[1]}", "x.y", "x.y", {"x={}"}},
      {"null", "", "", {"={}"}},
      {"{}", "", "", {}},
      {"{\"list\":[1,2]}", "list[]", "list[2]", {}},
      {"{}", "list[]", "list[0]", {"list=[]"}},
      {"{\"list\":5}", "list[]", "list[0]", {"list=[]"}},
      {"{\"list\":[1]}", "list[+]", "list[1]", {}},
      {"{\"list\":[1]}", "list[+2]", "list[+2]", {}},
      {"{\"list\":[1]}", "list[0]", "list[0]", {}},
      {"{\"list\":[{},{},{}]}", "list[2].x", "list[2].x", {}},
      {"{\"list\":[1,{}]}", "list[0].x", "list[0].x", {"list[0]={}"}},
      {"{\"a\":{\"list\":[1]}}", "a.list[].b", "a.list[1].b", {"a.list[1]={}"}},
      {"{}", "a[", "a[", {}},
      {"{}", "a]x[", "a]x[", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document + " " + c.path);
    expansion_map map;
    EXPECT_EQ(quorjson::element_path_expand(json(c.document), c.path, map), c.concrete);
    EXPECT_EQ(entries(map), c.entries);
  }
}

TEST(json_expansion, modify_expand_of_a_batch) {
  struct Case {
    const char* name;
    std::string document;
    std::vector<std::pair<std::string, std::string>> records;  // "" value: removal
    std::vector<std::string> entries;
  };
  // Appending paths are resolved against the document as it was before the batch. With a list of
  // one item both "list[]" records become "list[1]", and the later value wins. A null value is a
  // removal: it keeps its path unresolved and adds no containers on its way.
  const Case cases[] = {
      {"later replaces earlier", "{}", {{"a", "1"}, {"a", "2"}}, {"a=2"}},
      {"removal after a set", "{}", {{"a", "1"}, {"a", ""}}, {"a=null"}},
      {"set after a removal", "{}", {{"a", ""}, {"a", "{\"b\":1}"}}, {"a={}", "a.b=1"}},
      {"two appends, one survives", "{\"list\":[0]}", {{"list[]", "1"}, {"list[]", "2"}}, {"list[1]=2"}},
      {"appends are numbered before the batch", "{}", {{"list[]", "1"}, {"list[]", "2"}},
       {"list=[]", "list[0]=2"}},
      {"removal keeps its path as given", "{\"list\":[0]}", {{"list[]", ""}}, {"list[]=null"}},
      {"removal creates nothing on its way", "null", {{"a.b", ""}}, {"a.b=null"}},
      {"container then member", "{}", {{"a", "{\"x\":1}"}, {"a.y", "2"}}, {"a={}", "a.x=1", "a.y=2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    modify_list records;
    for (const auto& [path, value] : c.records) records.push_back({path, value.empty() ? element() : json(value)});
    expansion_map map;
    quorjson::element_modify_expand(json(c.document), records, map);
    EXPECT_EQ(entries(map), c.entries);
  }
}

class json_document_test : public testing::Test {
protected:
  // The recorder is kept in listeners_ as well as registered, so told can read its calls later.
  // The last argument asks for no immediate notification, so the record begins with the first
  // change.
  void listen(const std::string& path) {
    listeners_.emplace_back(path, make_recorder());
    dom_->add_listener(path, sink(listeners_.back().second), false);
  }

  // What each listener was told, "path: call | call".
  std::vector<std::string> told() const {
    // The first call follows the colon after a blank and further ones after " | ". A listener that
    // was never called shows as its path and the colon alone, as in "nobody:".
    std::vector<std::string> lines;
    for (const auto& [path, r] : listeners_) {
      std::string line = path + ":";
      for (const std::string& call : r->calls) line += (line.back() == ':' ? " " : " | ") + call;
      lines.push_back(line);
    }
    return lines;
  }

  std::string document() { return dom_->get("").to_javascript(); }

  // Starts as null. Tests that need content put a new document here, and must do so before they
  // call listen, since listeners belong to the document they were added to.
  vexa::refc_obj<i_dom> dom_ = quorjson::create_dom(element());
  std::vector<std::pair<std::string, vexa::refc_obj<recorder>>> listeners_;
};

TEST_F(json_document_test, setting_below_an_empty_document_builds_the_objects) {
  listen("");
  dom_->set_number("x.y", 5);
  // The root and "x" had to be created, so they are reported as empty objects ahead of the number
  // that was set.
  EXPECT_EQ(told(), std::vector<std::string>{": ={} x={} x.y=5"});
  EXPECT_EQ(document(), "{\"x\":{\"y\":5}}");
}

TEST_F(json_document_test, nested_arrays_and_objects_read_back_as_they_were_set) {
  const char* const value = "{\"m\":[[7,[8]],[],[{\"k\":[1,2]}]],\"n\":[[]]}";
  auto batch = dom_->modify("");
  batch->set("doc") = json(value);
  batch->commit();
  EXPECT_EQ(dom_->get("doc").to_javascript(), json(value).to_javascript());
  // The steps lead from [[7,[8]],...] to [7,[8]], then to [8], then to 8.
  EXPECT_EQ(dom_->get("doc.m[0].[1].[0]").to_javascript(), "8");
}

TEST_F(json_document_test, a_batch_notifies_each_listener_once_with_its_changed_paths) {
  dom_ = quorjson::create_dom(json("{\"session\":{\"status\":\"down\"},\"other\":1}"));
  for (const char* path : {"", "session", "session.status", "sessions", "other", "nobody"}) listen(path);
  auto batch = dom_->modify("");
  batch->set("session.status").make_string() = "up";
  batch->set("sessions.list") = json("[1]");
  // The record is left at null, which the commit takes as a removal of "other".
  batch->set("other");
  batch->commit();
  // Each listener gets the changed paths with its own path cut off the front. The match is made on
  // the text and not on whole steps, so "session" is also told about "sessions.list", with
  // "s.list" as the rest. A listener whose path begins no changed path is not called at all.
  EXPECT_EQ(told(), (std::vector<std::string>{
                        ": other=null session.status=\"up\" sessions={} sessions.list=[] sessions.list[0]=1",
                        "session: .status=\"up\" s={} s.list=[] s.list[0]=1",
                        "session.status: =\"up\"",
                        "sessions: ={} .list=[] .list[0]=1",
                        "other: =null",
                        "nobody:",
                    }));
  EXPECT_EQ(document(), "{\"session\":{\"status\":\"up\"},\"sessions\":{\"list\":[1]}}");
}

TEST_F(json_document_test, single_changes) {
  struct Case {
    const char* name;
    std::string document;
    std::string path;
    std::string value;  // "" removes
    std::string after;
    std::vector<std::string> told;  // listeners of "" and "a"
  };
  const Case cases[] = {
      {"container replaces and reports its members", "{\"a\":{\"y\":2}}", "a", "{\"x\":1}", "{\"a\":{\"x\":1}}",
       {": a={} a.x=1", "a: ={} .x=1"}},
      {"twice appended in one batch", "{\"a\":[1]}", "a[]", "", "", {}},
      {"removing a missing member", "{\"b\":1}", "a", "", "{\"b\":1}", {": a=null", "a: =null"}},
      {"removing below a missing member", "{\"b\":1}", "a.c", "", "{\"b\":1}", {": a.c=null", "a: .c=null"}},
      {"removing from an empty document", "null", "a.c", "", "null", {": a.c=null", "a: .c=null"}},
      {"removing a member", "{\"a\":{\"c\":1,\"d\":2}}", "a.c", "", "{\"a\":{\"d\":2}}", {": a.c=null", "a: .c=null"}},
      {"removing the last item", "{\"a\":[1,2]}", "a[]", "", "{\"a\":[1]}", {": a[]=null", "a: []=null"}},
      {"indexed step keeps its index", "{\"a\":[{\"x\":0},{\"x\":0},{\"x\":0,\"y\":3}]}", "a[2].x", "1",
       "{\"a\":[{\"x\":0},{\"x\":0},{\"x\":1,\"y\":3}]}", {": a[2].x=1", "a: [2].x=1"}},
      {"number over a string", "{\"a\":\"s\"}", "a", "7", "{\"a\":7}", {": a=7", "a: =7"}},
      {"through a number", "{\"a\":7}", "a.b", "1", "{\"a\":{\"b\":1}}", {": a={} a.b=1", "a: ={} .b=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new document and a cleared list for each row, so calls from earlier rows cannot show up in
    // told.
    dom_ = quorjson::create_dom(json(c.document));
    listeners_.clear();
    listen("");
    listen("a");
    // No row has a document whose text is empty, so an empty text can mark the appending case.
    // Both records resolve to "a[1]", so the 3 replaces the 2 before anything is applied: [1]
    // becomes [1,3] and one entry is reported.
    if (c.after.empty()) {
      // The appending case: two records in one batch.
      auto batch = dom_->modify("");
      batch->set(c.path).make_number() = 2;
      batch->set(c.path).make_number() = 3;
      batch->commit();
      EXPECT_EQ(document(), "{\"a\":[1,3]}");
      EXPECT_EQ(told(), (std::vector<std::string>{": a[1]=3", "a: [1]=3"}));
      continue;
    }
    dom_->set(c.path, c.value.empty() ? element() : json(c.value));
    EXPECT_EQ(document(), c.after);
    EXPECT_EQ(told(), c.told);
  }
}

TEST_F(json_document_test, reading_values) {
  element value = json("{\"n\":42,\"s\":\"text\",\"o\":{},\"z\":[null]}");
  value.get("nb").make_netbuf() = netbuf::from_string("buffered");
  dom_ = quorjson::create_dom(value);
  struct Case {
    std::string path;
    bool is_number;
    long long number;
    bool is_string;
    std::string text;
    std::string element;
    bool present;  // a null in an array is there all the same
  };
  // The getters do not convert. A number is no string, and a netbuf string gives the fallback from
  // get_string although get shows it as text. The null in z[0] counts as present, a missing path
  // does not.
  const Case cases[] = {
      {"n", true, 42, false, "fallback", "42", true},
      {"s", false, -1, true, "text", "\"text\"", true},
      {"nb", false, -1, false, "fallback", "\"buffered\"", true},
      {"o", false, -1, false, "fallback", "{}", true},
      {"z[0]", false, -1, false, "fallback", "null", true},
      {"missing", false, -1, false, "fallback", "null", false},
      {"n.deeper", false, -1, false, "fallback", "null", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Starts at the opposite of the expected result, so the check passes only if the getter writes
    // the flag in both outcomes.
    bool found = !c.is_number;
    EXPECT_EQ(dom_->get_number(c.path, &found, -1), c.number);
    EXPECT_EQ(found, c.is_number);
    EXPECT_EQ(dom_->get_number(c.path, nullptr, -1), c.number);
    found = !c.is_string;
    EXPECT_EQ(dom_->get_string(c.path, &found, "fallback"), c.text);
    EXPECT_EQ(found, c.is_string);
    EXPECT_EQ(dom_->get_string(c.path, nullptr, "fallback"), c.text);
    EXPECT_EQ(dom_->get(c.path).to_javascript(), c.element);
    element out = json("\"untouched\"");
    EXPECT_EQ(dom_->get_value(c.path, out), c.present);
    // Without a value at the path, get_value must leave its output argument as it was.
    EXPECT_EQ(out.to_javascript(), c.present ? c.element : "\"untouched\"");
  }
  dom_->set_string("s", "new");
  EXPECT_EQ(dom_->get_string("s", nullptr, ""), "new");
  EXPECT_EQ(dom_->dump_html(), quorjson::dump_element_html(dom_->get("")));
}

TEST_F(json_document_test, the_document_keeps_its_own_copy) {
  element value = json("{\"a\":1}");
  dom_ = quorjson::create_dom(value);
  value.get("a").make_number() = 2;
  EXPECT_EQ(document(), "{\"a\":1}");
  // The fixture's holder is the only reference, so creating the document leaves no hidden one
  // behind.
  EXPECT_EQ(dom_.raw()->refc_count(), 1);
}

TEST_F(json_document_test, listeners_are_added_once_and_removed) {
  dom_ = quorjson::create_dom(json("{\"a\":1}"));
  const auto r = make_recorder();
  dom_->add_listener("a", sink(r), false);
  dom_->add_listener("a", sink(r), false);
  dom_->add_listener("", sink(r), false);
  dom_->add_listener("a", vexa::refc_obj<quorjson::i_dom_notify_sink>(), true);
  dom_->set_number("a", 2);
  // Adding the same listener twice under one path counts once, and the empty holder is ignored
  // even with immediate notification asked for. The recorder is registered under "" and "a", so
  // one change calls it twice, the root first.
  EXPECT_EQ(r->calls, (std::vector<std::string>{"a=2", "=2"}));

  dom_->remove_listener("a", sink(r));
  dom_->remove_listener("never", sink(r));
  dom_->set_number("a", 3);
  EXPECT_EQ(r->calls, (std::vector<std::string>{"a=2", "=2", "a=3"}));
  dom_->remove_listener("", sink(r));
  dom_->set_number("a", 4);
  EXPECT_EQ(r->calls.size(), 3u);
  EXPECT_EQ(r->refc_count(), 1) << "the document let go of its references";
}

TEST_F(json_document_test, immediate_notification_only_for_a_present_value_and_without_the_lock) {
  dom_ = quorjson::create_dom(json("{\"a\":{\"b\":[1]},\"z\":null}"));
  struct Case {
    std::string path;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"a", {"={\"b\":[1]}"}},
      {"a.b[0]", {"=1"}},
      {"missing", {}},
      {"a.c", {}},
      {"", {"={\"a\":{\"b\":[1]},\"z\":null}"}},
      {"z", {"=null"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = make_recorder();
    bool other_thread_got_in = false;
    // Runs inside the notification. A second thread reads the document meanwhile, which it can
    // finish only if the lock is not held during the call. The time limit turns a blocked reader
    // into a false flag.
    r->during = [&] {
      auto reader = std::async(std::launch::async, [&] { return dom_->get_number("a.b[0]", nullptr, 0); });
      other_thread_got_in = reader.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    };
    dom_->add_listener(c.path, sink(r), true);
    EXPECT_EQ(r->calls, c.calls);
    // The hook runs only when the listener is called, so for a missing path the flag stays false.
    EXPECT_EQ(other_thread_got_in, !c.calls.empty());
    dom_->remove_listener(c.path, sink(r));
  }
}

TEST_F(json_document_test, change_batches) {
  dom_ = quorjson::create_dom(json("{\"cfg\":{\"a\":1}}"));
  listen("cfg");
  auto batch = dom_->modify("cfg");
  EXPECT_EQ(dom_.raw()->refc_count(), 2) << "a batch holds the document";
  batch->set("a").make_number() = 2;
  batch->set("b").make_string() = "x";
  ASSERT_NE(batch->get("a"), nullptr);
  // Reads go to the document, while set only collects records. That is why "a" is still 1 and "b"
  // is not found, although both are set in the batch.
  EXPECT_EQ(batch->get("a")->to_javascript(), "1") << "pending records are not seen";
  EXPECT_EQ(batch->get("b"), nullptr);
  EXPECT_EQ(batch->get("")->to_javascript(), "{\"a\":1}");
  EXPECT_EQ(told(), std::vector<std::string>{"cfg:"}) << "nothing is told before the commit";
  batch->commit();
  EXPECT_EQ(told(), std::vector<std::string>{"cfg: .a=2 .b=\"x\""});
  EXPECT_EQ(dom_.raw()->refc_count(), 1);

  // Commit ends the batch and gives up its reference on the document. After that get fails, while
  // set, commit and cancel may still be called and change nothing.
  EXPECT_EQ(thrown_by([&] { batch->get("a"); }), ":Error in 'get'");
  batch->set("a").make_number() = 9;
  batch->commit();
  batch->cancel();
  EXPECT_EQ(document(), "{\"cfg\":{\"a\":2,\"b\":\"x\"}}");

  auto cancelled = dom_->modify("");
  cancelled->set("cfg");
  cancelled->cancel();
  EXPECT_EQ(thrown_by([&] { cancelled->get("cfg"); }), ":Error in 'get'");
  cancelled->commit();

  auto dropped = dom_->modify("cfg.");
  dropped->set("a");
  // Destroying a batch without a commit discards its records: the document is unchanged, and the
  // listener has still been called once only, by the first commit.
  dropped.reset();
  EXPECT_EQ(document(), "{\"cfg\":{\"a\":2,\"b\":\"x\"}}");
  EXPECT_EQ(told().size(), 1u);
  EXPECT_EQ(listeners_[0].second->calls.size(), 1u);
  EXPECT_EQ(dom_.raw()->refc_count(), 1);
}

TEST_F(json_document_test, every_end_of_a_batch_lets_other_threads_in) {
  struct Case {
    const char* name;
    std::function<void(std::unique_ptr<i_dom::i_modify>&)> end;
    std::string error;
    std::string after;
  };
  const Case cases[] = {
      {"commit", [](auto& b) { b->commit(); }, "no exception", "2"},
      {"cancel", [](auto& b) { b->cancel(); }, "no exception", "1"},
      {"destruction", [](auto& b) { b.reset(); }, "no exception", "1"},
      {"commit with a throwing listener", [](auto& b) { b->commit(); }, "listener failed", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dom_ = quorjson::create_dom(json("{\"v\":1}"));
    const auto r = make_recorder();
    // The expected error also decides whether the listener throws, so one table covers both kinds
    // of rows.
    if (c.error != "no exception") r->during = [] { throw vexa::exception("listener failed"); };
    dom_->add_listener("v", sink(r), false);
    auto batch = dom_->modify("");
    batch->set("v").make_number() = 2;
    // The commit with the throwing listener must still release the document: its value is 2
    // afterwards, another thread can read it, and the count is back to 1.
    EXPECT_EQ(thrown_by([&] { c.end(batch); }), c.error);
    auto reader = std::async(std::launch::async, [&] { return dom_->get("v").to_javascript(); });
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reader.get(), c.after);
    EXPECT_EQ(dom_.raw()->refc_count(), 1);
  }
}

TEST_F(json_document_test, a_throwing_listener_keeps_the_changes_and_stops_the_round) {
  listen("b");
  const auto thrower = make_recorder();
  thrower->during = [] { throw vexa::exception("no"); };
  dom_->add_listener("a", sink(thrower), false);
  element value = json("{\"a\":1,\"b\":2}");
  // The exception leaves through set, but only after the document was changed. The listener of "a"
  // comes before that of "b", so "b" is never told.
  EXPECT_EQ(thrown_by([&] { dom_->set("", value); }), "no");
  EXPECT_EQ(document(), "{\"a\":1,\"b\":2}");
  EXPECT_EQ(thrower->calls, std::vector<std::string>{"=1"});
  EXPECT_EQ(told(), std::vector<std::string>{"b:"});
}

TEST_F(json_document_test, listeners_may_call_back_into_the_document) {
  listen("copy");
  const auto r = make_recorder();
  // Reads and writes the document from within a notification. The inner set runs its own round, so
  // "copy" is told 40 before the outer set returns.
  r->during = [&] { dom_->set_number("copy", dom_->get_number("source", nullptr, -1) * 10); };
  dom_->add_listener("source", sink(r), false);
  dom_->set_number("source", 4);
  EXPECT_EQ(r->calls, std::vector<std::string>{"=4"});
  EXPECT_EQ(told(), std::vector<std::string>{"copy: =40"});
  EXPECT_EQ(document(), "{\"copy\":40,\"source\":4}");
}

TEST_F(json_document_test, a_listener_removed_during_a_round_is_not_told_later_in_it) {
  listen("b");
  const auto remover = make_recorder();
  // The order of the paths puts "a" first, so the removal of "b" happens before its turn, and the
  // running round has to respect it.
  remover->during = [&] { dom_->remove_listener("b", sink(listeners_[0].second)); };
  dom_->add_listener("a", sink(remover), false);
  dom_->set("", json("{\"a\":1,\"b\":2}"));
  EXPECT_EQ(remover->calls.size(), 1u);
  EXPECT_EQ(told(), std::vector<std::string>{"b:"});
}

TEST_F(json_document_test, listeners_of_one_path_are_all_told_even_when_one_removes_them) {
  const auto first = make_recorder();
  const auto second = make_recorder();
  // Whichever is told first removes both from the table.
  const auto remove_both = [&] {
    dom_->remove_listener("a", sink(first));
    dom_->remove_listener("a", sink(second));
  };
  first->during = remove_both;
  second->during = remove_both;
  dom_->add_listener("a", sink(first), false);
  dom_->add_listener("a", sink(second), false);
  dom_->set_number("a", 1);
  // Listeners of one path are told as a group, so the removal takes effect only with the next
  // change. Between different paths a removal takes effect within the round.
  EXPECT_EQ(first->calls, std::vector<std::string>{"=1"});
  EXPECT_EQ(second->calls, std::vector<std::string>{"=1"});
  dom_->set_number("a", 2);
  EXPECT_EQ(first->calls.size(), 1u);
  EXPECT_EQ(second->calls.size(), 1u);
}

}  // namespace
