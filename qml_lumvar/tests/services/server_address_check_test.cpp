// The server address check and the transport report, fired as pages fire
// them on "new", against a local grid of the test's own.

#include "qml_lumvar/services/server_address_check.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/text/url.h"
#include "common/config/configuration.h"
#include "grid_process.h"
#include "gui_session_world.h"
#include "net_test_support.h"
#include "qml_lumvar/session/gui_actions.h"
#include "qml_lumvar/startup/qml_layer_startup.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "vexa-rpt/auto-transport/autotransport_api.h"
#include "vexa-rpt/session-mux/connection_definition.h"

namespace {

using namespace gui_session_world;
using string_map = std::map<std::string, std::string>;

// Each case sets the two flags through flag_switch before the code under test runs, so both sides
// of a flag are covered in one process.
const char k_handling_flag[] = "2022-10-10 QUORLUMVAR-6137 update server address handling";
const char k_ports_flag[] = "2022-10-10 QUORLUMVAR-6137 write ports when checking server address";
// Carries the "failed: " that fire() puts before a failure's text, so a failing case can be
// compared with what fire() returns just as a succeeding one is.
const char k_no_parameters[] = "failed: Failed retrieving connection parameters from server.";

// The actions are installed on this node and fire() calls them through it, so both must go through
// the same root.
plugin_abi::state_ref root() { return plugin_abi::state_ref(plugin::get_root_state()); }

// The actions on "new", as the start-up installs them, once per process.
void actions_on_new() {
  // The world has to stand before anything is installed on the root node.
  the_world();
  // The initialiser of a function's static runs on the first pass only. Both tests that fire
  // actions call this function, and the second call finds the actions in place instead of
  // installing them twice.
  static const bool installed = [] {
    lumvar_qml::install_basic_gui_actions(root());
    return true;
  }();
  (void)installed;
}

// The value of an action fired as a page fires it, or "failed: " and the
// failure's text.
std::string fire(const std::string& name, const quorjson::element& argument) {
  // The call gives back a future, which is waited for here. If it is still pending when the wait
  // gives up, the text "pending" comes back and the comparison in the test fails, rather than
  // get() being asked for a value that is not there.
  const vexa::fut<quorjson::element> result = root().call("new." + name, argument, true);
  if (!process_until([&] { return result.status() != vexa::fut_pending; })) return "pending";
  // The exception is looked at before get(), so a failed action becomes a text the case tables can
  // hold and not an exception thrown through the test.
  if (const vexa::exception* e = result.exception()) return "failed: " + e->description();
  return result.get().to_javascript();
}

// Replaces each occurrence of each word. The search goes on behind the inserted value, so a value
// that contains its own word cannot loop. A word must not be empty, as find() would match it at
// every position. With {closed} as 5001 and {port} as 5002, "{closed},{port}" becomes "5001,5002".
std::string replaced(std::string text, const string_map& words) {
  for (const auto& [word, value] : words) {
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + value.size()))
      text.replace(at, word.size(), value);
  }
  return text;
}

// Calls address_check_options directly, without a grid or a fired action, so what is checked is
// only how the page's argument turns into options.
TEST(ServerAddressCheck, TheOptionsTakeTheirPortsFromTheAddressAsTheFlagSays) {
  struct Case {
    const char* name;
    bool handling;
    const char* argument;
    // The whole map is compared, so an option too many fails a case as much as a missing or wrong
    // one.
    string_map options;
  };
  // For "[::1]:443" with the flag off, the cut at the first colon leaves "[" as the host and
  // ":1]:443" as the port; with the flag on, the brackets are understood and give "::1" and "443".
  // 99999 is above 65535, the highest port, so that address stays whole and the 80 beside it stays
  // too. "service" and "product" are filled in even when the argument is no object.
  const Case cases[] = {
      {"a port, flag off", false, R"({"connect":"relay.example:443"})",
       {{"connect", "relay.example"}, {"httpt_port", "443"}, {"service", "Quor Lumvar"}, {"product", "Quor Lumvar"}}},
      {"a port, flag on", true, R"({"connect":"relay.example:443"})",
       {{"connect", "relay.example"}, {"httpt_port", "443"}, {"service", "Quor Lumvar"}, {"product", "Quor Lumvar"}}},
      {"several ports, flag on, written back joined", true, R"({"connect":"relay.example:7615,443,80"})",
       {{"connect", "relay.example"}, {"httpt_port", "7615,443,80"}, {"service", "Quor Lumvar"},
        {"product", "Quor Lumvar"}}},
      {"an IPv6 host, flag off, cut at its first colon", false, R"({"connect":"[::1]:443"})",
       {{"connect", "["}, {"httpt_port", ":1]:443"}, {"service", "Quor Lumvar"}, {"product", "Quor Lumvar"}}},
      {"an IPv6 host, flag on", true, R"({"connect":"[::1]:443"})",
       {{"connect", "::1"}, {"httpt_port", "443"}, {"service", "Quor Lumvar"}, {"product", "Quor Lumvar"}}},
      {"no port keeps the list beside it, flag on", true, R"({"connect":"relay.example","httpt_port":"80"})",
       {{"connect", "relay.example"}, {"httpt_port", "80"}, {"service", "Quor Lumvar"}, {"product", "Quor Lumvar"}}},
      {"no port keeps the list beside it, flag off", false, R"({"connect":"relay.example","httpt_port":"80"})",
       {{"connect", "relay.example"}, {"httpt_port", "80"}, {"service", "Quor Lumvar"}, {"product", "Quor Lumvar"}}},
      {"a bad port, flag on, leaves both", true, R"({"connect":"relay.example:99999","httpt_port":"80"})",
       {{"connect", "relay.example:99999"}, {"httpt_port", "80"}, {"service", "Quor Lumvar"},
        {"product", "Quor Lumvar"}}},
      {"a service of its own; the product is always ours", true,
       R"({"connect":"relay.example","service":"Quor Evrion","product":"other"})",
       {{"connect", "relay.example"}, {"service", "Quor Evrion"}, {"product", "Quor Lumvar"}}},
      {"members that are no texts are dropped", true, R"({"connect":7,"httpt_port":[443],"http":{},"https":"1"})",
       {{"https", "1"}, {"service", "Quor Lumvar"}, {"product", "Quor Lumvar"}}},
      {"no object", true, R"("relay.example")", {{"service", "Quor Lumvar"}, {"product", "Quor Lumvar"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the options are made, and alive until the round ends.
    vexa_testing::flag_switch handling(k_handling_flag, c.handling);
    // Held as a copy of its own, because an empty "connect" is dropped from it below. There
    // count() is asked first, as operator[] would add the missing key and spoil the comparison.
    string_map options = lumvar_qml::address_check_options(parsed(c.argument));
    // An empty address is no address to the checker.
    if (options.count("connect") && options["connect"].empty()) options.erase("connect");
    EXPECT_EQ(options, c.options);
  }
}

// What the check stored for the grid the server belongs to.
string_map stored_grid(const std::string& grid, const std::string& service) {
  // Gathers two places into one map: the grid settings of the user's storage, under names like
  // "Quor Lumvar::ports", and the grid's entry in the configuration, under names starting with
  // "config.". The prefix keeps the two addresses apart.
  string_map stored;
  const vexa::connection_def def({{"grid_conf", grid}}, xstd::storage_user);
  for (const char* setting : {"::address", "::ports"}) {
    // An empty setting is left out, so a check that stored nothing gives an empty map.
    const std::string value = def.get_grid_setting(service + setting);
    if (!value.empty()) stored[service + setting] = value;
  }
  // The grid's name becomes one step of a dotted path. "Local Grid" has a space in it, so the name
  // is encoded first.
  const string_map config =
      quor_lumvar::configuration_simple("config.grids." + vexa::urlencode(grid, vexa::urlencode_strict, true))
          ->get_map("");
  for (const auto& [key, value] : config) stored["config." + key] = value;
  return stored;
}

void forget_grids() {
  // Clears both places that stored_grid() reads. Were one left out, a case that must store nothing
  // would find what the case before it had stored.
  xstd::delete_config_storage(xstd::storage_user, "Grid");
  quor_lumvar::configuration_simple("config")->set_value("grids", quorjson::element());
}

// Runs the whole action against one running grid and looks at both ends: the JSON text the page
// gets, and what is left in storage afterwards.
TEST(ServerAddressCheck, ACheckAgainstTheGridAnswersItsFactsAndStoresTheGrid) {
  struct Case {
    const char* name;
    bool handling;
    bool write_ports;
    const char* argument;  // {port}: the grid's, {closed}: one where nothing answers
    const char* result;
    string_map stored;
    // Only tells stored_grid() which service's settings to read; the service the check itself uses
    // stands in the argument. The default lets most cases leave it out.
    const char* service = "Quor Lumvar";
  };
  // The raw strings need a delimiter of their own, because the text contains a closing bracket
  // followed by a quote, which would end a plain raw string. The text must match to the letter, so
  // the members stand in the order the result has them.
  const std::string reached =
      R"j({"grid_conf":"Local Grid","httpt_port":"{port}","original":"127.0.0.1","reproduce":"force=direct",)j"
      R"j("server":"local-grid-01","transport":"TCP connection to 127.0.0.1:{port} (1000)","transport_type":"direct"})j";
  const string_map stored = {{"Quor Lumvar::address", "127.0.0.1"}, {"Quor Lumvar::ports", "{port}"},
                             {"config.address", "127.0.0.1"},       {"config.grid_conf", "Local Grid"},
                             {"config.grid_id", "local-grid"},      {"config.type", "user"}};
  // "httpt_port" keeps both ports as given, while "transport" names only the one that answered.
  const std::string second_port =
      R"j({"grid_conf":"Local Grid","httpt_port":"{closed},{port}","original":"127.0.0.1","reproduce":"force=direct",)j"
      R"j("server":"local-grid-01","transport":"TCP connection to 127.0.0.1:{port} (999)","transport_type":"direct"})j";
  // Changes a copy, as the cases with a single port still need the first map.
  string_map stored_ports = stored;
  stored_ports["Quor Lumvar::ports"] = "{closed},{port}";
  // The grid announces another address for this service, where the check
  // follows it.
  const std::string announced =
      R"j({"address":"127.0.0.2","grid_conf":"Local Grid","httpt_port":"{port},443","original":"127.0.0.2",)j"
      R"j("reproduce":"force=direct","server":"local-grid-01","transport":"TCP connection to 127.0.0.2:{port} (1000)",)j"
      R"j("transport_type":"direct"})j";
  const string_map stored_announced = {{"Quor Evrion::address", "127.0.0.2"}, {"Quor Evrion::ports", "{port},443"},
                                       {"config.address", "127.0.0.2"},       {"config.grid_conf", "Local Grid"},
                                       {"config.grid_id", "local-grid"},      {"config.type", "user"}};
  // Only the configuration's "address" and "type" go; the service's own address and ports are
  // still stored.
  string_map stored_no_rproxy = stored;
  stored_no_rproxy.erase("config.address");
  stored_no_rproxy.erase("config.type");
  // The results are pointers into the strings above, so those strings must live as long as this
  // table.
  const Case cases[] = {
      {"a port in the address, flags on", true, true, R"({"connect":"127.0.0.1:{port}"})", reached.c_str(), stored},
      {"a port in the address, flags off", false, false, R"({"connect":"127.0.0.1:{port}"})", reached.c_str(), stored},
      {"the port beside the address", true, true, R"({"connect":"127.0.0.1","httpt_port":"{port}"})", reached.c_str(),
       stored},
      {"several ports, flags on", true, true, R"({"connect":"127.0.0.1:{closed},{port}"})", second_port.c_str(),
       stored_ports},
      {"several ports, flags off", false, false, R"({"connect":"127.0.0.1:{closed},{port}"})", second_port.c_str(),
       stored_ports},
      {"an announced service address", true, true,
       R"({"connect":"127.0.0.1","httpt_port":"{port}","service":"Quor Evrion"})", announced.c_str(),
       stored_announced, "Quor Evrion"},
      {"an announced service reconnect", true, false,
       R"({"connect":"127.0.0.1","httpt_port":"{port}","service":"Quor Evrion"})", announced.c_str(),
       stored_announced, "Quor Evrion"},
      {"no reverse proxy stores no address or type", true, true,
       R"({"connect":"127.0.0.1:{port}","service_disable_rproxy":"1"})", reached.c_str(), stored_no_rproxy},
      {"a closed port fails and stores nothing", true, true, R"({"connect":"127.0.0.1:{closed}"})", k_no_parameters,
       {}},
      {"a closed port fails and stores nothing, flags off", false, false, R"({"connect":"127.0.0.1:{closed}"})",
       k_no_parameters, {}},
  };
  actions_on_new();
  // One grid serves all the cases. The {port} in its settings is handed over as it stands, since
  // the number is not known before the grid runs.
  const net_test::grid_process grid(
      R"({"service_addresses":{"Quor Evrion":{"address":"127.0.0.2","ports":"{port},443"}}})");
  // Port 0 means the grid did not come up; no case could succeed then, so the test ends here with
  // the grid's own errors.
  ASSERT_NE(grid.port(), 0) << grid.errors();
  // The real numbers exist only from here on, which is why the table holds words that are replaced
  // case by case.
  const string_map words = {{"{port}", std::to_string(grid.port())},
                            {"{closed}", std::to_string(net_test::free_port())}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comes before the action in each round, so whatever is found afterwards was stored by this
    // case.
    forget_grids();
    vexa_testing::flag_switch handling(k_handling_flag, c.handling);
    vexa_testing::flag_switch write_ports(k_ports_flag, c.write_ports);
    quorjson::element argument = parsed(replaced(c.argument, words));
    // The key comes from the running grid, so it is added here and cannot stand in the table.
    argument.get("key_cs").make_string() = grid.relay_key();
    // fire() returns once the action has settled, so the storage is read after the check and not
    // during it.
    EXPECT_EQ(fire("server_address", argument), replaced(c.result, words));
    string_map expected;
    // Only the values carry words to replace; the keys are taken as they are.
    for (const auto& [key, value] : c.stored) expected[key] = replaced(value, words);
    EXPECT_EQ(stored_grid("Local Grid", c.service), expected);
  }
}

}  // namespace

namespace {

// What the automatic selection itself reports for target, with the HTTP
// kinds on.
std::vector<std::string> report_of(const std::string& target) {
  // The callback gets a pointer to this vector, so it is declared before the handle and outlives
  // it.
  std::vector<std::string> lines;
  autotransport* handle = autotransport_new();
  // A lambda that captures nothing converts to the plain function pointer a C interface takes; the
  // vector travels through the user pointer instead. Each text is copied into a string as it
  // arrives.
  autotransport_set_report(handle, [](void* user, const char* text) {
    static_cast<std::vector<std::string>*>(user)->push_back(text);
  }, &lines);
  autotransport_set_target(handle, target.c_str());
  // The report depends on what is switched on, so both HTTP kinds are set before it is asked for,
  // as is the target.
  autotransport_set_http(handle, 1);
  autotransport_set_https(handle, 1);
  autotransport_report_transports(handle);
  autotransport_delete(handle);
  return lines;
}

// Gives the same form of text as fire(), so the two can be compared directly.
std::string as_array(const std::vector<std::string>& lines) {
  quorjson::element array;
  for (const std::string& line : lines) {
    array.make_array().emplace_back();
    array.make_array().back().make_string() = line;
  }
  // Without lines the loop never makes the element an array; this call does, so the text is that
  // of an empty array.
  if (lines.empty()) array.make_array();
  return array.to_javascript();
}

// The expected report comes from the selection library itself, asked directly for the one target
// the action should pass on. The cases therefore name targets and not report lines.
TEST(ServerAddressCheck, TheTransportReportNamesTheFirstPortOnlyAndNeverConnects) {
  struct Case {
    const char* name;
    const char* argument;
    const char* target;  // what the selection is asked for; null: nothing
  };
  // "443,80" must be asked for as port 443 alone. With no ports, or with "web", which is no
  // number, the target gets 7615.
  const Case cases[] = {
      {"the first of two ports", R"({"connect":"relay.example","httpt_port":"443,80"})", "relay.example:443"},
      {"the first of two ports, the other a direct one", R"({"connect":"relay.example","httpt_port":"443,7615"})",
       "relay.example:443"},
      {"no ports", R"({"connect":"relay.example"})", "relay.example:7615"},
      {"a port that is no number", R"({"connect":"relay.example","httpt_port":"web"})", "relay.example:7615"},
      {"an empty address", R"({"connect":"","httpt_port":"443"})", nullptr},
      {"an address that is no text", R"({"connect":7})", nullptr},
  };
  actions_on_new();
  // The second port would show in the report were it passed on.
  ASSERT_NE(report_of("relay.example:443"), report_of("relay.example:443,7615"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in each round and before the action, so it holds the lines of this case only.
    vexa_testing::log_catcher log({"transport_checker: "});
    // A null target must not reach report_of(), which builds a string from it; an empty list
    // stands in for its report.
    const std::string expected = as_array(c.target ? report_of(c.target) : std::vector<std::string>());
    EXPECT_EQ(fire("connect_options.check", parsed(c.argument)), expected);
    // The answer alone does not show that the checker has finished, so the count of running
    // checkers must fall to zero before the log is read.
    EXPECT_TRUE(process_until([] { return lumvar_qml::counters::qml_transport_checker.load() == 0; }));
    // With an empty address the check never starts, so that one line is the whole log.
    const std::vector<std::string> lines =
        c.target ? std::vector<std::string>{"transport_checker: starting check", "transport_checker: done"}
                 : std::vector<std::string>{"transport_checker: empty address was given"};
    EXPECT_EQ(log.snapshot(), lines);
  }
}

}  // namespace
