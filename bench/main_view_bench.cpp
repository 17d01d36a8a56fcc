// The main view's page loading, offscreen with no view shown, with the
// product's flags: a page opened to its pageComplete in a fresh view
// (cold) and again in the same view under another state path (warm),
// beside QQuickView::setSource of the same file to Ready; and a GUI action
// fired on the state tree from the GUI thread, posted back to it and
// answered, beside a queued QMetaObject::invokeMethod round trip.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QQmlEngine>
#include <QQuickView>
#include <QUrl>

#include <memory>
#include <string>

#include "QtUtils/utf8.h"
#include "base/files/fs.h"
#include "base/files/xfile.h"
#include "base/json/json.h"
#include "bench_gui.h"
#include "bench_peer.h"
#include "common/config/locations.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "qml_lumvar/app/application.h"
#include "qml_lumvar/services/update_calls.h"
#include "qml_lumvar/session/gui_actions.h"
#include "qml_lumvar/startup/resources.h"
#include "qml_lumvar/view/quor_quick_view.h"

namespace {

// A page with a little of what the program's pages hold: nested items,
// bindings and a repeater.
constexpr const char* k_page =
    "import QtQuick 2.15\n"
    "Item {\n"
    "  width: 400; height: 300\n"
    "  property int rows: 12\n"
    "  Column {\n"
    "    anchors.fill: parent\n"
    "    Repeater {\n"
    "      model: rows\n"
    "      Rectangle { width: parent.width; height: 20; color: index % 2 ? \"white\" : \"gray\"\n"
    "        Text { anchors.centerIn: parent; text: \"row \" + index } }\n"
    "    }\n"
    "  }\n"
    "}\n";

int g_upgrade_checks = 0;

char g_program_name[] = "main_view_bench";

// The program's GUI side, the actions on "new" with a counting update
// client, and the page in a folder of its own.
struct world : bench::gui_program {
  world() : gui_program(g_program_name) {
    lumvar::updates().check_for_upgrades = [](const std::string&, bool, int) { ++g_upgrade_checks; };
    lumvar_qml::install_basic_gui_actions(plugin_abi::state_ref(plugin::get_root_state()));
    lumvar_qml::set_resource_folder(folder.file("resources"));
    quor_lumvar::set_loc_instance(folder.file("instance"));
    vexa::create_directory_tree(folder.file("resources/qml"), 0, nullptr);
    vexa::create_directory_tree(folder.file("instance"), 0, nullptr);
    vexa::put_file(page_file(), k_page);
  }
  std::string page_file() const { return folder.file("resources/qml/bench.qml"); }
};

world& the_world() {
  static world* const w = new world;  // its folder stays; the bench's temporary folder holds it
  return *w;
}

template <class F>
void process_until(F done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Opens the page in view under the state path and runs the event loop
// until it completed.
void open_page(QuorQuickView& view, const QString& state_path, benchmark::State& state) {
  bool complete = false;
  const QMetaObject::Connection connection =
      QObject::connect(&view, &QuorQuickView::pageComplete, [&complete] { complete = true; });
  if (!view.pageOpen(QStringLiteral("qml/bench.qml"), state_path)) state.SkipWithError("no page");
  process_until([&] { return complete; });
  QObject::disconnect(connection);
}

void set_source(QQuickView& view, const QUrl& url) {
  view.setSource(url);
  process_until([&] { return view.status() == QQuickView::Ready || view.status() == QQuickView::Error; });
}

void BM_PageOpenCold(benchmark::State& state) {
  the_world();
  for (auto _ : state) {
    QuorQuickView view(nullptr, false);
    open_page(view, QStringLiteral("bench"), state);
  }
}
BENCHMARK(BM_PageOpenCold)->Unit(benchmark::kMicrosecond);

void BM_SetSourceCold(benchmark::State& state) {
  const QUrl url = QUrl::fromLocalFile(qt_utils::fromUtf8(the_world().page_file()));
  for (auto _ : state) {
    QQuickView view;
    set_source(view, url);
  }
}
BENCHMARK(BM_SetSourceCold)->Unit(benchmark::kMicrosecond);

void BM_PageOpenWarm(benchmark::State& state) {
  the_world();
  QuorQuickView view(nullptr, false);
  open_page(view, QStringLiteral("bench.a"), state);
  // The view ignores a second open of the page it shows on the same path.
  bool second = false;
  for (auto _ : state) {
    second = !second;
    open_page(view, second ? QStringLiteral("bench.b") : QStringLiteral("bench.a"), state);
  }
}
BENCHMARK(BM_PageOpenWarm)->Unit(benchmark::kMicrosecond);

void BM_SetSourceWarm(benchmark::State& state) {
  const QUrl url = QUrl::fromLocalFile(qt_utils::fromUtf8(the_world().page_file()));
  QQuickView view;
  set_source(view, url);
  for (auto _ : state) {
    view.setSource(QUrl());
    set_source(view, url);
  }
}
BENCHMARK(BM_SetSourceWarm)->Unit(benchmark::kMicrosecond);

void BM_UpgradeCheckAction(benchmark::State& state) {
  the_world();
  const plugin_abi::state_ref root(plugin::get_root_state());
  const quorjson::element argument;
  for (auto _ : state) {
    const vexa::fut<quorjson::element> result = root.call("new.upgrade_check", argument, true);
    process_until([&] { return result.status() != vexa::fut_pending; });
    if (const vexa::exception* e = result.exception()) state.SkipWithError(e->description().c_str());
  }
  benchmark::DoNotOptimize(g_upgrade_checks);
}
BENCHMARK(BM_UpgradeCheckAction)->Unit(benchmark::kMicrosecond);

void BM_QueuedInvokeRoundTrip(benchmark::State& state) {
  the_world();
  QObject receiver;
  for (auto _ : state) {
    bool done = false;
    QMetaObject::invokeMethod(&receiver, [&done] { done = true; }, Qt::QueuedConnection);
    process_until([&] { return done; });
  }
}
BENCHMARK(BM_QueuedInvokeRoundTrip)->Unit(benchmark::kMicrosecond);

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"BM_PageOpenCold", "BM_SetSourceCold"},
    {"BM_PageOpenWarm", "BM_SetSourceWarm"},
    {"BM_UpgradeCheckAction", "BM_QueuedInvokeRoundTrip"},
});

}  // namespace
