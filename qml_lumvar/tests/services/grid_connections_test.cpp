#include "qml_lumvar/services/grid_connections.h"

#include <gtest/gtest.h>

#include <QQmlEngine>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/config/config_store.h"
#include "base/files/fs.h"
#include "base/files/xfile.h"
#include "base/text/url.h"
#include "common/config/build_info.h"
#include "common/config/locations.h"
#include "common/config/configuration.h"
#include "common/config/configuration_init.h"
#include "grid_process.h"
#include "page_world.h"
#include "qml_lumvar/app/gui_executor.h"
#include "qml_lumvar/services/view_startup.h"
#include "qml_lumvar/services/web_api_clients.h"
#include "qml_lumvar/startup/locations.h"
#include "qml_lumvar/startup/resources.h"
#include "qml_lumvar/view/quor_quick_view.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "vexa-rpt/session-mux/connection_definition.h"

// The grids' web API clients against a local grid: which client a method
// gets, what each client carries, the web session with its login page, the
// keep-alive and the warm-up, read back from the grid's record.

namespace {

using state_pages::turn_until;

constexpr const char* k_multiplex_ping = "2020-06-06 QUORLUMVAR-5530 multiplex ping on all service connections";

// Echoes answer "OK" whatever session they carry; the session check
// answers "OK" with the id it was asked about, then "OK" alone, then an
// error; a drop ends its connection.
constexpr const char* k_scenario = R"({"webapi": {"replies": {
    "utils/echo/1": [{"result": {"result": {"code": "OK"}}}],
    "utils/users/query/1": [{"result": {"result": {"code": "OK", "hs": "sid-1"}}},
                            {"result": {"result": {"code": "OK"}}},
                            {"result": {"result": {"code": "ERROR"}}}],
    "utils/drop/1": [{"drop": true}]}}})";

// The program's pieces a page needs, the grid connections' start-up,
// page files of the test's own and one local grid, once per process.
struct world {
  world() {
    page_world::start();
    init_executor();
    QuorQuickView::init();
    lumvar_qml::set_resource_folder(resources.path());
    quor_lumvar::set_loc_instance(instance.path());
  }
  const net_test::grid_process& grid() const {
    static const net_test::grid_process running(k_scenario);
    return running;
  }
  void put(const std::string& page, const std::string& content) {
    const std::string path = resources.file(page);
    vexa::create_directory_tree(vexa::dirname(path), 0, nullptr);
    vexa::put_file(path, content);
  }

  vexa_testing::temp_folder resources;
  vexa_testing::temp_folder instance;
};

world& the_world() {
  static world* w = new world;  // lives as long as the process
  return *w;
}

// A stored grid configuration whose address is the local grid's.
void store_grid(const std::string& name) {
  const net_test::grid_process& grid = the_world().grid();
  const vexa::connection_def def("", name, "", xstd::storage_user);
  def.set_grid_setting("grid_id", name);
  def.set_grid_setting("Quor Lumvar::address", "127.0.0.1:" + std::to_string(grid.port()));
  quor_lumvar::configuration_simple("config")->set_map("app_on.load.connect",
                                                      {{"force", "direct"}, {"key_cs", grid.relay_key()}});
}

vexa::refc_obj<webapi2_obj::grid_cons> connections_of(const std::string& grid) {
  const vexa::rec_lock hold(g_grid_connections->lock);
  const auto found = g_grid_connections->grids.find(grid);
  return found == g_grid_connections->grids.end() ? vexa::refc_obj<webapi2_obj::grid_cons>() : found->second;
}

std::string node_text(const std::string& path) {
  return quor_lumvar::configuration_simple("")->get(path);
}
bool node_null(const std::string& path) {
  quorjson::element value;
  return !quor_lumvar::configuration_simple("")->get_value(path, value) || value.is_null();
}
std::string service_state(const std::string& grid, const std::string& service) {
  return node_text("grids." + quor_lumvar::grid_path_segment(grid) + ".service." + service);
}

quorjson::element json(const std::string& text) { return state_pages::json(text); }

// One request of the record: the service its connection was made for (the
// "Service-Address" of its connect request), the method, and the
// arguments, headers and token in force as JSON text.
struct request {
  int conn;
  std::string service;
  std::string method;
  std::string args;
  std::string headers;
  std::string hs;
};

// The number the grid's next connection will have.
int connections_so_far() {
  int next = 0;
  for (const std::string& conn : net_test::grid_events(the_world().grid(), "'conn' in e", "e['conn']"))
    next = std::max(next, std::atoi(conn.c_str()) + 1);
  return next;
}

// The requests on connections from number first on. A connection's
// request comes before the calls on it in the record, which the grid may
// be writing meanwhile: the calls are read first.
std::vector<request> requests_since(int first) {
  const net_test::grid_process& grid = the_world().grid();
  const std::string from = std::to_string(first);
  std::vector<request> requests;
  for (const std::string& line : net_test::grid_events(
           grid, "e['event'] == 'webapi_request' and e['conn'] >= " + from,
           "'\\t'.join([str(e['conn']), e['method'], json.dumps(e['args'], sort_keys=True), "
           "json.dumps(e['headers'], sort_keys=True), str(e['hs'])])")) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      fields.push_back(line.substr(start, tab - start));
    fields.push_back(line.substr(start));
    if (fields.size() == 5)
      requests.push_back({std::atoi(fields[0].c_str()), "", fields[1], fields[2], fields[3], fields[4]});
  }
  for (const std::string& line :
       net_test::grid_events(grid, "e['event'] == 'request' and e['conn'] >= " + from,
                             "str(e['conn']) + ' ' + dict(e['headers']).get('Service-Address', '')")) {
    const int conn = std::atoi(line.c_str());
    const std::string service = line.substr(line.find(' ') + 1);
    for (request& r : requests) {
      if (r.conn == conn && !service.empty()) r.service = service;
    }
  }
  return requests;
}

// The request whose arguments are args, waiting for it; a method of "" when
// it never came.
request wait_request(int first, const std::string& args) {
  request found{};
  turn_until([&] {
    for (const request& r : requests_since(first))
      if (r.args == args) {
        found = r;
        return true;
      }
    return false;
  });
  return found;
}

// The requests as lines, for failure messages.
std::string shown(const std::vector<request>& requests) {
  std::string text;
  for (const request& r : requests)
    text += std::to_string(r.conn) + " " + r.service + " " + r.method + " " + r.args + " " + r.headers + "\n";
  return text;
}

int echoes_of(int first, const std::string& service) {
  const std::vector<request> requests = requests_since(first);
  return static_cast<int>(std::count_if(requests.begin(), requests.end(), [&](const request& r) {
    return r.method == "utils/echo/1" && r.args == "{}" && r.service == service;
  }));
}

quorjson::element wait_answer(const vexa::fut<quorjson::element>& answer) {
  EXPECT_TRUE(turn_until([&] { return answer.status() != vexa::fut_pending; }));
  if (const vexa::exception* e = answer.exception()) {
    ADD_FAILURE() << e->description();
    return {};
  }
  return answer.get();
}

// A marker call on client, waited for; the requests before it on the same
// connection have then been recorded too.
void mark(int first, const vexa::refc_obj<vexa::webapi2::i_client>& client, const std::string& name) {
  client->call("utils/echo/1", json(R"({"mark":")" + name + "\"}"));
  EXPECT_FALSE(wait_request(first, R"({"mark": ")" + name + "\"}").method.empty()) << name;
}

constexpr const char* k_change_line = "get_service: change service: ";

std::vector<std::string> changes_logged(const vexa_testing::log_catcher& log) {
  std::vector<std::string> services;
  for (const std::string& line : log.snapshot()) services.push_back(line.substr(std::string(k_change_line).size()));
  return services;
}

TEST(GridConnections, MethodsGetTheClientOfTheirProductAndEachClientReportsItsState) {
  world& w = the_world();
  ASSERT_NE(w.grid().port(), 0) << w.grid().errors();
  store_grid("table");
  const int first = connections_so_far();
  const int32_t grids = g_qml_webapi2_grids_count.load();
  vexa_testing::log_catcher log({k_change_line});
  struct Case {
    const char* method;
    const char* service;
  };
  const Case cases[] = {
      {"utils/echo/1", "Quor Lumvar"},                 // a fresh grid's current service
      {"quorevrion/computers/list/1", "Quor Evrion"},  // now the current service
      {"utils/echo/1", "Quor Evrion"},
      {"QuorEvrion/computers/list/1", "Quor Evrion"},  // not the prefix: the current service
      {"quorlumvar/session/list/1", "Quor Lumvar"},
      {"QuorLumvar/session/list/1", "Quor Lumvar"},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const bool fresh = service_state("table", c.service).empty();
    const vexa::refc_obj<vexa::webapi2::i_client> client = QuorQuickView::getClient("table", c.method);
    ASSERT_TRUE(client);
    // A client connects with its first call.
    if (fresh) {
      EXPECT_EQ(service_state("table", c.service), "connecting");
    }
    const std::string args = "{\"row\": " + std::to_string(++row) + "}";
    client->call(c.method, json(args));
    const request seen = wait_request(first, args);
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.service, c.service);
    EXPECT_TRUE(turn_until([&] { return service_state("table", c.service) == "connected"; }));
  }
  // A page's call reaches the grid of its window through its element.
  QQmlEngine engine;
  state_pages::page page(engine, "", R"(page.callServer("quorevrion/computers/list/1", {row: "page"},
        function(r) { note(r) }, function(e) { note(e) }))", "", "table");
  page.go();
  // The grid knows no such method.
  EXPECT_TRUE(page.shows(
      R"({"result":{"code":"ERROR","description":"unknown method","errors":{"_":"/webapi/unknown-method"}}})"))
      << page.seen();
  EXPECT_EQ(wait_request(first, R"({"row": "page"})").service, "Quor Evrion");
  EXPECT_EQ(changes_logged(log),
            (std::vector<std::string>{"Quor Lumvar", "Quor Evrion", "Quor Lumvar", "Quor Evrion"}));
  EXPECT_EQ(g_qml_webapi2_grids_count.load(), grids + 1);
  EXPECT_EQ(g_qml_webapi2_sink_count.load(), 2);

  // A dropped connection ends its client; the next request makes another.
  const vexa::refc_obj<vexa::webapi2::i_client> dropped = QuorQuickView::getClient("table", "quorlumvar/x");
  const vexa::fut<quorjson::element> drop = dropped->call("utils/drop/1", json("{}"));
  EXPECT_TRUE(turn_until([&] { return service_state("table", "Quor Lumvar") == "broken"; }));
  EXPECT_TRUE(turn_until([&] { return drop.status() == vexa::fut_failed; }));
  const vexa::refc_obj<vexa::webapi2::i_client> renewed = QuorQuickView::getClient("table", "quorlumvar/x");
  EXPECT_NE(renewed.raw(), dropped.raw());
  EXPECT_EQ(service_state("table", "Quor Lumvar"), "connecting");
  renewed->call("quorlumvar/session/list/1", json(R"({"row": "renewed"})"));
  const request again = wait_request(first, R"({"row": "renewed"})");
  EXPECT_EQ(again.service, "Quor Lumvar");
  EXPECT_TRUE(turn_until([&] { return service_state("table", "Quor Lumvar") == "connected"; }));
  EXPECT_EQ(service_state("table", "Quor Evrion"), "connected");
}

TEST(GridConnections, ANewLanguageReachesEveryClientOfAGridWithItsNextRequest) {
  world& w = the_world();
  ASSERT_NE(w.grid().port(), 0) << w.grid().errors();
  store_grid("lang-a");
  store_grid("lang-b");
  const int first = connections_so_far();
  const auto evrion_a = QuorQuickView::getClient("lang-a", "quorevrion/x");
  const auto lumvar_a = QuorQuickView::getClient("lang-a", "quorlumvar/x");
  const auto lumvar_b = QuorQuickView::getClient("lang-b", "quorlumvar/x");
  mark(first, evrion_a, "a-evrion-before");
  mark(first, lumvar_a, "a-lumvar-before");
  mark(first, lumvar_b, "b-before");
  connections_of("lang-a")->set_web_session("sid-a");

  QuorQuickView::update_webapi_lng("de");
  EXPECT_EQ(webapi2_obj::webapi_language(), "de");
  // Grid b has not asked for a client since: its client still has the old
  // parameters.
  mark(first, lumvar_b, "b-unasked");
  // One request on grid a renews every client of grid a.
  EXPECT_EQ(QuorQuickView::getClient("lang-a", "quorlumvar/y").raw(), lumvar_a.raw());
  mark(first, evrion_a, "a-evrion-after");
  mark(first, lumvar_a, "a-lumvar-after");
  EXPECT_EQ(QuorQuickView::getClient("lang-b", "utils/echo/1").raw(), lumvar_b.raw());
  mark(first, lumvar_b, "b-after");
  // What the unasked client sends still lacks the language.
  EXPECT_EQ(wait_request(first, R"({"mark": "b-unasked"})").headers.find("de"), std::string::npos);
  struct Case {
    const char* mark;
    const char* headers;
  };
  const Case cases[] = {
      {"a-evrion-after", R"({"hl": "de", "hs": "sid-a"})"},
      {"a-lumvar-after", R"({"hl": "de", "hs": "sid-a"})"},
      {"b-after", R"({"hl": "de"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mark);
    EXPECT_EQ(wait_request(first, R"({"mark": ")" + std::string(c.mark) + "\"}").headers, c.headers);
  }
}

TEST(GridConnections, ASessionCheckNeedsAUsedGridAndAnIdAndSendsNothingOtherwise) {
  world& w = the_world();
  ASSERT_NE(w.grid().port(), 0) << w.grid().errors();
  store_grid("used");
  QuorQuickView::getClient("used", "utils/echo/1");
  store_grid("unused");
  const int before = connections_so_far();
  struct Case {
    const char* grid;
    const char* websid;
  };
  const Case cases[] = {{"unused", "sid-1"}, {"used", ""}, {"", "sid-1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.grid) + "/" + c.websid);
    try {
      QuorQuickView::trySession(c.grid, c.websid);
      ADD_FAILURE() << "no exception";
    } catch (const vexa::exception& e) {
      EXPECT_EQ(e.description(), ":Error in 'try_session'");
    }
  }
  EXPECT_FALSE(connections_of("unused"));
  // The check's own end passes a failed call on as it is, and refuses an
  // answer that holds nothing.
  const vexa::refc_obj<webapi2_obj::grid_cons> used = connections_of("used");
  ASSERT_TRUE(used);
  using answer = vexa::svar2<quorjson::element>;
  for (const auto& [held, text] : {std::pair{answer::of_exception(vexa::exception("broken")), std::string("broken")},
                                   std::pair{answer(), std::string(":Error in 'try_session_ret'")}}) {
    try {
      used->try_session_ret("sid-1", held);
      ADD_FAILURE() << "no exception";
    } catch (const vexa::exception& e) {
      EXPECT_EQ(e.description(), text);
    }
  }
  // A page hears of it through its element.
  QQmlEngine engine;
  state_pages::page page(engine, "", R"(page.trySession("sid-1", function(r) { note("answer") }, function(e) {
        note(e.source) }))", "", "unused");
  page.go();
  EXPECT_TRUE(page.shows(":Error in 'try_session'")) << page.seen();
  EXPECT_EQ(connections_so_far(), before);
  EXPECT_EQ(requests_since(before).size(), 0u);
}

TEST(GridConnections, ASessionFoundAtTheGridIsKeptWithItsLoginPageUntilItEnds) {
  world& w = the_world();
  ASSERT_NE(w.grid().port(), 0) << w.grid().errors();
  w.put("qml/server.qml", "import QtQuick 2.15\nItem {}\n");
  w.put("qml/login.qml", "import QtQuick 2.15\nItem {}\n");
  quor_lumvar::configuration_simple("config.qml")->set("server", "qml/server.qml");
  quor_lumvar::configuration_simple("config.qml")->set("server_login", "qml/login.qml");
  store_grid("session");
  const int first = connections_so_far();
  const QString login_key = QStringLiteral("qml/login.qml#grids.session.");
  const QString server_key = QStringLiteral("qml/server.qml#config.grids.session.");
  QuorQuickView::getClient("session", "utils/echo/1");
  ASSERT_EQ(QuorQuickView::pageWindows(server_key).size(), 1u);
  EXPECT_TRUE(QuorQuickView::pageWindows(login_key).empty());

  vexa_testing::log_catcher log({"session: "});
  const quorjson::element found = wait_answer(QuorQuickView::trySession("session", "sid-1"));
  EXPECT_EQ(found.to_javascript(), R"({"result":{"code":"OK","hs":"sid-1"}})");
  EXPECT_EQ(log.snapshot(),
            std::vector<std::string>{R"(session: session resolved: {"result":{"code":"OK","hs":"***"}})"});
  EXPECT_EQ(node_text("config.auth.weblogin"), "sid-1");
  EXPECT_EQ(node_text("grids.session.auth.weblogin"), "sid-1");
  ASSERT_TRUE(turn_until([&] { return QuorQuickView::pageWindows(login_key).size() == 1; }));
  QuorQuickView* login = QuorQuickView::pageWindows(login_key)[0];
  // The check's question carried the id; the echo after it as well.
  const std::vector<request> asked = requests_since(first);
  const auto query = std::find_if(asked.begin(), asked.end(),
                                  [](const request& r) { return r.method == "utils/users/query/1"; });
  ASSERT_NE(query, asked.end());
  EXPECT_EQ(query->hs, "sid-1");
  EXPECT_EQ(query->args, "{}");

  struct Case {
    const char* websid;
    const char* code;
    const char* kept;
  };
  const Case cases[] = {{"sid-2", "OK", "sid-2"}, {"sid-3", "ERROR", "sid-2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.websid);
    const quorjson::element answer = wait_answer(QuorQuickView::trySession("session", c.websid));
    EXPECT_EQ(answer.to_javascript(), std::string(R"({"result":{"code":")") + c.code + "\"}}");
    EXPECT_EQ(node_text("config.auth.weblogin"), c.kept);
    EXPECT_EQ(node_text("grids.session.auth.weblogin"), c.kept);
    state_pages::settle();
    EXPECT_EQ(QuorQuickView::pageWindows(login_key), std::vector<QuorQuickView*>{login});
  }

  // A logout ends the session: the login page goes with what it stored.
  quor_lumvar::configuration_simple("config.auth")->set("user", "someone");
  quor_lumvar::configuration_simple("grids.session")->set("Quor Evrion", "access");
  wait_answer(QuorQuickView::getClient("session", "utils/logout/1")->call("utils/logout/1", json("{}")));
  EXPECT_TRUE(node_null("config.auth.weblogin"));
  EXPECT_TRUE(node_null("grids.session.auth.weblogin"));
  EXPECT_TRUE(turn_until([&] { return QuorQuickView::pageWindows(login_key).empty(); }));
  EXPECT_TRUE(node_null("config.auth"));
  EXPECT_TRUE(node_null("grids.session.Quor Evrion"));
  // The grid's pages live as long as the program; the test's end takes
  // the server page down itself.
  ASSERT_EQ(QuorQuickView::pageWindows(server_key).size(), 1u);
  delete QuorQuickView::pageWindows(server_key)[0];
  state_pages::settle();
}

TEST(GridConnections, TheKeepAlivePingsByTheFlagAndTheSession) {
  // The grids' timed keep-alive runs only when the test moves the clock.
  vexa_testing::manual_clock clock;
  world& w = the_world();
  ASSERT_NE(w.grid().port(), 0) << w.grid().errors();
  constexpr const char* E = "Quor Evrion";
  constexpr const char* L = "Quor Lumvar";
  struct Case {
    const char* name;
    bool multiplex;
    bool session;
    std::vector<const char*> pinged;  // one a round, "" for none
  };
  const Case cases[] = {
      {"rotation only", true, false, {"", L, "", E}},
      {"current service, then rotation past it", true, true, {L, E, L, E}},
      {"without the flag or a session", false, false, {"", "", "", ""}},
      {"without the flag: the current service", false, true, {L, L, L, L}},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::flag_switch multiplex(k_multiplex_ping, c.multiplex);
    const std::string grid = "keep-" + std::to_string(++row);
    store_grid(grid);
    const int first = connections_so_far();
    const auto evrion = QuorQuickView::getClient(grid, "quorevrion/x");
    const auto lumvar = QuorQuickView::getClient(grid, "quorlumvar/x");
    const vexa::refc_obj<webapi2_obj::grid_cons> cons = connections_of(grid);
    if (c.session) cons->set_web_session("sid-keep");
    int evrion_pings = 0;
    int lumvar_pings = 0;
    for (const char* pinged : c.pinged) {
      cons->keep_alive();
      const std::string service = pinged;
      if (service.empty()) continue;
      const int expected = service == E ? ++evrion_pings : ++lumvar_pings;
      EXPECT_TRUE(turn_until([&] { return echoes_of(first, service) >= expected; }))
          << service << "\n" << shown(requests_since(first));
      if (HasFailure()) return;
    }
    mark(first, evrion, grid + "-evrion");
    mark(first, lumvar, grid + "-lumvar");
    EXPECT_EQ(echoes_of(first, E), evrion_pings);
    EXPECT_EQ(echoes_of(first, L), lumvar_pings);
  }

  // The grid's own task: a round every 30 s.
  store_grid("keep-timed");
  const int first = connections_so_far();
  QuorQuickView::getClient("keep-timed", "utils/echo/1");
  connections_of("keep-timed")->set_web_session("sid-keep");
  for (int round = 1; round <= 2; ++round) {
    clock.advance(30000);
    EXPECT_TRUE(turn_until([&] { return echoes_of(first, L) >= round; })) << round;
  }
}

TEST(GridConnections, AWindowWarmsUpItsGridOnceAndABackgroundViewNever) {
  world& w = the_world();
  ASSERT_NE(w.grid().port(), 0) << w.grid().errors();
  store_grid("warm");
  store_grid("warm-background");
  const int first = connections_so_far();
  const auto window_on = [](const std::string& grid, bool background) {
    xstd::set_config_string_ex(xstd::storage_user, "Quor Lumvar\\default_grid", grid, xstd::storage_file);
    return std::make_unique<QuorQuickView>(nullptr, background);
  };
  const auto window = window_on("warm", false);
  EXPECT_TRUE(turn_until([&] { return echoes_of(first, "Quor Evrion") == 1 && echoes_of(first, "Quor Lumvar") == 1; }));
  const auto second = window_on("warm", false);
  const auto background = window_on("warm-background", true);
  EXPECT_FALSE(connections_of("warm-background"));
  mark(first, QuorQuickView::getClient("warm", "quorevrion/x"), "warm-evrion");
  mark(first, QuorQuickView::getClient("warm", "quorlumvar/x"), "warm-lumvar");
  EXPECT_EQ(echoes_of(first, "Quor Evrion"), 1);
  EXPECT_EQ(echoes_of(first, "Quor Lumvar"), 1);

  // A grid without connection parameters, or none at all, warms up quietly.
  lumvar_qml::warm_up_grid("");
  EXPECT_FALSE(connections_of(""));
  lumvar_qml::warm_up_grid("nowhere");
  ASSERT_TRUE(connections_of("nowhere"));
  EXPECT_THROW(QuorQuickView::getClient("nowhere", "utils/echo/1"), vexa::exception);
  xstd::set_config_string_ex(xstd::storage_user, "Quor Lumvar\\default_grid", "", xstd::storage_file);
}


// What crash-report watching was armed with, one list of arguments a call.
struct watch_calls {
  static watch_calls& get() {
    static watch_calls calls;
    return calls;
  }
  static void record(const std::string& exe, const std::string& second, const std::string& connect,
                     const std::string& connect_options, const std::string& reproduce, const std::string& info,
                     const std::string& folder, const std::string& kinds) {
    const std::lock_guard<std::mutex> hold(get().lock);
    get().calls.push_back({exe, second, connect, connect_options, reproduce, info, folder, kinds});
  }
  std::vector<std::vector<std::string>> snapshot() {
    const std::lock_guard<std::mutex> hold(lock);
    return calls;
  }

  std::mutex lock;
  std::vector<std::vector<std::string>> calls;
};

// Connects the client of a grid's service with a call and waits for it.
void connect_service(const std::string& grid, const char* method, const char* service) {
  QuorQuickView::getClient(grid, method)->call(method, json("{}"));
  EXPECT_TRUE(turn_until([&] { return service_state(grid, service) == "connected"; })) << grid << " " << service;
}

// Both rely on being the first connections of their process, as CTest runs
// each case in a process of its own.
TEST(GridConnectionsCrashWatch, TheFirstConnectionOfTheProcessArmsItForTheMakersServersOnly) {
  world& w = the_world();
  ASSERT_NE(w.grid().port(), 0) << w.grid().errors();
  webapi2_obj::g_error_reporting_watch = &watch_calls::record;
  store_grid("crash");
  // A proxy password of the connection options never reaches the crash
  // reports.
  quor_lumvar::configuration_simple("config")->set_map(
      "app_on.load.connect",
      {{"force", "direct"}, {"key_cs", w.grid().relay_key()}, {"http_proxy_password", "proxy-secret"}});
  vexa::webapi2::string_map params;
  ASSERT_TRUE(quor_lumvar::configuration_init::grid_connect_params("crash", "Quor Lumvar", params));
  const std::string connect = params["connect"];
  ASSERT_GT(connect.size(), 6u);
  quor_lumvar::set_server_domain_suffix_for_tests(connect.substr(connect.size() - 6));
  connect_service("crash", "quorlumvar/x", "Quor Lumvar");
  connect_service("crash", "quorevrion/x", "Quor Evrion");
  store_grid("crash-again");
  connect_service("crash-again", "quorlumvar/x", "Quor Lumvar");
  quor_lumvar::set_server_domain_suffix_for_tests("");
  const std::vector<std::vector<std::string>> calls = watch_calls::get().snapshot();
  ASSERT_EQ(calls.size(), 1u);
  const std::vector<std::string>& armed = calls[0];
  EXPECT_EQ(armed[0], quor_lumvar::get_loc_executable());
  EXPECT_EQ(armed[1], "");
  EXPECT_EQ(armed[2], connect);
  params.erase("http_proxy_password");
  params["service"] = "Quor Lumvar";
  params["product"] = "Quor Lumvar";
  params["noping"] = "";
  EXPECT_EQ(armed[3], vexa::cgi_get_param(params, vexa::urlencode_strict));
  EXPECT_EQ(armed[3].find("proxy-secret"), std::string::npos);
  EXPECT_EQ(armed[5], std::string("Quor_Lumvar_") + quor_lumvar::lumvar_version());
  EXPECT_EQ(armed[6], quor_lumvar::get_loc_instance());
  EXPECT_EQ(armed[7], "dmp#out#txt#minicrash#crash");
}

TEST(GridConnectionsCrashWatch, AFirstConnectionOutsideTheMakersServersLeavesItUnarmedForGood) {
  world& w = the_world();
  ASSERT_NE(w.grid().port(), 0) << w.grid().errors();
  webapi2_obj::g_error_reporting_watch = &watch_calls::record;
  store_grid("outside");
  connect_service("outside", "quorlumvar/x", "Quor Lumvar");
  vexa::webapi2::string_map params;
  ASSERT_TRUE(quor_lumvar::configuration_init::grid_connect_params("outside", "Quor Lumvar", params));
  quor_lumvar::set_server_domain_suffix_for_tests(params["connect"]);
  connect_service("outside", "quorevrion/x", "Quor Evrion");
  quor_lumvar::set_server_domain_suffix_for_tests("");
  EXPECT_TRUE(watch_calls::get().snapshot().empty());
}

}  // namespace
