// The page preprocessor over a megabyte of page text, beside the scan for
// "[#" that any reader of the text needs (and, where directives change the
// text, that scan plus one copy of it); and a page loaded cold through the
// "quorqml" network access beside the same page read from "file:".

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/files/fs.h"
#include "base/files/xfile.h"
#include "bench_gui.h"
#include "bench_peer.h"
#include "qml_lumvar/startup/resources.h"
#include "qml_lumvar/view/preproc_network.h"
#include "qml_lumvar/view/qml_preproc.h"
#include "qml_lumvar/view/url_interceptor.h"

namespace {

constexpr size_t k_text_bytes = 1 << 20;
const char k_line[] = "    property string label: qsTr(\"Connect to partner\") + value\n";

// Page text of about a megabyte; with directives, every 40th line is one,
// going round an if, an else and an end.
const QByteArray& page_text(bool directives) {
  static const auto make = [](bool with) {
    const char* const cycle[] = {"[#if .Flag \"2026-12-28 QL-3630 preproc bench flag\"#]\n", "[#else#]\n",
                                 "[#end#]\n"};
    std::string text;
    int directive = 0;
    for (int line = 0; text.size() < k_text_bytes; ++line) {
      if (with && line % 40 == 39)
        text += cycle[directive++ % 3];
      else
        text += k_line;
    }
    if (directive % 3 != 0) text += cycle[2];
    return QByteArray::fromStdString(text);
  };
  static const QByteArray plain = make(false);
  static const QByteArray marked = make(true);
  return directives ? marked : plain;
}

const QString k_page_path = QStringLiteral("/opt/quor/qml/Page.qml");

void FindScan(benchmark::State& state) {
  const QByteArray& text = page_text(false);
  const std::string_view view(text.constData(), static_cast<size_t>(text.size()));
  for (auto _ : state) benchmark::DoNotOptimize(view.find("[#"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}
BENCHMARK(FindScan);

void PreprocNoDirectives(benchmark::State& state) {
  QByteArray text = page_text(false);
  for (auto _ : state) {
    qquick_preproc_file_impl(k_page_path, text);
    benchmark::DoNotOptimize(text.constData());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}
BENCHMARK(PreprocNoDirectives);

// Every "[#" found, and the text copied once.
void FindScanAndCopy(benchmark::State& state) {
  const QByteArray& text = page_text(true);
  const std::string_view view(text.constData(), static_cast<size_t>(text.size()));
  for (auto _ : state) {
    size_t found = 0;
    for (size_t at = view.find("[#"); at != std::string_view::npos; at = view.find("[#", at + 2)) ++found;
    QByteArray copy(text.constData(), text.size());
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}
BENCHMARK(FindScanAndCopy);

void PreprocDirectives(benchmark::State& state) {
  bench::start_product_flags();
  const QByteArray& input = page_text(true);
  for (auto _ : state) {
    QByteArray text = input;  // shares the bytes; the output replaces them
    qquick_preproc_file_impl(k_page_path, text);
    benchmark::DoNotOptimize(text.constData());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * input.size());
}
BENCHMARK(PreprocDirectives);

// The application, and a page of the size of the program's own in a
// resource folder of the benchmark's own. Its one directive stands in a
// comment, so that the page read from "file:" is valid too.
struct page_world {
  page_world() : program(name) {
    lumvar_qml::set_resource_folder(program.folder.path());
    std::string page = "import QtQuick 2.15\nItem {\n  id: root\n";
    page += "  property int mode: 2  // [#if .Flag \"2026-12-28 QL-3630 preproc bench flag\"#]on[#else#]off[#end#]\n";
    for (int i = 0; i < 60; ++i)
      page += "  Item { property int n: " + std::to_string(i) + "; width: root.mode * n; visible: n > 3 }\n";
    page += "}\n";
    const std::string folder = program.folder.file("qml");
    vexa::create_directory_tree(folder, 0, nullptr);
    vexa::put_file(folder + "/Page.qml", page);
    url = QUrl::fromLocalFile(QString::fromStdString(folder + "/Page.qml"));
  }

  char name[20] = "page_preproc_bench";
  bench::gui_program program;
  QUrl url;
};

page_world& world() {
  static page_world* made = new page_world;  // for the life of the process
  return *made;
}

void LoadPage(benchmark::State& state, bool through_preprocessor) {
  page_world& pages = world();
  for (auto _ : state) {
    QQmlEngine engine;
    QuorQuickViewInterceptor interceptor;
    if (through_preprocessor) {
      engine.setUrlInterceptor(&interceptor);
      lumvar_qml::attach_page_preprocessor(engine, interceptor);
    }
    QQmlComponent component(&engine, pages.url);
    while (component.isLoading()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    std::unique_ptr<QObject> page(component.create());
    if (!page) state.SkipWithError("the page did not load");
    engine.setUrlInterceptor(nullptr);
  }
}
BENCHMARK_CAPTURE(LoadPage, file, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadPage, quorqml, true)->Unit(benchmark::kMillisecond);

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"PreprocNoDirectives", "FindScan"},
    {"PreprocDirectives", "FindScanAndCopy"},
    {"LoadPage/quorqml", "LoadPage/file"},
});

}  // namespace
