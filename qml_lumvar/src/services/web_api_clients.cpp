#include "qml_lumvar/services/web_api_clients.h"

#include "base/core/exception.h"
#include "base/tasks/runnable.h"
#include "common/webapi/webapi2utils.h"
#include "qml_lumvar/services/grid_connections.h"
#include "qml_lumvar/view/quor_quick_view.h"

namespace {

// The grid's connections when they exist; they are made only by a client's
// first use.
vexa::refc_obj<webapi2_obj::grid_cons> existing_connections(const std::string& grid) {
  if (!g_grid_connections) return {};
  const vexa::rec_lock hold(g_grid_connections->lock);
  const auto found = g_grid_connections->grids.find(grid);
  return found == g_grid_connections->grids.end() ? vexa::refc_obj<webapi2_obj::grid_cons>() : found->second;
}

}  // namespace

vexa::refc_obj<vexa::webapi2::i_client> QuorQuickView::getClient(const std::string& grid, const std::string& method) {
  static const std::string k_api = "API", k_evrion = "Quor Evrion", k_lumvar = "Quor Lumvar";
  const std::string* product = &k_api;
  if (method.rfind("quorevrion/", 0) == 0) {
    product = &k_evrion;
  } else if (method.rfind("quorlumvar/", 0) == 0) {
    product = &k_lumvar;
  }
  return grid_client(grid, *product);
}

vexa::fut<quorjson::element> QuorQuickView::trySession(const std::string& grid, const std::string& websid) {
  const vexa::refc_obj<webapi2_obj::grid_cons> cons = existing_connections(grid);
  if (!cons || websid.empty()) throw vexa::exception::function("try_session");
  const vexa::refc_obj<vexa::webapi2::i_client> client = cons->alloc_client("API");
  vexa::webapi2::string_map params;
  webapi2_obj::grid_cons::make_params(params, websid);
  client->set_headers(params);
  quorjson::element no_arguments;
  no_arguments.make_object();
  const vexa::fut<quorjson::element> answer =
      quor_lumvar::webapi2utils::call(client, "utils/users/query/1", no_arguments);
  vexa::fut<quorjson::element> checked;
  answer.then(vexa::executor::immediate(), vexa::runnable_of([cons, websid, answer, checked]() mutable {
                const vexa::exception* failure = answer.exception();
                const auto held = failure ? vexa::svar2<quorjson::element>::of_exception(*failure)
                                          : vexa::svar2<quorjson::element>::of_value(answer.get());
                try {
                  checked.set(cons->try_session_ret(websid, held));
                } catch (const vexa::exception& e) {
                  checked.set_exception(e);
                }
              }));
  return checked;
}

void lumvar_qml::warm_up_grid(const std::string& grid) {
  if (grid.empty() || existing_connections(grid)) return;
  try {
    for (const char* product : {"Quor Evrion", "Quor Lumvar"}) webapi2_obj::fire_echo(grid_client(grid, product));
  } catch (...) {
    // A warm-up only saves the first page some waiting.
  }
}
