// The main view's services for pages, offscreen with no view shown.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QQmlContext>
#include <QQuickItem>
#include <QString>
#include <QVariant>

#include <string>

#include "base/fs.h"
#include "base/xfile.h"
#include "bench_gui.h"
#include "common/locations.h"
#include "qml_lumvar/quor_quick_view.h"
#include "qml_lumvar/resources.h"
#include "testing/config_roots.h"
#include "testing/support.h"

// ---- settingsGet from a page script ----------------------------------------
// 1,000 calls of Quor.settingsGet in one page function, beside the same loop
// over a bare invokable that answers the same QVariant: what the view adds
// is the settings store's lookup through the page's state node, measured
// alone in the third row.

// The bare invokable: the value the view would answer, kept ready.
class bare_settings : public QObject {
  Q_OBJECT
public:
  explicit bare_settings(QVariant value) : value_(std::move(value)) {}
  Q_INVOKABLE QVariant settingsGet(QString) { return value_; }

private:
  const QVariant value_;
};

namespace settings_case {

constexpr const char* k_key = "main.default_dashboard_screen";

// The page's two loops, each over n calls with the key only.
constexpr const char* k_page =
    "import QtQuick 2.15\n"
    "Item {\n"
    "  function viaView(n) { var v; for (var i = 0; i < n; ++i) v = Quor.settingsGet(\"main.default_dashboard_screen\"); return v }\n"
    "  function viaBare(n) { var v; for (var i = 0; i < n; ++i) v = Bare.settingsGet(\"main.default_dashboard_screen\"); return v }\n"
    "}\n";

// The application, the host with its settings, and the page open in a view
// at the root node, with the bare object beside it; once per process.
struct world {
  world() : roots((bench::start_product_flags_and_runtime(), folder.file("user")), folder.file("machine")) {
    static char name[] = "page_services_bench";
    bench::start_offscreen_application(name);
    bench::start_host();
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

  vexa_testing::temp_folder folder;
  vexa_testing::config_roots roots;
  QuorQuickView* view = nullptr;  // both for the life of the process
  bare_settings* bare = nullptr;
};

world& the_world() {
  static world* const w = new world;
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

// What the settings store itself takes for the same 1,000 lookups, asked
// from C++ on the node the page uses: the rest of the page's time is the
// view's and the script's.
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

}  // namespace settings_case
// ---- end of settingsGet from a page script ---------------------------------

#include "page_services_bench.moc"
