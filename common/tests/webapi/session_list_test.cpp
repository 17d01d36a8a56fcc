#include "common/webapi/session_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/host/api_table.h"
#include "base/json/json.h"
#include "common/config/configuration.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "common/settings/settings.h"
#include "fake_webapi_client.h"
#include "recording_sessions_node.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/test_executors.h"
#include "testing/support.h"

namespace {

using fake_webapi::fake_webapi_client;
using quor_lumvar::i_sessions_node;
using quor_lumvar::i_sessions_updater;
using session_list_test::recording_node;

constexpr const char* k_flag = "2022-03-17 QUORLUMVAR-5985 show additional info in session list";
constexpr const char* k_list = "quorlumvar/session/list/1";
constexpr const char* k_info = "quorlumvar/session/info/1";
constexpr const char* k_info_newer = "quorlumvar/session/info/4";
constexpr const char* k_query = "utils/server/query/1";

quorjson::element parse(const std::string& json) { return fake_webapi_client::parse(json); }

std::string info_answer(const std::string& id, const std::string& status) {
  return R"({"result":{"code":"OK"},"data":{"info":{"name":"n)" + id + R"(","status":")" + status + R"("}}})";
}

std::string list_answer(const std::string& ids, const std::string& sizes = "") {
  return R"({"result":{"code":"OK"},"data":{"databaseIds":)" + ids +
         (sizes.empty() ? "" : R"(,"statusSizes":)" + sizes) + "}}";
}

// The updater over a node of the test's own, drained on the test thread,
// with clients that answer from the fixture's script: list queries take the
// next scripted list answer (the last one again when the script is used
// up, or stay open when there is none); detail queries take the answer
// scripted for their id (or stay open).
class SessionList : public ::testing::Test {
 protected:
  SessionList() : flag_(k_flag, false) {
    static std::atomic<int> sequence{0};
    const std::string prefix = "session_list_test.n" + std::to_string(sequence++);
    grid = "grid " + prefix;
    node = vexa::refc_obj<recording_node>(new recording_node(prefix));
    updater = quor_lumvar::create_sessions_updater(grid, node, target.as_executor());
  }

  // Calls still open hold the updater through their continuations; they
  // fail here so that nothing outlives the test.
  ~SessionList() override {
    for (const vexa::refc_obj<fake_webapi_client>& made : clients_) made->fail_open("test over");
    target.execute_tasks();
  }

  vexa::refc_obj<fake_webapi_client> make_client() {
    clients_.emplace_back(new fake_webapi_client(
        [this](const std::string& method, const quorjson::element& arguments) { return respond(method, arguments); }));
    return clients_.back();
  }

  std::optional<std::string> respond(const std::string& method, const quorjson::element& arguments) {
    if (method == k_list) {
      if (lists.empty()) return std::nullopt;
      const std::string answer = lists.front();
      if (lists.size() > 1) lists.pop_front();
      return answer;
    }
    if (method == k_query) return query_answer;
    std::string id;
    quorjson::simplify<std::string>(arguments.c_get("databaseId"), id);
    const auto found = infos.find(id);
    if (found == infos.end()) return std::nullopt;
    return found->second;
  }

  void settle() { target.execute_tasks(); }

  // A round with the client, run to its end.
  void round(const vexa::refc_obj<fake_webapi_client>& with) {
    updater->refresh(with);
    settle();
  }

  // The ids whose details were asked for, in order, from the given call on.
  std::vector<std::string> detail_ids(const fake_webapi_client& from, size_t skip = 0, const char* method = k_info) {
    std::vector<std::string> ids;
    for (const std::string& arguments : from.arguments_of(method)) {
      ids.push_back(*parse(arguments).c_get("databaseId")->c_string());
    }
    ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(std::min(skip, ids.size())));
    return ids;
  }

  vexa_testing::flag_switch flag_;
  vexa_testing::drained_executor target;
  std::string grid;
  vexa::refc_obj<recording_node> node;
  vexa::refc_obj<i_sessions_updater> updater;
  std::deque<std::string> lists;
  std::map<std::string, std::string> infos;
  std::string query_answer = R"({"result":{"code":"OK"}})";
  std::vector<vexa::refc_obj<fake_webapi_client>> clients_;
  const vexa::refc_obj<fake_webapi_client> client = make_client();
};

using strings = std::vector<std::string>;

TEST_F(SessionList, TwoRefreshesSendOneListQueryAndTheLaterClientStartsTheNextRound) {
  const vexa::refc_obj<fake_webapi_client> later = make_client();
  updater->refresh(client);
  updater->refresh(later);
  settle();
  EXPECT_EQ(client->count(k_list), 1u);
  EXPECT_EQ(later->count(k_list), 0u);
  EXPECT_EQ(client->arguments_of(k_list), strings{R"({"status":"any"})"});

  // The list names one session whose details stay open; an id marked dirty
  // now, after the list was taken in, makes a new round start by itself
  // when this one ends, with the client of the latest refresh.
  client->answer(0, list_answer(R"(["1"])", "[1,0,0]"));
  settle();
  EXPECT_EQ(detail_ids(*client), strings{"1"});
  updater->mark_dirty("1");
  settle();
  EXPECT_EQ(later->count(k_list), 0u);
  client->answer(1, info_answer("1", "waiting for client"));
  settle();
  EXPECT_EQ(later->count(k_list), 1u);
  EXPECT_EQ(client->count(k_list), 1u);
}

TEST_F(SessionList, IdMarkedDirtyWhileTheListIsAwaitedIsAskedInThatRound) {
  lists = {list_answer(R"(["1","2"])", "[2,0,0]")};
  infos = {{"1", info_answer("1", "waiting for client")}, {"2", info_answer("2", "waiting for client")}};
  round(client);
  EXPECT_EQ(detail_ids(*client), (strings{"1", "2"}));

  const vexa::refc_obj<fake_webapi_client> second = make_client();
  std::deque<std::string> script = lists;
  lists.clear();  // the next list answer stays open
  updater->refresh(second);
  settle();
  updater->mark_dirty("2");
  settle();
  second->answer(0, script.front());
  settle();
  EXPECT_EQ(detail_ids(*second), strings{"2"});
  // Both sessions still wait in the group of their status: no third round.
  EXPECT_EQ(second->count(k_list), 1u);

  lists = script;
  round(second);
  EXPECT_EQ(second->count(k_list), 2u);
  EXPECT_EQ(detail_ids(*second), strings{"2"}) << "an unchanged list asks no details";
}

TEST_F(SessionList, WithoutStatusSizesEverySessionCountsAsWaiting) {
  lists = {list_answer(R"(["1","2"])")};
  infos = {{"1", info_answer("1", "waiting for client")}, {"2", info_answer("2", "active")}};
  round(client);
  EXPECT_EQ(detail_ids(*client), (strings{"1", "2"}));
  EXPECT_EQ(node->child("2"), R"({"name":"n2","status":"active"})");
  round(client);
  round(client);
  EXPECT_EQ(detail_ids(*client, 2), (strings{"2", "2"}));
  // Asked again, unchanged: the entry is not written again.
  EXPECT_EQ(node->writes["2"], 1);
}

TEST_F(SessionList, MarkAllDirtyAsksEverySessionAgain) {
  lists = {list_answer(R"(["1","2"])", "[2,0,0]")};
  infos = {{"1", info_answer("1", "waiting for client")}, {"2", info_answer("2", "waiting for client")}};
  round(client);
  round(client);
  EXPECT_EQ(detail_ids(*client, 2), strings{});
  updater->mark_all_dirty();
  round(client);
  EXPECT_EQ(detail_ids(*client, 2), (strings{"1", "2"}));
}

TEST_F(SessionList, OwnSessionIsShownAtOnceAndARenameMovesPathAndCode) {
  updater->session_added("5", "sessions.s1");
  updater->code_changed("5", "123456789");
  settle();
  EXPECT_EQ(node->child_without_time("5"),
            R"({"code":"123456789","dbid":"5","owner":"true","path":"sessions.s1","status":"waiting for client"})");

  // The server lists the session; then it gets a new id while the server
  // still lists the old one.
  lists = {list_answer(R"(["5"])", "[1,0,0]")};
  infos = {{"5", info_answer("5", "waiting for client")}};
  round(client);
  EXPECT_EQ(node->child("5"), R"({"name":"n5","path":"sessions.s1","status":"waiting for client"})");
  updater->session_renamed("5", "6");
  settle();
  EXPECT_EQ(node->child_without_time("6"),
            R"({"code":"123456789","dbid":"6","owner":"true","path":"sessions.s1","status":"waiting for client"})");
  EXPECT_EQ(node->child("5"), R"({"name":"n5","path":"sessions.s1_","status":"waiting for client"})");

  // The renamed id is pending: the next round asks it, the unchanged old
  // one is not asked again.
  lists = {list_answer(R"(["5","6"])", "[2,0,0]")};
  infos["6"] = info_answer("6", "waiting for client");
  round(client);
  EXPECT_EQ(detail_ids(*client, 1), strings{"6"});
  EXPECT_EQ(node->child("6"), R"({"name":"n6","path":"sessions.s1","status":"waiting for client"})");
}

TEST_F(SessionList, RenameOfAnUnlistedSessionRemovesTheOldEntry) {
  updater->session_added("5", "sessions.s1");
  updater->session_renamed("5", "6");
  settle();
  EXPECT_EQ(node->child("5"), "missing");
  // The events write the path and code fields as they are, empty too.
  EXPECT_EQ(node->child_without_time("6"),
            R"({"code":"","dbid":"6","owner":"true","path":"sessions.s1","status":"waiting for client"})");
}

TEST_F(SessionList, VanishedForeignSessionIsRemovedAndOwnOneStays) {
  updater->session_added("8", "sessions.own");
  lists = {list_answer(R"(["7","8"])", "[2,0,0]"), list_answer("[]")};
  infos = {{"7", info_answer("7", "waiting for client")}, {"8", info_answer("8", "waiting for client")}};
  round(client);
  EXPECT_EQ(node->child("7"), R"({"name":"n7","status":"waiting for client"})");
  round(client);
  EXPECT_EQ(node->child("7"), "missing");
  // The own session shows its own entry again, not the server's last
  // details.
  EXPECT_EQ(node->child_without_time("8"),
            R"({"dbid":"8","owner":"true","path":"sessions.own","status":"waiting for client"})");
  EXPECT_EQ(node->size(), 1u);

  updater->session_removed("8");
  settle();
  EXPECT_EQ(node->size(), 0u);
}

TEST_F(SessionList, EventsOfASessionNeitherOwnNorListedWriteNothing) {
  updater->code_changed("3", "111");
  updater->session_connected("3");
  updater->session_removed("3");
  settle();
  EXPECT_EQ(node->size(), 0u);
  EXPECT_TRUE(node->writes.empty());
  // Nothing became pending: a round over an empty list starts no other.
  lists = {list_answer("[]")};
  round(client);
  EXPECT_EQ(client->count(k_list), 1u);
  // A rename makes the new id this program's, without the code that the
  // dropped record had; the fields the rename sets are there, empty.
  updater->session_renamed("3", "4");
  settle();
  EXPECT_EQ(node->child_without_time("4"),
            R"({"code":"","dbid":"4","owner":"true","path":"","status":"waiting for client"})");
}

TEST_F(SessionList, ConnectedSessionThatTheServerCallsWaitingIsPublishedActive) {
  updater->session_added("9", "sessions.s9");
  updater->session_connected("9");
  settle();
  EXPECT_EQ(node->child_without_time("9"), R"({"dbid":"9","owner":"true","path":"sessions.s9","status":"active"})");
  lists = {list_answer(R"(["9"])", "[1,0,0]")};
  infos = {{"9", info_answer("9", "waiting for client")}};
  round(client);
  EXPECT_EQ(node->child("9"), R"({"name":"n9","path":"sessions.s9","status":"active"})");
}

TEST_F(SessionList, RefusedListHoldsTheRoundForFiveMinutes) {
  struct hold_case {
    const char* name;
    std::string answer;
    bool message_fails;
    std::string message;
  };
  const hold_case cases[] = {
      {"with description", R"({"result":{"code":"E_DENIED","description":"Not allowed"}})", false,
       R"(message.async {"text":"Not allowed"})"},
      {"without description, message refused", R"({"result":{"code":"E_DENIED"}})", true,
       R"(message.async {"text":"E_DENIED"})"},
  };
  for (const hold_case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::manual_clock clock;
    vexa::refc_obj<recording_node> own_node(new recording_node("session_list_test.hold"));
    own_node->erase("");
    own_node->fail_calls = c.message_fails;
    vexa_testing::drained_executor own_target;
    const vexa::refc_obj<i_sessions_updater> held =
        quor_lumvar::create_sessions_updater(grid, own_node, own_target.as_executor());
    lists = {c.answer, list_answer("[]")};
    vexa_testing::log_catcher log({"sessions: "});

    held->refresh(client);
    own_target.execute_tasks();
    EXPECT_EQ(own_node->calls, strings{c.message});
    EXPECT_EQ(log.lines, strings{R"(sessions: error during session query: "E_DENIED")"});

    // Refreshes meanwhile are merged into the held round; an id marked
    // dirty makes the next round start once the hold ends.
    const size_t before = client->count(k_list);
    held->refresh(client);
    held->mark_dirty("1");
    own_target.execute_tasks();
    clock.advance(299999);
    held->refresh(client);
    own_target.execute_tasks();
    EXPECT_EQ(client->count(k_list), before);
    clock.advance(1);
    EXPECT_TRUE(own_target.run_until([&] { return client->count(k_list) == before + 1; }));
  }
}

TEST_F(SessionList, BadListAnswersEndTheRound) {
  struct bad_case {
    const char* name;
    std::string answer;  // empty: the query fails
    std::string logged;
  };
  const bad_case cases[] = {
      {"query failed", "", "sessions: finalize_list exception broken"},
      {"no databaseIds", R"({"result":{"code":"OK"},"data":{}})", "sessions: finalize_list error: no dbids"},
      {"databaseIds not an array", list_answer(R"("1")"), "sessions: finalize_list error: no dbids"},
      {"not an object", R"("OK")", "sessions: finalize_list error: no dbids"},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::log_catcher log({"sessions: "});
    const size_t first = client->count(k_list);
    updater->refresh(client);
    settle();
    if (c.answer.empty()) {
      client->fail(client->calls().size() - 1, "broken");
    } else {
      client->answer(client->calls().size() - 1, c.answer);
    }
    settle();
    EXPECT_EQ(log.lines, strings{c.logged});
    lists = {list_answer("[]")};
    round(client);
    lists.clear();
    EXPECT_EQ(client->count(k_list), first + 2) << "the round ended, the next refresh asks again";
  }
}

TEST_F(SessionList, StatusGroupsFromUntidyStatusSizes) {
  // Every session has the status of the group given; the second round shows
  // which ones the walk placed elsewhere (they are asked again).
  struct group_case {
    const char* name;
    std::string ids;
    std::string sizes;  // empty: none
    std::map<std::string, std::string> statuses;
    strings first_round;
    strings asked_again;
  };
  const group_case cases[] = {
      {"entries that are not texts are skipped",
       R"([1,{"a":"b"},"3",null,"4",["5"]])",
       "[2,0,0]",
       {{"3", "waiting for client"}, {"4", "waiting for client"}},
       {"3", "4"},
       {}},
      {"short sizes padded with the number of ids",
       R"(["a","b","c"])",
       "[1]",
       {{"a", "waiting for client"}, {"b", "active"}, {"c", "active"}},
       {"a", "b", "c"},
       {}},
      {"sizes that are not numbers are skipped",
       R"(["a","b"])",
       R"([1,"x",1,0])",
       {{"a", "waiting for client"}, {"b", "active"}},
       {"a", "b"},
       {}},
      {"an id that would be a tree path keeps its place", R"(["a.b","b"])", "[1,1,0]", {{"b", "active"}}, {"b"}, {}},
      {"negative size counts as 0, left-over ids form the last group",
       R"(["a","b","c"])",
       "[-5,2,0]",
       {{"a", "active"}, {"b", "active"}, {"c", "active"}},
       {"a", "b", "c"},
       {"c"}},
      {"groups used up while ids remain",
       R"(["a","b","c"])",
       "[1,0,0]",
       {{"a", "waiting for client"}, {"b", "paused"}, {"c", "finished"}},
       {"a", "b", "c"},
       {"b"}},
  };
  for (const group_case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa::refc_obj<recording_node> own_node(new recording_node("session_list_test.groups." + std::string(c.name)));
    vexa_testing::drained_executor own_target;
    const vexa::refc_obj<i_sessions_updater> walk =
        quor_lumvar::create_sessions_updater(grid, own_node, own_target.as_executor());
    const vexa::refc_obj<fake_webapi_client> asker = make_client();
    lists = {list_answer(c.ids, c.sizes)};
    infos.clear();
    for (const auto& [id, status] : c.statuses) infos[id] = info_answer(id, status);
    walk->refresh(asker);
    own_target.execute_tasks();
    EXPECT_EQ(detail_ids(*asker), c.first_round);
    walk->refresh(asker);
    own_target.execute_tasks();
    EXPECT_EQ(detail_ids(*asker, c.first_round.size()), c.asked_again);
    EXPECT_EQ(own_node->size(), c.statuses.size());
  }
}

TEST_F(SessionList, IdsThatWouldBeTreePathsNeverReachTheTree) {
  vexa_testing::log_catcher log({"sessions: "});
  lists = {list_answer(R"(["a.b","x[0]","c]","","ok"])", "[5,0,0]")};
  infos = {{"ok", info_answer("ok", "waiting for client")}};
  round(client);
  updater->session_added("q.r", "sessions.q");
  updater->code_changed("[]", "1");
  updater->session_renamed("ok", "z.z");
  updater->mark_dirty("a.b");
  settle();
  EXPECT_EQ(detail_ids(*client), strings{"ok"});
  EXPECT_EQ(node->size(), 1u);
  EXPECT_EQ(node->child("ok"), R"({"name":"nok","status":"waiting for client"})");
  EXPECT_EQ(node->child("a"), "missing");
  EXPECT_EQ(node->child("q"), "missing");
  for (const char* id : {"a.b", "x[0]", "c]", "", "q.r", "[]", "z.z"}) {
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), std::string("sessions: ignoring session id ") + id),
              log.lines.end())
        << id;
  }
}

TEST_F(SessionList, FailedOrEmptyDetailsKeepOnlyOwnSessions) {
  vexa_testing::log_catcher log({"sessions: "});
  updater->session_added("2", "sessions.own");
  lists = {list_answer(R"(["1","2","3","4"])", "[4,0,0]")};
  infos = {{"3", R"({"result":{"code":"OK"}})"}, {"4", R"({"result":{"code":"OK"},"data":{"info":"text"}})"}};
  round(client);
  client->fail(1, "gone");
  client->fail(2, "broken");
  settle();
  EXPECT_EQ(node->child("1"), "missing");
  EXPECT_EQ(node->child("3"), "missing");
  EXPECT_EQ(node->child("4"), "missing");
  EXPECT_EQ(node->child_without_time("2"),
            R"({"dbid":"2","owner":"true","path":"sessions.own","status":"waiting for client"})");
  for (const char* line :
       {"sessions: finalize_info error: no info for 3", "sessions: finalize_info error: no info for 4",
        "sessions: finalize_info exception 1: gone", "sessions: finalize_info exception 2: broken"}) {
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), line), log.lines.end()) << line;
  }
}

TEST_F(SessionList, AdditionalInfoAsksTheNewerMethodOncePerGrid) {
  vexa_testing::flag_switch on(k_flag, true);
  lists = {list_answer(R"(["1"])", "[1,0,0]")};
  infos = {{"1", info_answer("1", "active")}};
  round(client);
  EXPECT_EQ(client->arguments_of(k_query), strings{R"({"method":"quorlumvar/session/info/4"})"});
  EXPECT_EQ(detail_ids(*client, 0, k_info_newer), strings{"1"});
  round(client);
  EXPECT_EQ(client->count(k_query), 1u);
  EXPECT_EQ(detail_ids(*client, 0, k_info_newer), (strings{"1", "1"}));
  EXPECT_EQ(client->count(k_info), 0u);
  EXPECT_EQ(node->child("1"), R"({"name":"n1","status":"active"})");
}

using vexa_testing::eventually;

// The state tree's root, made by the plug-in host's start once per process.
plugin_abi::state_ref started_root() {
  static const bool started = [] {
    static vexa::init::api_table services{};
    services.version = 16;
    quor_lumvar::settings::startup(quor_lumvar::configuration_simple(""));
    return plugin::init_base(&services);
  }();
  EXPECT_TRUE(started);
  return plugin_abi::state_ref(plugin::get_root_state());
}

TEST(SessionListRegistry, NoUpdaterBeforeTheHostHasMadeTheStateTree) {
  if (plugin::get_root_state()) GTEST_SKIP() << "the host started earlier in this process";
  EXPECT_THROW(quor_lumvar::get_sessions_updater("early"), vexa::exception);
  started_root();
  EXPECT_TRUE(quor_lumvar::get_sessions_updater("early"));
}

TEST(SessionListRegistry, OneUpdaterPerGridWritingBelowTheEncodedNameOfTheStateTree) {
  const plugin_abi::state_ref root = started_root();
  EXPECT_EQ(quor_lumvar::sessions_node_path("my grid/1.x"), "grids.my+grid%2f1%2ex.sessions");
  const vexa::refc_obj<i_sessions_updater> first = quor_lumvar::get_sessions_updater("my grid/1.x");
  EXPECT_EQ(first.raw(), quor_lumvar::get_sessions_updater("my grid/1.x").raw());
  EXPECT_NE(first.raw(), quor_lumvar::get_sessions_updater("other").raw());

  // An own session appears at once; a session of the server's list that
  // the next list no longer holds is removed from the tree.
  std::atomic<int> lists{0};
  const vexa::refc_obj<fake_webapi_client> client(
      new fake_webapi_client([&](const std::string& method, const quorjson::element&) -> std::optional<std::string> {
        if (method == k_list) return ++lists == 1 ? list_answer(R"(["7"])", "[1,0,0]") : list_answer("[]");
        return info_answer("7", "waiting for client");
      }));
  first->session_added("12", "sessions.s12");
  first->refresh(client);
  const std::string base = "grids.my+grid%2f1%2ex.sessions.";
  ASSERT_TRUE(eventually([&] { return root.get(base + "7.name").to_javascript() == R"("n7")"; }));
  EXPECT_EQ(root.get(base + "12.path").to_javascript(), R"("sessions.s12")");
  EXPECT_EQ(root.get(base + "12.owner").to_javascript(), R"("true")");

  // Refreshes while the first round still ends are merged into it.
  EXPECT_TRUE(eventually([&] {
    if (lists < 2) first->refresh(client);
    return lists >= 2;
  }));
  quorjson::element gone;
  EXPECT_TRUE(eventually([&] { return !root.try_get(base + "7", gone); })) << gone.to_javascript();
  EXPECT_TRUE(root.try_get(base + "12", gone));
}

// A handler of the state tree that keeps the arguments it was called with.
class message_handler final : public plugin::state_callback_proxy {
 public:
  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override {
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back(name + " " + argument.to_javascript());
    return quorjson::element();
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> guard(lock);
    return seen;
  }

 private:
  std::mutex lock;
  std::vector<std::string> seen;
};

TEST(SessionListRegistry, RefusedListReachesTheUserThroughTheStateTree) {
  const vexa::refc_obj<message_handler> handler(new message_handler);
  // A grid of its own each run: the registry keeps an updater, and its
  // refused round, for the life of the process.
  static int run = 0;
  const std::string grid = "refusing " + std::to_string(run++);
  handler->m_node.reset(started_root().child(quor_lumvar::sessions_node_path(grid)));
  ASSERT_TRUE(handler->state_callback_add("message.async"));

  const vexa::refc_obj<fake_webapi_client> client(
      new fake_webapi_client([](const std::string&, const quorjson::element&) -> std::optional<std::string> {
        return R"({"result":{"code":"E_DENIED","description":"Not allowed"}})";
      }));
  quor_lumvar::get_sessions_updater(grid)->refresh(client);
  EXPECT_TRUE(eventually([&] { return !handler->calls().empty(); }));
  EXPECT_EQ(handler->calls(), strings{R"(message.async {"text":"Not allowed"})"});
  handler->state_callback_clear();
}

}  // namespace
