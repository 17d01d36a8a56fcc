#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/tasks/fut.h"
#include "base/host/api_table.h"
#include "base/json/json.h"
#include "base/json/json_xapi.h"
#include "base/net-buffers/netbuf.h"
#include "base/core/refc.h"
#include "base/tasks/xapi_fut.h"
#include "common/config/configuration.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_host.h"
#include "common/settings/settings.h"
#include "json_values.h"
#include "testing/log_catcher.h"

namespace {

using quorjson::element;
using node_ref = vexa_abi::refc_obj<plugin_abi::state_ifc>;
using string_table = xapi_in<std::string>;
using element_fut = vexa::fut<element>;
using fut_api = vexa::fut_xapi<element>;
using origin = plugin_abi::settings_origin;

// One host per test program: the root node comes from it.
plugin_abi::state_ifc* root() {
  static const bool started = [] {
    static vexa::init::api_table services{};
    services.version = 16;
    quor_lumvar::settings::startup(quor_lumvar::configuration_simple(""));
    return plugin::init_base(&services);
  }();
  EXPECT_TRUE(started);
  return plugin::get_root_state();
}

node_ref child(plugin_abi::state_ifc* node, const std::string& path) {
  return node_ref(node->child(string_table::local(), &path));
}

std::string path_of(plugin_abi::state_ifc* node) {
  std::string path;
  node->path({[](void* user, void* buffer) {
                netbuf copy;
                copy.assign_from_ptr(buffer);
                *static_cast<std::string*>(user) = copy.to_string();
              },
              &path});
  return path;
}

// The call through slot 19; the future holds the outcome.
element_fut call(plugin_abi::state_ifc* node, const std::string& path, const element& argument = element(),
                 bool missing_handler = true) {
  element_fut result;
  void* handle = fut_api::handle(result);
  EXPECT_EQ(node->call(string_table::local(), &path, xapi_in<element>::local(), &argument, fut_api::table(), handle,
                       missing_handler),
            0);
  fut_api::xapi_del(handle);
  return result;
}

std::string outcome(const element_fut& f) {
  if (f.status() == vexa::fut_failed) return "failed: " + f.exception()->description();
  if (f.status() == vexa::fut_set) return f.get().to_javascript();
  return "pending";
}

// A handler that answers with its name and the path it was given, or
// fails, or refuses. It lives on the stack, so the tree must have let go of
// it when the test ends.
class handler final : public plugin_abi::state_callback_ifc {
public:
  enum class answer { value, failure, refuse, keep };

  explicit handler(std::string name, answer how = answer::value) : name_(std::move(name)), how_(how) {}
  ~handler() { EXPECT_EQ(references.load(), 0) << name_; }

  void add_ref() override { ++references; }
  void release() override { --references; }
  int32_t state_callback_f(const string_table* path_t, const void* path, const xapi_in<element>* argument_t,
                           const void* argument, const xapi_fut<element>* result_t, void* result) override {
    element given;
    xapi_in<element>::make(argument_t, argument, given);
    paths.push_back(string_table::str(path_t, path));
    arguments.push_back(given.to_javascript());
    if (how_ == answer::refuse) return 1;
    if (how_ == answer::failure) {
      result_t->xapi_set_exception(result, "member failed");
    } else if (how_ == answer::keep) {
      kept = fut_api::xapi_copy(result);
    } else {
      const element reply = parsed("\"" + name_ + "\"");
      result_t->xapi_set(result, xapi_in<element>::local(), &reply);
    }
    return 0;
  }

  std::atomic<int> references{0};
  std::vector<std::string> paths;
  std::vector<std::string> arguments;
  void* kept = nullptr;

private:
  const std::string name_;
  const answer how_;
};

// A path text that lives as long as the program, for views of literals.
const std::string* new_path(const char* text) {
  static std::vector<std::unique_ptr<std::string>> kept;
  kept.push_back(std::make_unique<std::string>(text));
  return kept.back().get();
}

int32_t handler_set(plugin_abi::state_ifc* node, const std::string& path, handler* h, bool add, bool prefix) {
  return node->handler_set(string_table::local(), &path, h, add, prefix);
}

std::string value_at(const std::string& path) {
  element value;
  return quor_lumvar::configuration_simple("")->get_value(path, value) ? value.to_javascript() : "missing";
}

class watcher final : public plugin_abi::state_notify_ifc {
public:
  ~watcher() { EXPECT_EQ(references.load(), 0); }
  void add_ref() override { ++references; }
  void release() override { --references; }
  void changed(const string_table* path_t, const void* path, const xapi_in<element>* value_t,
               const void* value) override {
    element copy;
    xapi_in<element>::make(value_t, value, copy);
    seen.push_back(string_table::str(path_t, path) + "=" + copy.to_javascript());
  }

  std::atomic<int> references{0};
  std::vector<std::string> seen;
};

int32_t set_value(plugin_abi::state_ifc* node, const std::string& path, const element& value) {
  return node->set(string_table::local(), &path, xapi_in<element>::local(), &value, 1);
}

TEST(StateTreeNodes, ChildAndCloneJoinPaths) {
  const node_ref a = child(root(), "a");
  struct Case {
    plugin_abi::state_ifc* node;
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {a.raw(), "b.c", "a.b.c"}, {root(), "x", "x"}, {a.raw(), "", "a"}, {root(), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_of(child(c.node, c.path).raw()), c.expected);
  }
  EXPECT_EQ(path_of(node_ref(a->clone()).raw()), "a");
  EXPECT_EQ(root()->version(), 6);
  EXPECT_EQ(path_of(root()), "");
}

TEST(StateTreeNodes, ValuesThroughTheViews) {
  const node_ref node = child(root(), "values_test");
  EXPECT_EQ(set_value(node.raw(), "list", parsed(R"([1,2,3])")), 0);
  EXPECT_EQ(set_value(node.raw(), "object.x", parsed("\"y\"")), 0);
  const std::string list = "list", object = "object", missing = "missing";
  EXPECT_EQ(node->size(string_table::local(), &list), 3);
  EXPECT_EQ(node->size(string_table::local(), &object), 1);
  EXPECT_EQ(node->size(string_table::local(), &missing), 0);

  element out = parsed("\"untouched\"");
  EXPECT_EQ(node->get(string_table::local(), &list, xapi_out<element>::local(), &out), 0);
  EXPECT_EQ(out.to_javascript(), "[1,2,3]");
  EXPECT_EQ(node->get(string_table::local(), &missing, xapi_out<element>::local(), &out), 1);
  EXPECT_EQ(value_at("values_test.object.x"), "\"y\"");

  EXPECT_EQ(node->clear(string_table::local(), &object), 0);
  EXPECT_EQ(node->get(string_table::local(), &object, xapi_out<element>::local(), &out), 1);
}

// The counter as the host's dump writes it.
long state_ifc_count_in(const std::string& dump) {
  const std::string key = "\"state_ifc_count\" : ";
  const size_t at = dump.find(key);
  return at == std::string::npos ? -1 : std::stol(dump.substr(at + key.size()));
}

TEST(StateTreeNodes, NodeCounterFollowsLiveNodes) {
  (void)root();
  vexa_testing::log_catcher log({"counters: "});
  node_ref held = child(root(), "counted");
  plugin::dump_counters();
  held.reset();
  plugin::dump_counters();
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_GE(state_ifc_count_in(log.lines[1]), 1);  // the root
  EXPECT_EQ(state_ifc_count_in(log.lines[0]), state_ifc_count_in(log.lines[1]) + 1);
}

// Where a call goes: each row registers handlers (node, relative path,
// "*"), calls a path through a node, and names the handler that answers
// with the relative path it was given, or none ("no handler").
TEST(StateTreeRouting, RoutingTable) {
  struct registration {
    const char* node;
    const char* path;
    bool prefix;
  };
  struct Case {
    const char* name;
    std::vector<registration> handlers;
    const char* caller;
    const char* path;
    int answered_by;  // index into handlers, -1: "no handler"
    const char* relative;
  };
  const std::vector<Case> cases = {
      {"exact on a child node", {{"session", "cmd", false}}, "", "session.cmd", 0, "cmd"},
      {"called through the child", {{"session", "cmd", false}}, "session", "cmd", 0, "cmd"},
      {"prefix on the root", {{"", "app", true}}, "", "app.run.x", 0, "app.run.x"},
      {"prefix on a child", {{"app", "run", true}}, "", "app.run.x", 0, "run.x"},
      {"longer of two matching keys", {{"", "a", true}, {"", "ab", true}}, "", "abc", 1, "abc"},
      {"walk stops at a.a", {{"", "a", true}, {"", "a.a", true}, {"", "a.b", true}}, "", "a.b.x", 0, "a.b.x"},
      {"exact before prefix", {{"", "p", true}, {"", "p.q", false}}, "", "p.q", 1, "p.q"},
      {"exact is exact", {{"", "e", false}}, "", "e.x", -1, ""},
      {"prefix without dot boundary", {{"", "pre", true}}, "", "prefix", 0, "prefix"},
      {"prefix ending in a dot", {{"s", "talk.", true}}, "", "s.talk.open", 0, "talk.open"},
      {"prefix ending in a dot is a boundary", {{"s", "talk.", true}}, "", "s.talkative", -1, ""},
      {"nobody", {}, "", "nobody.here", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<handler>> handlers;
    std::vector<node_ref> nodes;
    for (const registration& r : c.handlers) {
      handlers.push_back(std::make_unique<handler>("h" + std::to_string(handlers.size())));
      nodes.push_back(child(root(), r.node));
      ASSERT_EQ(handler_set(nodes.back().raw(), r.path, handlers.back().get(), true, r.prefix), 0);
    }
    const node_ref caller = child(root(), c.caller);
    vexa_testing::log_catcher log({"state_impl: no handler"});
    const element_fut result = call(caller.raw(), c.path, parsed(R"({"n":1})"));
    if (c.answered_by < 0) {
      EXPECT_EQ(outcome(result), "failed: no handler");
      ASSERT_EQ(log.lines.size(), 1u);
      EXPECT_EQ(log.lines[0], std::string("state_impl: no handler for ") + quorjson::prefix_path(c.caller, c.path));
    } else {
      EXPECT_EQ(outcome(result), "\"h" + std::to_string(c.answered_by) + "\"");
      const handler& h = *handlers[static_cast<size_t>(c.answered_by)];
      EXPECT_EQ(h.paths, std::vector<std::string>{c.relative});
      EXPECT_EQ(h.arguments, std::vector<std::string>{R"({"n":1})"});
    }
    // The nodes go first: their handlers go with them.
    nodes.clear();
  }
}

TEST(StateTreeRouting, MissingHandlerHookComesFirst) {
  handler hook("hook");
  handler refusing_hook("refusing", handler::answer::refuse);
  struct Case {
    const char* name;
    handler* hook;
    bool flag;
    const char* outcome;
    size_t hook_calls;
  };
  const Case cases[] = {
      {"hook takes the call", &hook, true, "\"hook\"", 1},
      {"flag off skips the hook", &hook, false, "failed: no handler", 0},
      {"hook refuses", &refusing_hook, true, "failed: no handler", 1},
      {"no hook set", nullptr, true, "failed: no handler", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_plugin_abi_impl_missing_handler = c.hook;
    const size_t before = c.hook ? c.hook->paths.size() : 0;
    vexa_testing::log_catcher log({"state_impl: "});
    const node_ref node = child(root(), "gui");
    EXPECT_EQ(outcome(call(node.raw(), "open.page", element(), c.flag)), c.outcome);
    if (c.hook) {
      ASSERT_EQ(c.hook->paths.size() - before, c.hook_calls);
      if (c.hook_calls) {
        EXPECT_EQ(c.hook->paths.back(), "gui.open.page");
      }
    }
    const bool hook_logged = !log.lines.empty() && log.lines[0] == "state_impl: missing handler for gui.open.page";
    // The named interface is always there: without the GUI's hook it
    // answers 3 and the call fails.
    EXPECT_EQ(hook_logged, c.flag);
  }
  g_plugin_abi_impl_missing_handler = nullptr;
  // A registered handler is asked before the hook.
  g_plugin_abi_impl_missing_handler = &hook;
  handler own("own");
  const node_ref node = child(root(), "gui2");
  ASSERT_EQ(handler_set(node.raw(), "open", &own, true, false), 0);
  EXPECT_EQ(outcome(call(node.raw(), "open")), "\"own\"");
  g_plugin_abi_impl_missing_handler = nullptr;
}

TEST(StateTreeRouting, AHandlerThatRefusesFailsTheCall) {
  handler refusing("refusing", handler::answer::refuse);
  const node_ref node = child(root(), "refuser");
  ASSERT_EQ(handler_set(node.raw(), "cmd", &refusing, true, false), 0);
  EXPECT_EQ(outcome(call(node.raw(), "cmd")), "failed: no handler");
  EXPECT_EQ(refusing.paths.size(), 1u);
}

// The registry's lock is not held while a handler runs: a handler that
// waits for another thread using the tree does not deadlock it.
TEST(StateTreeRouting, HandlersMayWaitForOtherThreadsUsingTheTree) {
  handler inner("inner");
  class waiting_handler final : public plugin_abi::state_callback_ifc {
  public:
    void add_ref() override {}
    void release() override {}
    int32_t state_callback_f(const string_table*, const void*, const xapi_in<element>*, const void*,
                             const xapi_fut<element>* result_t, void* result) override {
      std::string inner_outcome;
      std::thread other([&inner_outcome] { inner_outcome = outcome(call(root(), "reentry.inner")); });
      other.join();
      const element reply = parsed("\"" + inner_outcome.substr(1, inner_outcome.size() - 2) + " via outer\"");
      result_t->xapi_set(result, xapi_in<element>::local(), &reply);
      return 0;
    }
  } outer;
  const node_ref node = child(root(), "reentry");
  ASSERT_EQ(handler_set(node.raw(), "inner", &inner, true, false), 0);
  ASSERT_EQ(node->handler_set(string_table::local(), new_path("outer"), &outer, true, false), 0);
  EXPECT_EQ(outcome(call(node.raw(), "outer")), "\"inner via outer\"");
  ASSERT_EQ(node->handler_set(string_table::local(), new_path("outer"), &outer, false, false), 0);
}

// Any thread may use any node: calls racing with the registration and
// removal of their handler end either with its answer or with "no handler".
TEST(StateTreeRouting, CallsRaceWithRegistrations) {
  class counting final : public plugin_abi::state_callback_ifc {
  public:
    void add_ref() override { ++references; }
    void release() override { --references; }
    int32_t state_callback_f(const string_table*, const void*, const xapi_in<element>*, const void*,
                             const xapi_fut<element>* result_t, void* result) override {
      const element reply = parsed("\"ok\"");
      result_t->xapi_set(result, xapi_in<element>::local(), &reply);
      return 0;
    }
    std::atomic<int> references{0};
  } shared;
  std::atomic<bool> done{false};
  std::thread toggler([&] {
    for (int i = 0; i < 300; ++i) {
      const node_ref node = child(root(), "race");
      EXPECT_EQ(node->handler_set(string_table::local(), new_path("cmd"), &shared, true, false), 0);
      std::this_thread::yield();
    }  // each node's release removes the handler again
    done = true;
  });
  std::vector<std::thread> callers;
  std::atomic<int> answered{0}, unhandled{0}, other{0};
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&] {
      while (!done) {
        const std::string got = outcome(call(root(), "race.cmd", element(), false));
        (got == "\"ok\"" ? answered : got == "failed: no handler" ? unhandled : other)++;
      }
    });
  }
  toggler.join();
  for (std::thread& c : callers) c.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_GT(answered.load() + unhandled.load(), 0);
  EXPECT_EQ(shared.references.load(), 0);
  EXPECT_EQ(outcome(call(root(), "race.cmd", element(), false)), "failed: no handler");
}

TEST(StateTreeBroadcast, MembersAnswerTogether) {
  struct Case {
    const char* name;
    std::vector<handler::answer> members;
    const char* outcome;
  };
  const Case cases[] = {
      {"two members", {handler::answer::value, handler::answer::value}, R"(["m0","m1"])"},
      {"one failing member", {handler::answer::value, handler::answer::failure}, R"(["m0"])"},
      {"one refusing member", {handler::answer::refuse, handler::answer::value}, R"(["m1"])"},
      {"all fail", {handler::answer::failure, handler::answer::failure}, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<handler>> members;
    std::vector<node_ref> nodes;
    const std::string group = "grp", path = "x";
    for (const handler::answer how : c.members) {
      members.push_back(std::make_unique<handler>("m" + std::to_string(members.size()), how));
      nodes.push_back(child(root(), "bc" + std::to_string(members.size())));
      ASSERT_EQ(handler_set(nodes.back().raw(), "x", members.back().get(), true, false), 0);
      ASSERT_EQ(nodes.back()->broadcast_init(string_table::local(), &path, string_table::local(), &group), 0);
    }
    EXPECT_EQ(value_at("callbacks.grp_x"), "\"grp.x\"");
    // A call to any member's path reaches every member, each with its own
    // relative path.
    EXPECT_EQ(outcome(call(root(), "bc2.x", parsed("7"))), c.outcome);
    for (const auto& m : members) {
      EXPECT_EQ(m->paths, std::vector<std::string>{"x"});
      EXPECT_EQ(m->arguments, std::vector<std::string>{"7"});
    }
    nodes.clear();
    EXPECT_EQ(value_at("callbacks.grp_x"), "missing");
  }
}

TEST(StateTreeBroadcast, ResultsWaitForLateMembers) {
  handler late("late", handler::answer::keep);
  handler early("early");
  const std::string group = "late_grp", path = "x";
  const node_ref a = child(root(), "late_a"), b = child(root(), "late_b");
  ASSERT_EQ(handler_set(a.raw(), "x", &late, true, false), 0);
  ASSERT_EQ(handler_set(b.raw(), "x", &early, true, false), 0);
  ASSERT_EQ(a->broadcast_init(string_table::local(), &path, string_table::local(), &group), 0);
  ASSERT_EQ(b->broadcast_init(string_table::local(), &path, string_table::local(), &group), 0);
  const element_fut result = call(root(), "late_a.x");
  EXPECT_EQ(outcome(result), "pending");
  const element reply = parsed("\"late\"");
  ASSERT_NE(late.kept, nullptr);
  fut_api::xapi_set(late.kept, xapi_in<element>::local(), &reply);
  fut_api::xapi_del(late.kept);
  EXPECT_EQ(outcome(result), R"(["early","late"])");
}

TEST(StateTreeBroadcast, InitNeedsAHandlerAndJoinsOnce) {
  handler h("h");
  const node_ref node = child(root(), "bci");
  const std::string group = "bci_grp", path = "x", other = "y";
  EXPECT_THROW(node->broadcast_init(string_table::local(), &path, string_table::local(), &group), vexa::exception);
  ASSERT_EQ(handler_set(node.raw(), "x", &h, true, false), 0);
  EXPECT_EQ(node->broadcast_init(string_table::local(), &path, string_table::local(), &group), 0);
  EXPECT_THROW(node->broadcast_init(string_table::local(), &path, string_table::local(), &group), vexa::exception);
  EXPECT_THROW(node->broadcast_init(string_table::local(), &path, string_table::local(), &other), vexa::exception);
  // Removing the member's own handler empties and removes the group.
  EXPECT_EQ(handler_set(node.raw(), "x", &h, false, false), 0);
  EXPECT_EQ(value_at("callbacks.bci_grp_x"), "missing");
  EXPECT_EQ(outcome(call(node.raw(), "x")), "failed: no handler");
}

TEST(StateTreeLifetime, AReleasedNodeLosesItsHandlersAndWatchers) {
  handler exact("exact"), prefix("prefix");
  watcher w;
  node_ref node = child(root(), "released");
  ASSERT_EQ(handler_set(node.raw(), "cmd", &exact, true, false), 0);
  ASSERT_EQ(handler_set(node.raw(), "all", &prefix, true, true), 0);
  const std::string watched = "value";
  ASSERT_EQ(node->notify_set(string_table::local(), &watched, &w, true, false), 0);
  EXPECT_EQ(value_at("callbacks.released_cmd"), "\"released.cmd\"");
  EXPECT_EQ(value_at("callbacks.released_all*"), "\"released.all\"");
  EXPECT_EQ(outcome(call(root(), "released.cmd")), "\"exact\"");
  EXPECT_EQ(outcome(call(root(), "released.all.x")), "\"prefix\"");

  {
    // Exact handlers go first, then prefix handlers, each removed as
    // handler_set removes it.
    vexa_testing::log_catcher log({"state_impl: handler del", "state_impl: failed"});
    node.reset();
    EXPECT_EQ(log.lines, (std::vector<std::string>{R"(state_impl: handler del "released.cmd")",
                                                   R"(state_impl: handler del "released.all*")"}));
  }
  EXPECT_EQ(outcome(call(root(), "released.cmd")), "failed: no handler");
  EXPECT_EQ(outcome(call(root(), "released.all.x")), "failed: no handler");
  EXPECT_EQ(value_at("callbacks.released_cmd"), "missing");
  EXPECT_EQ(value_at("callbacks.released_all*"), "missing");
  set_value(root(), "released.value", parsed("1"));
  EXPECT_TRUE(w.seen.empty());
}

// A node whose handler was taken away through another node, and whose
// path another handler holds now, leaves that handler alone when it ends:
// the refusal is logged and the node goes on with the next one.
TEST(StateTreeLifetime, ANodeEndsWithoutTouchingAnotherNodesHandler) {
  handler first("first"), second("second");
  node_ref owner = child(root(), "moved");
  const node_ref remover = child(root(), "moved");
  ASSERT_EQ(handler_set(owner.raw(), "cmd", &first, true, false), 0);
  ASSERT_EQ(handler_set(remover.raw(), "cmd", &first, false, false), 0);
  ASSERT_EQ(handler_set(remover.raw(), "cmd", &second, true, false), 0);
  {
    vexa_testing::log_catcher log({"state_impl: failed"});
    owner.reset();
    EXPECT_EQ(log.lines, std::vector<std::string>{"state_impl: failed: manage"});
  }
  EXPECT_EQ(first.references.load(), 0);
  EXPECT_EQ(outcome(call(root(), "moved.cmd")), "\"second\"");
  EXPECT_EQ(value_at("callbacks.moved_cmd"), "\"moved.cmd\"");
  ASSERT_EQ(handler_set(remover.raw(), "cmd", &second, false, false), 0);
}

TEST(StateTreeWatchers, AWatcherAddedTwiceIsCalledOncePerChange) {
  watcher w;
  const node_ref node = child(root(), "watched");
  const std::string path = "value";
  EXPECT_EQ(node->notify_set(string_table::local(), &path, &w, true, false), 0);
  EXPECT_EQ(node->notify_set(string_table::local(), &path, &w, true, false), 0);
  set_value(node.raw(), "value", parsed("1"));
  set_value(node.raw(), "value", parsed("2"));
  EXPECT_EQ(w.seen, (std::vector<std::string>{"=1", "=2"}));
  // Immediate: a second watcher hears of the present value at once.
  watcher now;
  EXPECT_EQ(node->notify_set(string_table::local(), &path, &now, true, true), 0);
  EXPECT_EQ(now.seen, std::vector<std::string>{"=2"});
  EXPECT_EQ(node->notify_set(string_table::local(), &path, &now, false, false), 0);
  EXPECT_EQ(node->notify_set(string_table::local(), &path, &w, false, false), 0);
  set_value(node.raw(), "value", parsed("3"));
  EXPECT_EQ(w.seen.size(), 2u);
  EXPECT_EQ(node->notify_set(string_table::local(), &path, nullptr, true, false), 1);
}

TEST(StateTreeBadInput, CollisionsAndBadPathsAnswerOne) {
  handler h("h"), other("other");
  const node_ref node = child(root(), "bad");
  ASSERT_EQ(handler_set(node.raw(), "taken", &h, true, false), 0);
  ASSERT_EQ(handler_set(node.raw(), "taken_prefix", &h, true, true), 0);
  struct Case {
    const char* name;
    const char* path;
    handler* h;
    bool add;
    bool prefix;
  };
  const Case cases[] = {
      {"second handler on a path", "taken", &other, true, false},
      {"second prefix handler", "taken_prefix", &other, true, true},
      {"removing what is not there", "free", &h, false, false},
      {"removing another's handler", "taken", &other, false, false},
      {"removing exact as prefix", "taken", &h, false, true},
      {"empty name between dots", "a..b", &h, true, false},
      {"leading dot", ".a", &h, true, false},
      {"trailing dot", "a.", &h, true, false},
      {"two trailing dots on a prefix", "a..", &h, true, true},
      {"a lone dot as prefix", ".", &h, true, true},
      {"array step", "a[0]", &h, true, false},
      {"star in the path", "a*", &h, true, true},
      {"no handler", "free", nullptr, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::log_catcher log({"state_impl: failed"});
    EXPECT_EQ(handler_set(node.raw(), c.path, c.h, c.add, c.prefix), 1);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"state_impl: failed: manage", "state_impl: failed"}));
  }
  // The handler on the root for an empty path would be the whole tree.
  EXPECT_EQ(handler_set(root(), "", &h, true, false), 1);
  // The first registrations stay.
  EXPECT_EQ(outcome(call(node.raw(), "taken")), "\"h\"");
}

// A plug-in may hand a value view that cannot be rebuilt, and outside
// input may name a path the document refuses (an index below -1): the
// slots answer their failure codes and nothing is thrown into the
// caller's module.
TEST(StateTreeBadInput, ValuesThatCannotBeStored) {
  const node_ref node = child(root(), "refused");
  xapi_in<element> unreadable = *xapi_in<element>::local();
  unreadable.type_ = [](const void*) -> int32_t { return 99; };
  const element one = parsed("1");
  const std::string plain = "plain", bad = "list[-5]";
  EXPECT_EQ(node->set(string_table::local(), &plain, &unreadable, &one, 0), 1);
  EXPECT_EQ(value_at("refused.plain"), "missing");
  EXPECT_EQ(set_value(node.raw(), bad, one), 1);
  element out;
  EXPECT_EQ(node->get(string_table::local(), &bad, xapi_out<element>::local(), &out), 1);
  EXPECT_EQ(node->size(string_table::local(), &bad), 0);
}

// The root node's settings use the paths the store's start-up published.
TEST(StateTreeSettings, SlotsForwardToTheSettingsStore) {
  const node_ref node(root());
  const std::string key = "ttree.colour", unknown = "ttree.none";
  std::string text;
  element value;
  origin asked = origin::DefaultValue, answered = origin::CommandLine;
  const auto get_text = [&](const std::string& k) {
    return node->settings_get_text(string_table::local(), &k, xapi_out<std::string>::local(), &text,
                                   xapi_in<origin>::local(), &asked, xapi_out<origin>::local(), &answered);
  };
  const auto get_value = [&](const std::string& k) {
    return node->settings_get(string_table::local(), &k, xapi_out<element>::local(), &value,
                              xapi_in<origin>::local(), &asked, xapi_out<origin>::local(), &answered);
  };
  const std::string red = "red";
  const element red_value = parsed("\"red\"");
  const auto set_text = [&](const std::string& k) {
    return node->settings_set_text(string_table::local(), &k, string_table::local(), &red, xapi_in<origin>::local(),
                                   &asked);
  };
  const auto set_value_of = [&](const std::string& k) {
    return node->settings_set(string_table::local(), &k, xapi_in<element>::local(), &red_value,
                              xapi_in<origin>::local(), &asked);
  };
  const auto erase = [&](const std::string& k) {
    return node->settings_erase(string_table::local(), &k, xapi_in<origin>::local(), &asked);
  };

  // Before settings_init every settings slot answers 1.
  EXPECT_EQ(get_text(key), 1);
  EXPECT_EQ(get_value(key), 1);
  EXPECT_EQ(set_text(key), 1);
  EXPECT_EQ(set_value_of(key), 1);
  EXPECT_EQ(erase(key), 1);
  EXPECT_EQ(answered, origin::CommandLine);

  quor_lumvar::settings::schema_add("ttree",
                                    parsed(R"({"settings":{"colour":{"type":"text","default":"blue","text":"C"}}})"));
  EXPECT_EQ(node->settings_init(), 0);
  EXPECT_EQ(node->settings_init(), 0);
  EXPECT_EQ(get_text(key), 0);
  EXPECT_EQ(text, "blue");
  EXPECT_EQ(answered, origin::Binary);
  answered = origin::CommandLine;
  EXPECT_EQ(get_value(key), 0);
  EXPECT_EQ(value.to_javascript(), "\"blue\"");
  EXPECT_EQ(answered, origin::Binary);

  // A write without an origin lands where the store puts it and is read
  // back with that origin; erasing it there brings the default back.
  EXPECT_EQ(set_text(key), 0);
  EXPECT_EQ(get_text(key), 0);
  EXPECT_EQ(text, "red");
  EXPECT_NE(answered, origin::DefaultValue);
  const origin written = answered;
  const element green = parsed("\"green\"");
  EXPECT_EQ(node->settings_set(string_table::local(), &key, xapi_in<element>::local(), &green,
                               xapi_in<origin>::local(), &written),
            0);
  EXPECT_EQ(get_value(key), 0);
  EXPECT_EQ(value.to_javascript(), "\"green\"");
  EXPECT_EQ(answered, written);
  EXPECT_EQ(node->settings_erase(string_table::local(), &key, xapi_in<origin>::local(), &written), 0);
  EXPECT_EQ(get_text(key), 0);
  EXPECT_EQ(text, "blue");
  EXPECT_EQ(answered, origin::Binary);
  // The store refuses writes at the command line's origin.
  asked = origin::CommandLine;
  EXPECT_EQ(set_text(key), 2);
  asked = origin::DefaultValue;

  EXPECT_EQ(get_text(unknown), 2);
  EXPECT_EQ(set_text(unknown), 2);
  EXPECT_EQ(set_value_of(unknown), 2);
  EXPECT_EQ(erase(unknown), 2);
}

}  // namespace
