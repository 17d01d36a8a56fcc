// The main view's services for pages, offscreen with no view shown, each
// beside the plain operation it is built on:
// - 1,000 calls of Quor.settingsGet in one page function, beside the same
//   loop over a bare invokable that answers the same QVariant; the third row
//   is the settings store's own lookup through the page's state node, which
//   is most of what the view adds;
// - the web API client of a warm grid (QuorQuickView::getClient, its
//   connections and client made) beside a std::map find under a
//   vexa::rec_mutex.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QQmlContext>
#include <QQuickItem>
#include <QString>
#include <QVariant>

#include <map>
#include <string>

#include "base/config/config_store.h"
#include "base/files/fs.h"
#include "base/files/xfile.h"
#include "base/threads/locks.h"
#include "bench_gui.h"
#include "bench_peer.h"
#include "common/config/locations.h"
#include "common/webapi/webapi2.h"
#include "qml_lumvar/startup/resources.h"
#include "qml_lumvar/view/quor_quick_view.h"
#include "vexa-rpt/session-mux/connection_definition.h"

// The bare invokable: the value the view would answer, kept ready.
class bare_settings : public QObject {
  Q_OBJECT
public:
  explicit bare_settings(QVariant value) : value_(std::move(value)) {}
  Q_INVOKABLE QVariant settingsGet(QString) { return value_; }

private:
  const QVariant value_;
};

namespace {

char g_program_name[] = "page_services_bench";

constexpr const char* k_key = "main.default_dashboard_screen";

// The page's two loops, each over n calls with the key only.
constexpr const char* k_page =
    "import QtQuick 2.15\n"
    "Item {\n"
    "  function viaView(n) { var v; for (var i = 0; i < n; ++i) v = Quor.settingsGet(\"main.default_dashboard_screen\"); return v }\n"
    "  function viaBare(n) { var v; for (var i = 0; i < n; ++i) v = Bare.settingsGet(\"main.default_dashboard_screen\"); return v }\n"
    "}\n";

// The program's GUI side, the view class's start-up, and the page open in
// a view at the root node with the bare object beside it.
struct world : bench::gui_program {
  world() : gui_program(g_program_name) {
    QuorQuickView::init();
    lumvar_qml::set_resource_folder(folder.file("resources"));
    quor_lumvar::set_loc_instance(folder.file("instance"));
    vexa::create_directory_tree(folder.file("resources/qml"), 0, nullptr);
    vexa::create_directory_tree(folder.file("instance"), 0, nullptr);
    vexa::put_file(folder.file("resources/qml/settings_bench.qml"), k_page);
    view = new QuorQuickView(nullptr, true);
    bool complete = false;
    QObject::connect(view, &QuorQuickView::pageComplete, [&complete] { complete = true; });
    if (view->pageOpen(QStringLiteral("qml/settings_bench.qml"), QString())) {
      while (!complete) QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    bare = new bare_settings(view->settingsGet(QString::fromLatin1(k_key)));
    view->rootContext()->setContextProperty(QStringLiteral("Bare"), bare);
  }

  QuorQuickView* view = nullptr;  // both for the life of the process
  bare_settings* bare = nullptr;
};

world& the_world() {
  static world* const w = new world;  // its folder stays; the bench's temporary folder holds it
  return *w;
}

void run_loop(benchmark::State& state, const char* function) {
  QQuickItem* page = the_world().view->rootObject();
  if (!page) {
    state.SkipWithError("no page");
    return;
  }
  const QVariant calls(1000);
  for (auto _ : state) {
    QVariant last;
    QMetaObject::invokeMethod(page, function, Q_RETURN_ARG(QVariant, last), Q_ARG(QVariant, calls));
    benchmark::DoNotOptimize(last);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_SettingsGetFromPage1000(benchmark::State& state) { run_loop(state, "viaView"); }
BENCHMARK(BM_SettingsGetFromPage1000)->Unit(benchmark::kMicrosecond);

void BM_BareInvokableFromPage1000(benchmark::State& state) { run_loop(state, "viaBare"); }
BENCHMARK(BM_BareInvokableFromPage1000)->Unit(benchmark::kMicrosecond);

// The settings store's 1,000 lookups asked from C++ on the node the page
// uses: the rest of the page's time is the view's and the script's.
void BM_StoreLookupFromCpp1000(benchmark::State& state) {
  const plugin_abi::state_ref& node = the_world().view->pageState();
  const std::string key = k_key;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      plugin_abi::settings_origin origin = plugin_abi::settings_origin::DefaultValue;
      benchmark::DoNotOptimize(node.settings_get(key, &origin));
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_StoreLookupFromCpp1000)->Unit(benchmark::kMicrosecond);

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

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"BM_SettingsGetFromPage1000", "BM_BareInvokableFromPage1000"},
    {"BM_GetClientWarm", "BM_MapFindUnderRecMutex"},
});

}  // namespace

#include "page_services_bench.moc"
