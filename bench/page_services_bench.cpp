// The main view's services for pages, offscreen with no view shown, each
// beside the plain operation it is built on: the web API client of a warm
// grid (QuorQuickView::getClient, its connections and client made) beside
// a std::map find under a vexa::rec_mutex.

#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "base/config_store.h"
#include "base/locks.h"
#include "bench_gui.h"
#include "common/webapi2.h"
#include "qml_lumvar/quor_quick_view.h"
#include "vexa-rpt/connection_definition.h"

namespace {

char g_program_name[] = "page_services_bench";

// The program's GUI side and the view class's start-up.
struct world : bench::gui_program {
  world() : gui_program(g_program_name) { QuorQuickView::init(); }
};

world& the_world() {
  static world* const w = new world;  // its folder stays; the bench's temporary folder holds it
  return *w;
}

// A grid whose client exists: made, never connected (nothing calls it).
void BM_GetClientWarm(benchmark::State& state) {
  the_world();
  const vexa::connection_def grid("", "bench", "", xstd::storage_user);
  grid.set_grid_setting("grid_id", "1");
  grid.set_grid_setting("Quor Lumvar::address", "127.0.0.1:1");
  QuorQuickView::getClient("bench", "utils/echo/1");
  for (auto _ : state) benchmark::DoNotOptimize(QuorQuickView::getClient("bench", "utils/echo/1"));
}
BENCHMARK(BM_GetClientWarm);

// One look-up in a map of clients of the same shape, taking a reference.
void BM_MapFindUnderRecMutex(benchmark::State& state) {
  vexa::rec_mutex lock;
  std::map<std::string, vexa::refc_obj<vexa::webapi2::i_client>> clients;
  for (const char* name : {"Quor Evrion", "Quor Lumvar", "other"})
    clients[name] = vexa::webapi2::create({{"connect", "127.0.0.1:1"}}, {});
  const std::string key = "Quor Lumvar";
  for (auto _ : state) {
    vexa::refc_obj<vexa::webapi2::i_client> found;
    {
      const vexa::rec_lock hold(lock);
      if (const auto entry = clients.find(key); entry != clients.end()) found = entry->second;
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_MapFindUnderRecMutex);

}  // namespace
