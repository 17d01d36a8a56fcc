// The import lookup of the QML engine answered from the program's file
// table, beside asking the file system with stat, for a page file that is
// there and one that is not.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <QString>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_peer.h"
#include "qml_lumvar/startup/resources.h"
#include "qml_lumvar/view/toolkit_hooks.h"

namespace {

const std::string& qml_folder() {
  static const std::string folder = lumvar_qml::get_resource_path("qml", "");
  return folder;
}

// The table's pages on disk below a folder of the benchmark's own, so that
// stat finds them as the engine would; removed when the benchmark ends.
struct disk_pages {
  disk_pages() {
    char name[] = "/tmp/qml_import_bench.XXXXXX";
    const char* made = mkdtemp(name);
    if (made == nullptr) std::abort();
    root = std::string(made) + "/";
    int count = 0;
    const char* const* files = quor_lumvar::quor_qml_files(count);
    for (int i = 0; i < count; ++i) {
      const std::filesystem::path path = root + files[i];
      std::filesystem::create_directories(path.parent_path());
      if (FILE* file = std::fopen(path.c_str(), "w")) std::fclose(file);
    }
  }
  ~disk_pages() { std::filesystem::remove_all(root); }

  std::string root;
};

const std::string& disk_folder() {
  static const disk_pages pages;
  return pages.root;
}

void ImportLookupTable(benchmark::State& state, const char* file) {
  const QString path = QString::fromStdString(qml_folder() + file);
  for (auto _ : state) benchmark::DoNotOptimize(lumvar_qml::qml_import_exists(path));
}

void ImportLookupStat(benchmark::State& state, const char* file) {
  // The engine hands the lookup a QString; stat needs its bytes too.
  const QString path = QString::fromStdString(disk_folder() + file);
  for (auto _ : state) {
    struct stat info;
    benchmark::DoNotOptimize(::stat(path.toUtf8().constData(), &info) == 0);
  }
}

BENCHMARK_CAPTURE(ImportLookupTable, found, "common/QuorUIToolbox/QuorButton.qml");
BENCHMARK_CAPTURE(ImportLookupTable, missing, "common/QuorUIToolbox/qmldir");
BENCHMARK_CAPTURE(ImportLookupStat, found, "common/QuorUIToolbox/QuorButton.qml");
BENCHMARK_CAPTURE(ImportLookupStat, missing, "common/QuorUIToolbox/qmldir");

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"ImportLookupTable/found", "ImportLookupStat/found"},
    {"ImportLookupTable/missing", "ImportLookupStat/missing"},
});

}  // namespace
