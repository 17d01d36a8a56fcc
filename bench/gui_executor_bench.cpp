// Work queued for the GUI thread through the program's executor, beside
// Qt's own queued call of a functor, a batch of posts drained by the event
// loop per iteration, on the GUI thread itself.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include "bench_peer.h"
#include "qml_lumvar/app/gui_executor.h"

namespace {

constexpr int k_batch = 1000;

QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "gui_executor_bench";
  static char* argv[] = {name, nullptr};
  static auto* app = [] {
    auto* made = new QCoreApplication(argc, argv);  // lives as long as the benchmark
    init_executor();
    return made;
  }();
  return *app;
}

void count_run(void* arg) { ++*static_cast<long*>(arg); }

void drain(long& runs, long until) {
  while (runs < until) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void BM_GuiExecutorQueued(benchmark::State& state) {
  application();
  const vexa::executor gui = qt_gui_executor(false);
  long runs = 0;
  for (auto _ : state) {
    const long until = runs + k_batch;
    for (int i = 0; i < k_batch; ++i) gui.execute(vexa::runnable{count_run, nullptr, &runs});
    drain(runs, until);
  }
  state.SetItemsProcessed(state.iterations() * k_batch);
}
BENCHMARK(BM_GuiExecutorQueued);

void BM_QueuedInvokeMethod(benchmark::State& state) {
  application();
  QObject receiver;
  long runs = 0;
  for (auto _ : state) {
    const long until = runs + k_batch;
    for (int i = 0; i < k_batch; ++i) QMetaObject::invokeMethod(&receiver, [&runs] { ++runs; }, Qt::QueuedConnection);
    drain(runs, until);
  }
  state.SetItemsProcessed(state.iterations() * k_batch);
}
BENCHMARK(BM_QueuedInvokeMethod);

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"BM_GuiExecutorQueued", "BM_QueuedInvokeMethod"},
});

}  // namespace
