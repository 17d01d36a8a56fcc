/*
 * Keeps the web clients, the session and the pages of each grid, and pings regularly to keep
 * connections in use. grid_client finds or creates the grid's object, whose alloc_client returns
 * the client of a service, creating it when there is none and sending new headers after a change
 * of session or language. Each client reports to a sink, which records the service state, passes
 * on new session tokens and has a closed client removed. The grid lock guards clients, session and
 * ping position, while the language has the library lock and a change counter. Login pages are
 * opened and closed by way of the GUI executor.
 */
#include "qml_lumvar/services/grid_connections.h"

#include <atomic>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/text/url.h"
#include "common/config/build_info.h"
#include "common/config/configuration.h"
#include "common/config/configuration_init.h"
#include "common/config/locations.h"
#include "common/webapi/webapi2utils.h"
#include "qml_lumvar/app/gui_executor.h"
#include "qml_lumvar/qml-module/quor_state.h"
#include "qml_lumvar/services/view_startup.h"
#include "qml_lumvar/startup/locations.h"
#include "qml_lumvar/startup/start_calls.h"
#include "qml_lumvar/view/open_qml_file.h"
#include "qml_lumvar/view/quor_quick_view.h"
#include "qml_lumvar/view/quor_quick_view_flags.h"

// Null until start_grid_connections has run; grid_client throws before that.
webapi2_obj::grid_registry* g_grid_connections = nullptr;

namespace webapi2_obj {

error_watch_hook g_error_reporting_watch = &vexa::error_reporting_watch;

namespace {

constexpr const char* k_echo = "utils/echo/1";
constexpr int64_t k_keep_alive_ms = 30000;

// Guarded by the base runtime's global lock.
std::string g_language;
// Lets a grid notice a new language by comparing numbers, without taking the lock: one that has
// seen 3 and now reads 4 sends its headers again.
std::atomic<int32_t> g_language_changes{0};

std::atomic<int32_t> g_connected_events{0};

quorjson::element empty_object() {
  quorjson::element e;
  e.make_object();
  return e;
}

// An empty text becomes a null element, so ending a session stores null instead of "".
quorjson::element text_or_null(const std::string& text) {
  quorjson::element e;
  if (!text.empty()) e.make_string() = text;
  return e;
}

// What error reporting keeps of a connection goes into its state file and
// the crash reports: a proxy password stays out of both.
vexa::webapi2::string_map without_passwords(vexa::webapi2::string_map params) {
  // Drops each entry whose key contains "password" anywhere, in exactly this lower-case spelling.
  std::erase_if(params, [](const auto& entry) { return entry.first.find("password") != std::string::npos; });
  return params;
}

std::string qml_setting(const char* key) { return quor_lumvar::configuration_simple("config.qml")->get(key); }

}  // namespace

// Holds a counted reference to its grid, so the grid outlives its sinks. The grid in turn
// remembers the sink as a bare pointer, which client_broken uses for comparison.
class grid_cons::webapi2_sink final : public vexa::webapi2::i_sink {
public:
  webapi2_sink(grid_cons* cons, std::string service, vexa::webapi2::string_map params)
      : cons_(cons), service_(std::move(service)), params_(std::move(params)) {
    ++g_qml_webapi2_sink_count;
  }
  ~webapi2_sink() override { --g_qml_webapi2_sink_count; }

  // The client tells its connection with the options below.
  void connected() override {}

  // The state goes last: who sees "connected" sees the whole event done.
  void connected_options(const vexa::webapi2::string_map& options) override {
    vexa::webapi2::string_map params;
    {
      const vexa::rec_lock hold(lock_);
      // Taken out under the lock, so the parameters serve a single event and are freed after it;
      // the calls below run without the lock.
      params.swap(params_);
    }
    // Only the first connection of the process may arm crash watching.
    if (g_connected_events.fetch_add(1) == 0) arm_crash_watch(params, options);
    cons_->set_service_state(service_, "connected");
  }

  void closed(const vexa::exception&) override {
    cons_->set_service_state(service_, "broken");
    // The sink passes itself along, so that only the entry belonging to it is removed.
    cons_->client_broken(service_, this);
  }

  void session_token_changed(const std::string& token) override { cons_->set_web_session(token); }

private:
  static bool watched_address(const std::string& address);
  static void arm_crash_watch(const vexa::webapi2::string_map& params, const vexa::webapi2::string_map& options);

  const vexa::refc_obj<grid_cons> cons_;
  const std::string service_;
  vexa::rec_mutex lock_;
  vexa::webapi2::string_map params_;
};

void grid_cons::webapi2_sink::arm_crash_watch(const vexa::webapi2::string_map& params,
                                               const vexa::webapi2::string_map& options) {
  const auto connect = params.find("connect");
  if (connect == params.end() || !watched_address(connect->second)) return;
  const auto reproduce = options.find("info::reproduce");
  try {
    g_error_reporting_watch(quor_lumvar::get_loc_executable(), "", connect->second,
                            vexa::cgi_get_param(without_passwords(params), vexa::urlencode_strict),
                            reproduce == options.end() ? std::string() : reproduce->second,
                            std::string("Quor_Lumvar_") + quor_lumvar::lumvar_version(),
                            quor_lumvar::get_loc_instance(), "dmp#out#txt#minicrash#crash");
  } catch (const vexa::exception& e) {
    static const vexa::errlog log("get_service");
    log.log_fmt_s("crash watching not armed: %1%", e.description());
  }
}

bool grid_cons::webapi2_sink::watched_address(const std::string& address) {
  const std::string suffix = quor_lumvar::server_domain_suffix();
  // An empty suffix would match every address, so it is ruled out first. The size test keeps the
  // unsigned subtraction from wrapping: "a.b.c" with ".b.c" compares from position 5 - 4 = 1.
  return !suffix.empty() && address.size() >= suffix.size() &&
         address.compare(address.size() - suffix.size(), suffix.size(), suffix) == 0;
}

grid_cons::grid_cons(const std::string& grid)
    : grid_path_("grids." + quor_lumvar::grid_path_segment(grid)),
      grid_(grid),
      language_seen_(g_language_changes.load()) {
  ++g_qml_webapi2_grids_count;
  if (const std::string page = qml_setting("server"); !page.empty())
    server_page_ = openQMLFile(page, true, "config." + grid_path_);
  login_page_name_ = qml_setting("server_login");
}

// Called once the registry entry holds the grid. The repeating task captures a counted reference,
// so the grid lives at least as long as its schedule.
void grid_cons::start_keep_alive() {
  const vexa::refc_obj<grid_cons> self(this);
  vexa::schedule_task_executor(k_keep_alive_ms, vexa::stt_every, vexa::scheduler_pool(),
                               vexa::runnable_of([self] { self->keep_alive(); }));
}

grid_cons::~grid_cons() {
  --g_qml_webapi2_grids_count;
  for (QuorQuickView* page : {server_page_.data(), login_page_.data()})
    if (page) page->deleteLater();
}

// The product "API" stands for the current service, or "Quor Lumvar" while there is none; any
// other name becomes the current service. After a call with "X", a call with "API" returns the
// client of "X".
vexa::refc_obj<vexa::webapi2::i_client> grid_cons::alloc_client(const std::string& product) {
  static const vexa::errlog log("get_service");
  static const std::string k_default_service = "Quor Lumvar";
  vexa::refc_obj<vexa::webapi2::i_client> result;
  std::vector<vexa::refc_obj<vexa::webapi2::i_client>> needing_params;
  {
    const vexa::rec_lock hold(grid_lock_);
    // Pages ask on every call: the usual case copies no text.
    const std::string* service = &product;
    if (product == "API") service = current_service_.empty() ? &k_default_service : &current_service_;
    if (*service != current_service_) {
      log.log_fmt_s("change service: %1%", *service);
      current_service_ = *service;
      service = &current_service_;
    }
    if (const auto found = clients_.find(*service); found != clients_.end()) {
      result = found->second.client;
    } else {
      result = make_client(*service);
      // A new client has no headers yet and needs them even if nothing else changed.
      needing_params.push_back(result);
    }
    const int32_t changes = g_language_changes.load();
    if (changes != language_seen_ || params_dirty_) {
      language_seen_ = changes;
      params_dirty_ = false;
      // All clients get the new headers now. A client made just above is already in the map, so
      // without the clear it would be served twice.
      needing_params.clear();
      for (const auto& [name, entry] : clients_) needing_params.push_back(entry.client);
    }
  }
  // Clients are called after the lock is released. The copied references keep them alive if
  // client_broken removes one in the meantime.
  if (!needing_params.empty()) {
    vexa::webapi2::string_map params;
    make_params(params, web_session());
    for (const auto& client : needing_params) client->set_headers(params);
  }
  return result;
}

// Runs with the grid lock held by alloc_client, as it changes clients_. Parameters that are
// missing or cannot be read both end in an exception, the latter after a log line.
vexa::refc_obj<vexa::webapi2::i_client> grid_cons::make_client(const std::string& service) {
  vexa::webapi2::string_map params;
  bool found_params = false;
  try {
    found_params = quor_lumvar::configuration_init::grid_connect_params(grid_, service, params);
  } catch (const vexa::exception& e) {
    static const vexa::errlog log("get_service");
    log.log_fmt_s("no connection parameters: %1%", e.description());
  }
  if (!found_params) throw vexa::exception::function("alloc_client");
  params["service"] = service;
  params["product"] = "Quor Lumvar";
  params["noping"] = "";
  const vexa::refc_obj<webapi2_sink> sink(new webapi2_sink(this, service, params));
  // Written before the client exists, because a report from the new client would otherwise be
  // overwritten by "connecting".
  set_service_state(service, "connecting");
  vexa::refc_obj<vexa::webapi2::i_client> client = vexa::webapi2::create(params, sink);
  clients_[service] = {client, sink.raw()};
  return client;
}

void grid_cons::make_params(vexa::webapi2::string_map& params, const std::string& session) {
  if (!session.empty()) params["hs"] = session;
  params["hl"] = webapi_language();
}

std::string grid_cons::web_session() {
  const vexa::rec_lock hold(grid_lock_);
  return web_session_;
}

void grid_cons::set_service_state(const std::string& service, const char* state) {
  quor_lumvar::configuration_simple(grid_path_)->append("service", {{service, state}});
}

void grid_cons::client_broken(const std::string& service, const webapi2_sink* sink) {
  // The client goes after the lock: its end is not the grid's business.
  vexa::refc_obj<vexa::webapi2::i_client> gone;
  {
    const vexa::rec_lock hold(grid_lock_);
    const auto found = clients_.find(service);
    // A late close must not remove a successor: if the service already has a new client with
    // another sink, the entry stays. After a removal the next alloc_client creates a new client.
    if (found == clients_.end() || found->second.sink != sink) return;
    gone = std::move(found->second.client);
    clients_.erase(found);
  }
}

void grid_cons::set_web_session(const std::string& id) {
  quor_lumvar::configuration_simple("config.auth")->set_value("weblogin", text_or_null(id));
  quor_lumvar::configuration_simple(grid_path_ + ".auth")->set_value("weblogin", text_or_null(id));
  bool began_or_ended = false;
  {
    const vexa::rec_lock hold(grid_lock_);
    if (id == web_session_) return;
    // True only when the session goes from empty to set or back: "" to "a" and "a" to "" count,
    // "a" to "b" does not, as the login page then stays as it is.
    began_or_ended = id.empty() != web_session_.empty();
    web_session_ = id;
    // The next alloc_client sees this mark and sends the new session to all clients of the grid.
    params_dirty_ = true;
  }
  if (!began_or_ended) return;
  const vexa::refc_obj<grid_cons> self(this);
  // Pages belong to the GUI thread, while a token can arrive on another one. The task's reference
  // keeps the grid alive until it has run.
  qt_gui_executor(false).execute(vexa::runnable_of([self] { self->update_login_page(); }));
}

// Goes by the session at the time it runs, not by the one that scheduled it: if a session began
// and ended in between, no page is opened.
void grid_cons::update_login_page() {
  const vexa::rec_lock hold(grid_lock_);
  if (!web_session_.empty() && !login_page_) {
    if (!login_page_name_.empty()) login_page_ = openQMLFile(login_page_name_, true, grid_path_);
  } else if (web_session_.empty() && login_page_) {
    quor_lumvar::configuration_simple("config")->set_value("auth", quorjson::element());
    quor_lumvar::configuration_simple(grid_path_)->set_value("Quor Evrion", quorjson::element());
    login_page_->deleteLater();
    // The page itself still exists until the event loop deletes it; cleared here, a session that
    // begins before then gets a new page.
    login_page_.clear();
  }
}

// Rethrows a failed check and throws when there is no outcome at all. A reply with a code other
// than "OK" is returned to the caller like a good one but leaves the session unchanged.
quorjson::element grid_cons::try_session_ret(const std::string& websid, const vexa::svar2<quorjson::element>& answer) {
  if (answer.tag() == 2) throw answer.error();
  if (answer.tag() != 1) throw vexa::exception::function("try_session_ret");
  const quorjson::element& result = answer.value();
  static const vexa::errlog log("session");
  log.log_fmt_s("session resolved: %1%", quor_lumvar::webapi2utils::printable_reply(result, false));
  std::string code;
  if (quorjson::simplify(result.c_get("result.code"), code) && code == "OK") {
    set_web_session(websid);
    // The echo is not awaited; a client that cannot be had is no failure of
    // the check.
    try {
      // Comes after set_web_session, so that alloc_client sends the headers of a new session
      // before the echo goes out.
      fire_echo(alloc_client("API"));
    } catch (const vexa::exception& e) {
      static const vexa::errlog get_log("get_service");
      get_log.log_fmt_s("no echo after the session check: %1%", e.description());
    }
  }
  return result;
}

void grid_cons::keep_alive() {
  const vexa::refc_obj<vexa::webapi2::i_client> chosen = choose_ping();
  if (chosen) fire_echo(chosen);
}

// With the flag off, this gives the current service's client, and only during a session. With it
// on, odd turns do the same and even turns go round all clients, session or not. An empty result
// means no ping this time.
vexa::refc_obj<vexa::webapi2::i_client> grid_cons::choose_ping() {
  const vexa::rec_lock hold(grid_lock_);
  const auto current_with_session = [this]() -> vexa::refc_obj<vexa::webapi2::i_client> {
    if (current_service_.empty() || web_session_.empty()) return {};
    const auto found = clients_.find(current_service_);
    return found == clients_.end() ? vexa::refc_obj<vexa::webapi2::i_client>() : found->second.client;
  };
  if (!lumvar_qml::view_flags::multiplex_ping.enabled()) return current_with_session();
  vexa::refc_obj<vexa::webapi2::i_client> chosen;
  if (++ping_count_ % 2 == 1) {
    chosen = current_with_session();
  } else {
    const size_t n = clients_.size();
    if (n == 0) return {};
    std::vector<const vexa::refc_obj<vexa::webapi2::i_client>*> in_order;
    for (const auto& [name, entry] : clients_) in_order.push_back(&entry.client);
    // With 3 clients, counts 2, 4 and 6 give positions 1, 2 and 0.
    size_t position = (ping_count_ / 2) % n;
    // Passes over the client pinged last. Adding 2 keeps the odd and even turns in step and moves
    // the count along with the position: with 2 clients, count 2 and position 1 just pinged, it
    // goes to count 4 and position 0. After n steps the loop ends, so a lone client is pinged
    // again.
    for (size_t step = 0; step < n && in_order[position]->raw() == last_pinged_; ++step) {
      position = (position + 1) % n;
      ping_count_ += 2;
    }
    chosen = *in_order[position];
  }
  // Becomes null when an odd turn found no client, and the next even turn then passes over nobody.
  last_pinged_ = chosen.raw();
  return chosen;
}

void start_grid_connections() {
  if (!g_grid_connections) g_grid_connections = new grid_registry;
  lumvar_qml::g_get_client = &QuorQuickView::getClient;
  lumvar_qml::g_try_session = &QuorQuickView::trySession;
}

void fire_echo(const vexa::refc_obj<vexa::webapi2::i_client>& client) {
  quor_lumvar::webapi2utils::call(client, k_echo, empty_object());
}

std::string webapi_language() {
  const vexa::library_lock hold;
  return g_language;
}

int32_t webapi_language_changes() { return g_language_changes.load(); }

}  // namespace webapi2_obj

void QuorQuickView::update_webapi_lng(const std::string& language) {
  {
    const vexa::library_lock hold;
    webapi2_obj::g_language = language;
  }
  // Raised after the text is stored. In the other order a grid could note the new count, read the
  // old language and not send the new one.
  ++webapi2_obj::g_language_changes;
}

vexa::refc_obj<vexa::webapi2::i_client> grid_client(const std::string& grid, const std::string& service) {
  if (!g_grid_connections) throw vexa::exception::function("grid_client");
  // The registry never lets go of a grid's connections nor replaces them:
  // they outlive the lock without a reference of their own, and a thread
  // that asks for the same grid again (pages ask on every call) need not
  // look again.
  thread_local std::string last_grid;
  thread_local webapi2_obj::grid_cons* last_cons = nullptr;
  // The null test matters for an empty grid name, which would equal the initial last_grid. A
  // thread that alternates between two grids takes the registry lock each time.
  if (!last_cons || grid != last_grid) {
    const vexa::rec_lock hold(g_grid_connections->lock);
    vexa::refc_obj<webapi2_obj::grid_cons>& entry = g_grid_connections->grids[grid];
    // Checked and filled under the registry lock, so two threads asking for the same grid share
    // one object. If the constructor throws, the entry stays empty and the next call tries again.
    if (!entry) {
      entry.reset(new webapi2_obj::grid_cons(grid));
      entry->start_keep_alive();
    }
    last_cons = entry.raw();
    last_grid = grid;
  }
  return last_cons->alloc_client(service);
}
