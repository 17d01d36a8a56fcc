// What a state model's re-read costs: a node of 1,000 children, one of
// which changed since the last read, read and compared row by row into the
// model's rows, against reading the node's value alone.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <memory>
#include <string>

#include "base/host/api_table.h"
#include "base/json/json.h"
#include "bench_peer.h"
#include "bench_runtime.h"
#include "common/config/configuration.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "common/settings/settings.h"
#include "qml_lumvar/qml-module/state_model.h"

namespace {

constexpr int k_children = 1000;
constexpr const char* k_path = "bench.list";

plugin_abi::state_ref root() {
  static const bool started = [] {
    bench::start_runtime();
    static int argc = 1;
    static char name[] = "state_model_bench";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);  // lives until the process ends
    static vexa::init::api_table services{};
    services.version = 16;
    quor_lumvar::settings::startup(quor_lumvar::configuration_simple(""));
    return plugin::init_base(&services);
  }();
  benchmark::DoNotOptimize(started);
  return plugin_abi::state_ref(plugin::get_root_state());
}

// 1,000 children of a name and a number; round chooses the name of the
// middle one, so that consecutive rounds differ in one child.
quorjson::element children(long round) {
  quorjson::element list;
  auto& items = list.make_array();
  items.resize(k_children);
  for (int i = 0; i < k_children; ++i) {
    items[i].get("n").make_string() = i == k_children / 2 ? "changed " + std::to_string(round) : "child " + std::to_string(i);
    items[i].get("k").make_number() = i;
  }
  return list;
}

std::unique_ptr<StateRole> role(const char* name, StateRole::ValueType type, bool key) {
  auto made = std::make_unique<StateRole>();
  made->setName(name);
  made->setQuery(name);
  made->setType(type);
  made->setIsKey(key);
  return made;
}

// The node's value alternating between two rounds; next writes the other
// one outside the measurement, and takes the model's notice it causes from
// the queue there too.
class rounds {
public:
  explicit rounds(benchmark::State& state) : state_(state), tree_(root()), lists_{children(0), children(1)} {
    plugin::state_set(tree_, k_path, lists_[0]);
  }
  const plugin_abi::state_ref& tree() const { return tree_; }
  void next() {
    state_.PauseTiming();
    plugin::state_set(tree_, k_path, lists_[++round_ % 2]);
    QCoreApplication::processEvents();
    state_.ResumeTiming();
  }

private:
  benchmark::State& state_;
  const plugin_abi::state_ref tree_;
  const quorjson::element lists_[2];
  long round_ = 0;
};

void BM_ReloadDataOneChildChanged(benchmark::State& state) {
  rounds values(state);
  StateModel model;
  const auto name = role("n", StateRole::ValueTypeString, false);
  const auto key = role("k", StateRole::ValueTypeNumber, true);
  QQmlListProperty<StateRole> roles = model.roles();
  roles.append(&roles, name.get());
  roles.append(&roles, key.get());
  model.setQuery(k_path);
  model.componentComplete();
  if (model.count() != k_children) state.SkipWithError("the model did not read the node");
  for (auto _ : state) {
    values.next();
    model.reloadData();
  }
  if (model.get(k_children / 2).value("n") != "changed " + QString::number(state.iterations() % 2))
    state.SkipWithError("the changed child was not read");
}
BENCHMARK(BM_ReloadDataOneChildChanged)->Unit(benchmark::kMicrosecond);

void BM_TryGetOfTheNodeAlone(benchmark::State& state) {
  rounds values(state);
  const plugin_abi::state_ref node(values.tree().child(k_path));
  for (auto _ : state) {
    values.next();
    quorjson::element value;
    benchmark::DoNotOptimize(node.try_get("", value));
  }
}
BENCHMARK(BM_TryGetOfTheNodeAlone)->Unit(benchmark::kMicrosecond);

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"BM_ReloadDataOneChildChanged", "BM_TryGetOfTheNodeAlone"},
});

}  // namespace
