// What the state tree costs per use: one value written under a watcher and
// one handler call answered at once through its future, against the same
// work done on a plain hash map and a direct function call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <unordered_map>

#include "base/core/refc.h"
#include "base/host/api_table.h"
#include "base/json/json.h"
#include "base/json/json_xapi.h"
#include "base/tasks/fut.h"
#include "base/tasks/xapi_fut.h"
#include "bench_peer.h"
#include "bench_runtime.h"
#include "common/config/configuration.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_host.h"
#include "common/settings/settings.h"

namespace {

using quorjson::element;
using string_table = xapi_in<std::string>;
using fut_api = vexa::fut_xapi<element>;

// The first call does the whole start-up in the static initializer, runtime and settings before
// init_base, and later calls only fetch the root state. The services table is static too, so the
// address handed to init_base stays valid until the process ends.
plugin_abi::state_ifc* root() {
  static const bool started = [] {
    bench::start_runtime();
    static vexa::init::api_table services{};
    services.version = 16;
    quor_lumvar::settings::startup(quor_lumvar::configuration_simple(""));
    return plugin::init_base(&services);
  }();
  benchmark::DoNotOptimize(started);
  return plugin::get_root_state();
}

// Counting references does nothing here because the object lives on the benchmark's stack. The
// tree must therefore let go of it before the benchmark returns. The counter is atomic, so it
// stays right whichever thread delivers the change.
class counting_watcher final : public plugin_abi::state_notify_ifc {
public:
  void add_ref() override {}
  void release() override {}
  void changed(const string_table*, const void*, const xapi_in<element>*, const void*) override { ++calls; }
  std::atomic<long> calls{0};
};

// Fills the result with the argument, passed on under the argument's own table, before it returns,
// so the future already has its value when the handler is done. It lives on the stack like the
// watcher and ignores references too.
class echo_handler final : public plugin_abi::state_callback_ifc {
public:
  void add_ref() override {}
  void release() override {}
  int32_t state_callback_f(const string_table*, const void*, const xapi_in<element>* argument_t,
                           const void* argument, const xapi_fut<element>* result_t, void* result) override {
    result_t->xapi_set(result, argument_t, argument);
    return 0;
  }
};

element number(long long value) {
  element e;
  e.make_number() = value;
  return e;
}

void BM_StateTreeSetAndCall(benchmark::State& state) {
  const std::string branch = "bench";
  const vexa_abi::refc_obj<plugin_abi::state_ifc> node(root()->child(string_table::local(), &branch));
  counting_watcher watcher;
  echo_handler handler;
  const std::string value_path = "value", command_path = "cmd";
  node->notify_set(string_table::local(), &value_path, &watcher, true, false);
  node->handler_set(string_table::local(), &command_path, &handler, true);
  long long i = 0;
  for (auto _ : state) {
    // The number grows with each iteration (1, 2, 3 and so on), so a write never repeats the value
    // stored before it.
    const element value = number(++i);
    node->set(string_table::local(), &value_path, xapi_in<element>::local(), &value, 0);
    vexa::fut<element> result;
    void* handle = fut_api::handle(result);
    node->call(string_table::local(), &command_path, xapi_in<element>::local(), &value, fut_api::table(), handle);
    // The handle has to last through the call, as the handler writes the result through it. It is
    // given up in each iteration, while result still serves the read below.
    fut_api::xapi_del(handle);
    benchmark::DoNotOptimize(result.get().c_number());
  }
  // Both registrations are undone, with the same paths and objects, before the handler and the
  // watcher leave the stack.
  node->handler_set(string_table::local(), &command_path, &handler, false);
  node->notify_set(string_table::local(), &value_path, &watcher, false, false);
  // Fewer notices than writes fail the run: 1,000 iterations need at least 1,000 calls, and extra
  // ones are accepted.
  if (watcher.calls.load() < static_cast<long>(state.iterations())) state.SkipWithError("watcher not called");
}
BENCHMARK(BM_StateTreeSetAndCall);

// The baseline: a keyed store without watchers and a call without routing.
[[gnu::noinline]] element direct_handler(const element& argument) { return argument; }

void BM_UnorderedMapAndDirectCall(benchmark::State& state) {
  std::unordered_map<std::string, element> values;
  long long i = 0;
  for (auto _ : state) {
    const element value = number(++i);
    // The first iteration inserts the key and later ones overwrite it, so the map stays at one
    // entry.
    values["bench.value"] = value;
    const element result = direct_handler(value);
    benchmark::DoNotOptimize(result.c_number());
  }
  benchmark::DoNotOptimize(values.size());
}
BENCHMARK(BM_UnorderedMapAndDirectCall);

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"BM_StateTreeSetAndCall", "BM_UnorderedMapAndDirectCall"},
});

}  // namespace
