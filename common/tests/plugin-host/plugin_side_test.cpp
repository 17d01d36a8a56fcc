#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/core/refc.h"
#include "base/host/api_table.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/tasks/fut.h"
#include "base/tasks/xapi_fut.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_def.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/plugin_side.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "common/plugin-host/plugin_state_counter.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "common/plugin-host/plugin_translator.h"
#include "json_values.h"
#include "testing/support.h"
#include "testing/test_executors.h"

// The plug-in side helpers as the main program has them, over the host's
// real state tree.

namespace {

using plugin_abi::state_ref;
using quorjson::element;
using origin = plugin_abi::settings_origin;

// One host per test program, started as the program starts it.
state_ref root() {
  static const bool started = [] {
    static vexa::init::api_table services{};
    vexa::init::fill_api(services);
    quor_lumvar::plugin_def::startup(&services, true);
    return true;
  }();
  EXPECT_TRUE(started);
  return state_ref(plugin::get_root_state());
}

state_ref node(const std::string& path) { return state_ref(root().child(path)); }

element number(long long value) {
  element e;
  e.make_number() = value;
  return e;
}

std::string outcome(const vexa::fut<element>& f) {
  switch (f.status()) {
    case vexa::fut_failed:
      return "failed: " + f.exception()->description();
    case vexa::fut_set:
      return f.get().to_javascript();
    default:
      return "pending";
  }
}

// Counts its references and the changes it hears of.
class watcher final : public plugin_abi::state_notify_ifc {
public:
  void add_ref() override { ++refs; }
  void release() override { --refs; }
  void changed(const xapi_in<std::string>*, const void*, const xapi_in<element>*, const void*) override { ++calls; }

  std::atomic<int> refs{1};
  std::atomic<int> calls{0};
};

TEST(StateRef, EmptyHolderRefusesEveryOperation) {
  const state_ref empty;
  const std::string refused = vexa::exception::function("state_ref").description();
  watcher w;
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"ifc", [&] { empty.ifc(); }},
      {"child", [&] { empty.child("a"); }},
      {"set_int", [&] { empty.set_int("a", 1); }},
      {"set_string", [&] { empty.set_string("a", "x"); }},
      {"get", [&] { empty.get("a"); }},
      {"get_bool", [&] {
         bool b = false;
         empty.get_bool("a", b);
       }},
      {"notify_add", [&] { empty.notify_add("a", &w, false); }},
      {"handler_set", [&] { empty.handler_set("a", nullptr, true); }},
      {"settings_init", [&] { empty.settings_init(); }},
      {"settings_get_string", [&] { empty.settings_get_string("a"); }},
      {"settings_erase", [&] { empty.settings_erase("a", plugin_abi::settings_origin::DefaultValue); }},
      {"call", [&] { empty.call("a", element()); }},
      {"state_set", [&] { plugin::state_set(empty, "a", element()); }},
  };
  for (const auto& [name, operation] : operations) {
    EXPECT_EQ(vexa_testing::thrown_text(operation), refused) << name;
  }
  EXPECT_EQ(w.refs, 1) << "nothing was called";
}

// A node lives while holders refer to it, and its handlers with it.
TEST(StateRef, HoldersKeepTheNodeAndItsHandlers) {
  struct answer final : plugin::state_callback_proxy {
    element handle_callback(const std::string&, const element&) override { return text("here"); }
  };
  const vexa::refc_obj<answer> handler(new answer);
  state_ref copy;
  {
    state_ref held = node("holders");
    ASSERT_TRUE(held.handler_set("cmd", handler.raw(), true));
    copy = held;
  }
  EXPECT_EQ(outcome(root().call("holders.cmd", element())), R"("here")") << "the copy keeps the node";
  copy.reset(copy.ifc());
  EXPECT_EQ(outcome(root().call("holders.cmd", element())), R"("here")") << "reset to the same node keeps it";
  copy.reset(nullptr);
  EXPECT_EQ(outcome(root().call("holders.cmd", element())), "failed: no handler");
  EXPECT_FALSE(copy);
}

TEST(StateRef, TypedValues) {
  const state_ref n = node("typed");
  EXPECT_TRUE(n.set_int("count", 42));
  EXPECT_TRUE(n.set_string("name", "quor"));
  EXPECT_TRUE(n.set_string("nothing", nullptr));
  EXPECT_TRUE(plugin::state_set(n, "object.inner", number(3)));
  EXPECT_EQ(root().get("typed.count").to_javascript(), "42");
  EXPECT_EQ(n.get("name").to_javascript(), R"("quor")");
  EXPECT_EQ(n.get("nothing").to_javascript(), R"("")");
  EXPECT_EQ(n.get("object").to_javascript(), R"({"inner":3})");
  EXPECT_TRUE(n.get("missing").is_null());
  element out = text("untouched");
  EXPECT_FALSE(n.try_get("missing", out));
  EXPECT_TRUE(n.try_get("count", out));
  EXPECT_EQ(out.to_javascript(), "42");

  struct Case {
    const char* json;  // null: nothing at the path
    bool found;
    bool value;
  };
  const Case cases[] = {
      {"1", true, true},         {"0", true, false},       {"2", true, false},  {R"("true")", true, true},
      {R"("TRUE")", true, false}, {R"("yes")", true, false}, {"{}", false, false}, {nullptr, false, false},
  };
  const std::string flag = "flag";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json ? c.json : "missing");
    n.ifc()->clear(xapi_in<std::string>::local(), &flag);
    if (c.json) {
      element value;
      element::parse_json(value, c.json, static_cast<int32_t>(std::string(c.json).size()));
      ASSERT_TRUE(plugin::state_set(n, "flag", value));
    }
    bool read = !c.value;
    EXPECT_EQ(n.get_bool("flag", read), c.found);
    if (c.found) {
      EXPECT_EQ(read, c.value);
    }
  }
}

TEST(StateRef, WatchersAreCalledOncePerChange) {
  const state_ref n = node("watched");
  n.set_int("v", 1);
  watcher w;
  ASSERT_TRUE(n.notify_add("v", &w, true));
  EXPECT_EQ(w.calls, 1) << "an immediate watcher hears of the present value";
  EXPECT_TRUE(n.notify_add("v", &w, false)) << "a second add changes nothing";
  n.set_int("v", 2);
  EXPECT_EQ(w.calls, 2);
  ASSERT_TRUE(n.notify_remove("v", &w));
  n.set_int("v", 3);
  EXPECT_EQ(w.calls, 2);
  EXPECT_EQ(w.refs, 1) << "references held during the calls only";
}

TEST(StateRef, CallsAndHandlers) {
  struct echo final : plugin::state_callback_proxy {
    element handle_callback(const std::string& name, const element& argument) override {
      element e;
      e["name"] = text(name);
      e["argument"] = argument;
      return e;
    }
  };
  const vexa::refc_obj<echo> handler(new echo);
  const state_ref n = node("calls");
  EXPECT_EQ(outcome(n.call("run", number(1))), "failed: no handler");
  ASSERT_TRUE(n.handler_set("run", handler.raw(), true));
  EXPECT_FALSE(n.handler_set("run", handler.raw(), true)) << "one handler per path";
  EXPECT_EQ(outcome(n.call("run", number(1))), R"({"argument":1,"name":"run"})");
  EXPECT_GT(handler->refc_count(), 1) << "the registry holds the handler";
  ASSERT_TRUE(n.handler_remove("run", handler.raw()));
  EXPECT_FALSE(n.handler_remove("run", handler.raw()));
  EXPECT_EQ(handler->refc_count(), 1);
  EXPECT_EQ(outcome(n.call("run", number(1))), "failed: no handler");
}

TEST(StateRef, Settings) {
  const state_ref fresh = node("no_settings_here");
  origin asked = origin::ConfigurationIni;
  EXPECT_EQ(fresh.settings_get_string("main.language", &asked), "");
  EXPECT_EQ(asked, origin::ConfigurationIni) << "untouched without a settings object";
  EXPECT_TRUE(fresh.settings_get("main.language").is_null());
  EXPECT_FALSE(fresh.settings_set("main.language", text("de"), origin::ConfigurationIni));

  const state_ref top = root();
  ASSERT_TRUE(top.settings_set("main.language", text("de"), origin::ConfigurationIni));
  EXPECT_EQ(top.settings_get_string("main.language"), "de") << "no origin: whichever gives the value";
  origin any = origin::DefaultValue;
  EXPECT_EQ(top.settings_get_string("main.language", &any), "de");
  EXPECT_EQ(any, origin::ConfigurationIni);
  any = origin::DefaultValue;
  EXPECT_EQ(top.settings_get("main.language", &any).to_javascript(), R"("de")");
  EXPECT_EQ(any, origin::ConfigurationIni);
  EXPECT_EQ(top.settings_get_string("main.no_such_setting"), "");

  EXPECT_FALSE(fresh.settings_erase("main.language", origin::ConfigurationIni));
  EXPECT_FALSE(top.settings_erase("main.language", static_cast<origin>(9)));
  ASSERT_TRUE(top.settings_erase("main.language", origin::ConfigurationIni));
  any = origin::DefaultValue;
  EXPECT_EQ(top.settings_get_string("main.language", &any), "") << "the built-in default is empty";
  EXPECT_EQ(any, origin::Binary);
  EXPECT_TRUE(top.settings_erase("main.language", origin::ConfigurationIni)) << "nothing left to erase";
}

// A proxy whose commands answer from a table of behaviours.
class commands final : public plugin::state_callback_proxy {
public:
  using state_callback_proxy::state_callback_proxy;

  element handle_callback(const std::string& name, const element& argument) override {
    ++runs;
    if (name == "boom") throw vexa::exception("boom");
    if (name == "silent") throw vexa::exception("");
    if (name == "other") throw 7;
    return argument;
  }

  std::atomic<int> runs{0};
};

TEST(StateCallbackProxy, CommandsAndTheirFailures) {
  const vexa::refc_obj<commands> proxy(new commands);
  proxy->m_node = node("proxy");
  for (const char* name : {"echo", "boom", "silent", "other"}) ASSERT_TRUE(proxy->state_callback_add(name));

  struct Case {
    const char* path;
    const char* outcome;
  };
  const Case cases[] = {
      {"proxy.echo", R"({"a":1})"},
      {"proxy.boom", "failed: boom"},
      {"proxy.silent", "failed: unhandled"},
      {"proxy.other", "failed: unhandled"},
  };
  element argument;
  argument["a"].make_number() = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcome(root().call(c.path, argument)), c.outcome) << "set before the call returns";
  }
  EXPECT_EQ(proxy->runs, 4);
  proxy->state_callback_clear();
}

TEST(StateCallbackProxy, CommandsRunOnTheProxysExecutor) {
  vexa_testing::manual_executor queue;
  const vexa::refc_obj<commands> proxy(new commands(queue.as_executor()));
  proxy->m_node = node("queued");
  ASSERT_TRUE(proxy->state_callback_add("echo"));
  const vexa::fut<element> answer = root().call("queued.echo", number(5));
  EXPECT_EQ(outcome(answer), "pending");
  EXPECT_EQ(proxy->runs, 0);
  queue.execute_tasks();
  EXPECT_EQ(outcome(answer), "5");
  proxy->state_callback_clear();
}

TEST(StateCallbackProxy, AsynchronousAnswersAndRefusals) {
  // Answers "later" from a future it keeps, and refuses "refuse" at once.
  class later final : public plugin::state_callback_proxy {
  public:
    vexa::fut<element> handle_callback_ex(const std::string& name, const element&) override {
      if (name == "refuse") throw vexa::exception("refused here");
      return pending;
    }
    vexa::fut<element> pending;
  };
  const vexa::refc_obj<later> proxy(new later);
  proxy->m_node = node("later");
  ASSERT_TRUE(proxy->state_callback_add("later"));
  ASSERT_TRUE(proxy->state_callback_add("refuse"));
  const vexa::fut<element> answer = root().call("later.later", element());
  EXPECT_EQ(outcome(answer), "pending");
  proxy->pending.set(text("done"));
  EXPECT_EQ(outcome(answer), R"("done")");
  EXPECT_EQ(outcome(root().call("later.refuse", element())), "failed: refused here");

  // The base class without handle_callback of its own.
  const vexa::refc_obj<plugin::state_callback_proxy> bare(new plugin::state_callback_proxy);
  bare->m_node = node("bare");
  ASSERT_TRUE(bare->state_callback_add("x"));
  EXPECT_EQ(outcome(root().call("bare.x", element())),
            "failed: " + vexa::exception::function("handle_callback").description());
  bare->state_callback_clear();
  proxy->state_callback_clear();
}

// A call whose argument cannot be rebuilt fails its future, and the proxy
// still answers that it took the call.
TEST(StateCallbackProxy, ArgumentThatCannotBeReadFailsTheCall) {
  const vexa::refc_obj<commands> proxy(new commands);
  xapi_in<element> broken = *xapi_in<element>::local();
  broken.type_ = [](const void*) { return int32_t{42}; };
  vexa::fut<element> result;
  void* handle = vexa::fut_xapi<element>::handle(result);
  const std::string path = "echo";
  const element argument;
  EXPECT_EQ(proxy->state_callback_f(xapi_in<std::string>::local(), &path, &broken, &argument,
                                    vexa::fut_xapi<element>::table(), handle),
            0);
  vexa::fut_xapi<element>::xapi_del(handle);
  EXPECT_EQ(outcome(result), "failed: " + vexa::exception::function("make").description());
  EXPECT_EQ(proxy->runs, 0);
}

TEST(StateCallbackProxy, NamesAddedBroadcastAndCleared) {
  const vexa::refc_obj<commands> first(new commands);
  const vexa::refc_obj<commands> second(new commands);
  first->m_node = node("members.one");
  second->m_node = node("members.two");
  ASSERT_TRUE(first->state_callback_add("echo"));
  ASSERT_TRUE(second->state_callback_add("echo"));

  const vexa::refc_obj<commands> intruder(new commands);
  intruder->m_node = node("members.one");
  EXPECT_FALSE(intruder->state_callback_add("echo")) << "the path has its handler";
  intruder->state_callback_clear();
  EXPECT_EQ(outcome(root().call("members.one.echo", number(1))), "1") << "the intruder kept no name";

  const std::string refused = vexa::exception::function("state_callback_broadcast").description();
  EXPECT_EQ(vexa_testing::thrown_text([&] { first->state_callback_broadcast("boom", "everyone"); }), refused)
      << "a name the proxy did not add";
  first->state_callback_broadcast("echo", "everyone");
  second->state_callback_broadcast("echo", "everyone");
  EXPECT_EQ(vexa_testing::thrown_text([&] { first->state_callback_broadcast("echo", "everyone"); }), refused)
      << "a member already";
  // Each member's path now answers for the whole group.
  EXPECT_EQ(outcome(root().call("members.one.echo", number(9))), "[9,9]");
  EXPECT_EQ(outcome(root().call("members.two.echo", number(8))), "[8,8]");

  first->state_callback_clear();
  second->state_callback_clear();
  EXPECT_EQ(outcome(root().call("members.one.echo", number(1))), "failed: no handler");
  EXPECT_EQ(outcome(root().call("members.two.echo", number(1))), "failed: no handler");
  EXPECT_EQ(first->refc_count(), 1) << "the registry let go of the proxy";
}

TEST(StateCounter, PublishesWhetherAnybodyUsesIt) {
  std::atomic<int32_t> shared{0};
  const state_ref n = node("counted");
  const auto in_use = [&] { return n.get("windows").to_javascript(); };
  watcher writes;
  ASSERT_TRUE(n.notify_add("windows", &writes, false));
  {
    plugin::state_counter first(&shared);
    plugin::state_counter second(&shared);
    EXPECT_FALSE(first.start(n, "")) << "no path";
    ASSERT_TRUE(first.start(n, "windows"));
    EXPECT_FALSE(first.start(n, "windows")) << "started already";
    EXPECT_EQ(in_use(), "1");
    ASSERT_TRUE(second.start(n, "windows"));
    EXPECT_EQ(shared, 2);
    first.stop();
    EXPECT_EQ(in_use(), "1") << "the second still runs";
    first.stop();
    EXPECT_EQ(shared, 1) << "stopping a stopped counter does nothing";
    EXPECT_EQ(writes.calls, 1) << "only the first start wrote";
  }
  EXPECT_EQ(shared, 0);
  EXPECT_EQ(in_use(), "0") << "the destructor stopped the last one";
  EXPECT_EQ(writes.calls, 2);
  n.notify_remove("windows", &writes);
}

// A host interface whose translation answers from a table; every other slot
// is unused here.
class translating_host final : public plugin_abi::init_ifc {
public:
  int32_t version() override { return 9; }
  const vexa::init::api_table* base_api() override { return nullptr; }
  int32_t reserved_2() override { return 0; }
  int32_t translate(const char* context, const char* source, void*, plugin_abi::result_out out) override {
    const auto found = texts.find(std::string(context) + "|" + source);
    if (found == texts.end()) return 1;
    const netbuf answer = netbuf::from_string(found->second);
    out.function(out.user, answer.get_ptr());
    return 0;
  }
  int32_t reserved_4() override { return 1; }
  plugin_abi::state_ifc* root_state() override { return nullptr; }
  int32_t reserved_6() override { return 1; }
  int32_t translate_replace(const char*, const char*, const xapi_in<std::map<std::string, std::string>>*, const void*,
                            void*, plugin_abi::result_out) override {
    return 1;
  }
  int32_t register_plugin(const char*, plugin_abi::session_plugin_factory, plugin_abi::plugin_info_function) override {
    return 1;
  }
  int32_t callback_manage(const xapi_in<std::string>*, const void*, plugin_abi::callback_ifc*, bool) override {
    return 1;
  }
  int32_t callback_invoke(const xapi_in<std::string>*, const void*, void*) override { return 0; }
  void register_counter(const char*, const std::atomic<int32_t>*) override {}
  vexa_abi::image_frame_ifc* frame_alloc(const xapi_in<std::string>*, const void*, const int32_t*, void*) override {
    return nullptr;
  }
  flag::init_item_api* flag_api() override { return nullptr; }
  int32_t reserved_14() override { return 0; }
  void* query_api(const char*) override { return nullptr; }

  std::map<std::string, std::string> texts;
};

// The module's host for the length of a test.
class host_swap {
public:
  explicit host_swap(plugin_abi::init_ifc* host) : saved_(plugin_abi::g_init_ifc) { plugin_abi::g_init_ifc = host; }
  ~host_swap() { plugin_abi::g_init_ifc = saved_; }

private:
  plugin_abi::init_ifc* saved_;
};

TEST(Translator, AsksTheModulesHost) {
  vexa::tr_callback* translator = plugin::get_translator();
  EXPECT_EQ(translator, plugin::get_translator()) << "one per module";
  EXPECT_EQ(translator->language(), "");

  translating_host host;
  host.texts["menu|Open"] = "Öffnen";
  host_swap swap(&host);
  EXPECT_EQ(translator->translate("menu", "Open"), "Öffnen");
  EXPECT_EQ(translator->translate("menu", "Close"), "") << "the host cannot translate";
  EXPECT_EQ(translator->translate(nullptr, nullptr), "");
  {
    host_swap none(nullptr);
    EXPECT_EQ(translator->translate("menu", "Open"), "") << "no host";
  }
}

TEST(PluginInterface, Range) { EXPECT_STREQ(quor_lumvar::plugin_interface_all(), "121-126"); }

}  // namespace
