// QCoreApplication::translate of a page's worth of texts through the
// translator over the engine, for texts it holds (German) and texts it
// lacks (English: the source texts have no entries), beside Qt's own
// QTranslator over a .qm file that lrelease compiled from the same texts.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QString>
#include <QTranslator>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "QtUtils/tr_engine_translator.h"
#include "base/core/exception.h"
#include "base/files/xfile.h"
#include "bench_peer.h"

namespace {

constexpr int k_texts = 1000;
const char* const k_context = "page";

QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "tr_translate_bench";
  static char* argv[] = {name, nullptr};
  static auto* app = new QCoreApplication(argc, argv);  // lives as long as the benchmark
  return *app;
}

// Page texts as the code writes them: a shortcut, a few words and an
// ampersand now and then.
const std::vector<std::string>& sources() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> made;
    for (int i = 0; i < k_texts; ++i) {
      std::string text = "Option &" + std::to_string(i) + " of the settings page";
      if (i % 7 == 0) text += " && more";
      made.push_back(text);
    }
    return made;
  }();
  return texts;
}

std::string german(const std::string& source) { return "Einstellung " + source.substr(7); }

vexa::tr_engine engine_of_texts() {
  vexa::tr_engine engine;
  engine.name = "bench";
  engine.languages["de"] = {{"NAME", "German"}, {"NATIVE", "Deutsch"}};
  engine.languages["en"] = {{"NAME", "English"}, {"NATIVE", "English"}};
  for (const std::string& source : sources()) {
    vexa::tr_cstring cstring;
    vexa::cstring_flags flags;
    vexa::extract_cstring_from_raw(source, cstring, flags, k_context, nullptr, "gui");
    engine.translations["gui"][k_context][cstring]["de"] = german(source);
  }
  return engine;
}

std::string xml_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else out += c;
  }
  return out;
}

// The .qm data of the same texts, made by lrelease in a folder of its own
// that goes once the data is read; the translator reads it in place.
const std::string& qm_data() {
  static const std::string data = [] {
    char folder[] = "/tmp/tr_translate_bench_XXXXXX";
    if (!mkdtemp(folder)) throw vexa::exception::system_error("qm_file", "mkdtemp");
    std::string ts = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE TS>\n"
                     "<TS version=\"2.1\" language=\"de\">\n<context>\n<name>page</name>\n";
    for (const std::string& source : sources()) {
      ts += "<message><source>" + xml_escaped(source) + "</source><translation>" + xml_escaped(german(source)) +
            "</translation></message>\n";
    }
    ts += "</context>\n</TS>\n";
    const std::string base = std::string(folder) + "/page";
    vexa::put_file(base + ".ts", ts);
    const std::string command = std::string(LRELEASE_PATH) + " -silent '" + base + ".ts' -qm '" + base + ".qm'";
    if (std::system(command.c_str()) != 0) throw vexa::exception("lrelease failed");
    std::string qm;
    vexa::get_file(qm, base + ".qm");
    std::remove((base + ".ts").c_str());
    std::remove((base + ".qm").c_str());
    rmdir(folder);
    return qm;
  }();
  return data;
}

void translate_all(benchmark::State& state) {
  std::vector<QByteArray> texts;
  for (const std::string& source : sources()) texts.emplace_back(source.c_str());
  for (auto _ : state) {
    for (const QByteArray& text : texts) benchmark::DoNotOptimize(QCoreApplication::translate(k_context, text));
  }
  state.SetItemsProcessed(state.iterations() * k_texts);
}

void check(benchmark::State& state, const QString& answer, const std::string& wanted) {
  if (answer.toStdString() != wanted) state.SkipWithError(("unexpected answer: " + answer.toStdString()).c_str());
}

void BM_EngineTranslatorFound(benchmark::State& state) {
  application();
  qt_utils::TrEngineTranslator translator;
  translator.setLanguage("de");
  translator.useEngine(engine_of_texts(), false);
  check(state, QCoreApplication::translate(k_context, sources()[7].c_str()), german(sources()[7]));
  translate_all(state);
}
BENCHMARK(BM_EngineTranslatorFound);

void BM_EngineTranslatorMissed(benchmark::State& state) {
  application();
  qt_utils::TrEngineTranslator translator;
  translator.setLanguage("en");
  translator.useEngine(engine_of_texts(), false);
  check(state, QCoreApplication::translate(k_context, sources()[7].c_str()), sources()[7]);
  translate_all(state);
}
BENCHMARK(BM_EngineTranslatorMissed);

// The first answer of each text after an engine hand-over, before the
// translator remembers it.
void BM_EngineTranslatorFirstAnswer(benchmark::State& state) {
  application();
  qt_utils::TrEngineTranslator translator;
  translator.setLanguage(state.range(0) ? "de" : "en");
  const vexa::tr_engine engine = engine_of_texts();
  std::vector<QByteArray> texts;
  for (const std::string& source : sources()) texts.emplace_back(source.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    translator.useEngine(engine, false);
    state.ResumeTiming();
    for (const QByteArray& text : texts) benchmark::DoNotOptimize(QCoreApplication::translate(k_context, text));
  }
  state.SetItemsProcessed(state.iterations() * k_texts);
}
BENCHMARK(BM_EngineTranslatorFirstAnswer)->ArgName("found")->Arg(1)->Arg(0);

void BM_QtTranslatorFound(benchmark::State& state) {
  application();
  QTranslator translator;
  const std::string& qm = qm_data();
  if (!translator.load(reinterpret_cast<const uchar*>(qm.data()), static_cast<int>(qm.size()))) {
    state.SkipWithError("the .qm file does not load");
    return;
  }
  QCoreApplication::installTranslator(&translator);
  check(state, QCoreApplication::translate(k_context, sources()[7].c_str()), german(sources()[7]));
  translate_all(state);
  QCoreApplication::removeTranslator(&translator);
}
BENCHMARK(BM_QtTranslatorFound);

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"BM_EngineTranslatorFound", "BM_QtTranslatorFound"},
});

}  // namespace
