#pragma once

#include <QPointer>

#include <cstdint>
#include <map>
#include <string>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/tasks/fut.h"
#include "base/threads/locks.h"
#include "common/webapi/webapi2.h"

class QuorQuickView;

// The web API clients of the grids that pages talk to: one set of
// connections per grid, one client per service (product) in it. Every
// client of a grid carries the grid's web session id ("hs") and the web
// API language ("hl"); each client's connection state is published at
// "grids.<grid>.service.<service>" of the state tree; the grid pings one
// of its clients every 30 s; and while the grid has a web session its
// login page runs in a background view.
namespace webapi2_obj {

class grid_cons final : public vexa::refc_obj_class {
public:
  class webapi2_sink;

  // GUI thread only: it opens the grid's background page (the setting
  // "config.qml.server").
  explicit grid_cons(const std::string& grid);
  ~grid_cons() override;

  // Starts the repeating keep-alive task, which holds the connections from
  // then on; once, by the connections' first holder.
  void start_keep_alive();

  // The client of a service, made on first use with the grid's connection
  // parameters; "API" stands for the current service ("Quor Lumvar" on a
  // fresh grid). Throws vexa::exception ("alloc_client") when the grid has
  // no connection parameters. Any thread.
  vexa::refc_obj<vexa::webapi2::i_client> alloc_client(const std::string& product);
  // The end of a session check: records websid as the grid's web session
  // when the answer's "result.code" is "OK" and gives the answer back; an
  // answer holding an exception throws it, an empty one throws
  // vexa::exception ("try_session_ret").
  quorjson::element try_session_ret(const std::string& websid, const vexa::svar2<quorjson::element>& answer);
  // Publishes the grid's web session id (empty: none) and hands it to
  // every client with their next allocation; the login page follows when a
  // session begins or ends.
  void set_web_session(const std::string& id);
  // GUI thread only: opens the login page when a session exists and
  // closes it (emptying the stored authentication) when none does.
  void update_login_page();
  // One round of the keep-alive: an echo to at most one client, the
  // current service's while a session exists on odd rounds and, with the
  // multiplexed ping, the next client in service order on even ones.
  void keep_alive();

  // The parameters every client of a grid carries: "hs" (when there is a
  // session) and "hl", the web API language, added to params.
  static void make_params(vexa::webapi2::string_map& params, const std::string& session);

private:
  struct client_entry {
    vexa::refc_obj<vexa::webapi2::i_client> client;
    // Tells a late close of a replaced client from the current one's.
    const webapi2_sink* sink = nullptr;
  };

  std::string web_session();
  // With grid_lock_ held: a new client for service, entered in clients_.
  vexa::refc_obj<vexa::webapi2::i_client> make_client(const std::string& service);
  void set_service_state(const std::string& service, const char* state);
  void client_broken(const std::string& service, const webapi2_sink* sink);
  vexa::refc_obj<vexa::webapi2::i_client> choose_ping();

  const std::string grid_path_;
  vexa::rec_mutex grid_lock_;
  const std::string grid_;
  std::string web_session_;
  bool params_dirty_ = false;
  int32_t language_seen_ = 0;
  std::map<std::string, client_entry> clients_;
  std::string current_service_;
  uint64_t ping_count_ = 0;
  // For identity only: the client may be gone.
  const vexa::webapi2::i_client* last_pinged_ = nullptr;
  QPointer<QuorQuickView> server_page_;
  QPointer<QuorQuickView> login_page_;
  std::string login_page_name_;
};

// The process's grid connections by grid name. Entries are added and never
// removed: a grid's connections live until the program ends.
struct grid_registry {
  vexa::rec_mutex lock;
  std::map<std::string, vexa::refc_obj<grid_cons>> grids;
};

// Makes the registry and hands the page elements their web API entry
// points; once, by the view class's start-up, before the first view.
void start_grid_connections();

// Calls "utils/echo/1" with an empty object; its answer and any failure
// are dropped.
void fire_echo(const vexa::refc_obj<vexa::webapi2::i_client>& client);

// The web API language that every client carries as "hl", and the count of
// its changes; any thread.
std::string webapi_language();
int32_t webapi_language_changes();

// Arms crash-report watching, given what error reporting keeps about the
// connection; error reporting's own by default, replaced by tests.
using error_watch_hook = void (*)(const std::string& exe, const std::string& second, const std::string& connect,
                                  const std::string& connect_options, const std::string& reproduce,
                                  const std::string& info, const std::string& folder, const std::string& kinds);
extern error_watch_hook g_error_reporting_watch;

}  // namespace webapi2_obj

// Null until the view class's start-up.
extern webapi2_obj::grid_registry* g_grid_connections;

// The client of a grid for a product or service, making the grid's
// connections on first use. GUI thread (a first use opens a page); throws
// vexa::exception before the start-up and when the grid has no connection
// parameters.
vexa::refc_obj<vexa::webapi2::i_client> grid_client(const std::string& grid, const std::string& service);
