// The settings store reads every origin where it lives on each get: the
// state tree, the command line's bindings, and the configuration store's
// files of the user and of the machine. These measure what resolving a
// setting costs against a lookup in an in-memory map of the same values.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/config/config_store.h"
#include "base/files/fs.h"
#include "base/json/json.h"
#include "bench_peer.h"
#include "bench_runtime.h"
#include "builtin_packets.h"
#include "common/config/build_info.h"
#include "common/config/configuration.h"
#include "common/settings/settings.h"
#include "flags/product_table.h"
#include "flags/resolver.h"
#include "flags/storage.h"

namespace {

using plugin_abi::settings_origin;
using quor_lumvar::settings;
using settings_ref = vexa::refc_obj<settings>;

// The host's start with the program's own packets, over a flag system in
// memory and a home folder of the benchmark's own, so nothing of the
// machine's user is read or written.
void start_settings() {
  static const bool started = [] {
    static char home[] = "/tmp/settings_bench_XXXXXX";
    if (!mkdtemp(home)) return false;
    std::atexit([] { vexa::delete_recursive(home); });
    setenv("HOME", home, 1);
    bench::start_runtime();
    flag::init_item_api_v1* in_memory = flag::create_api(flag::create_cgi());
    product_flags::init_flags(in_memory);
    vexa_flag_init_api = in_memory;
    vexa_flag_init_system();
    settings::startup(quor_lumvar::configuration_simple(""));
    declare_builtin_packets();
    return true;
  }();
  if (!started) throw std::runtime_error("no temporary home folder");
}

settings_ref loaded(const std::string& root) {
  settings_ref instance(new settings(root));
  instance->paths_load();
  return instance;
}

// The reference: the published defaults in a map, looked up and copied
// out as the store hands a value out.
void BM_MapLookup(benchmark::State& state) {
  start_settings();
  quorjson::element defaults;
  quor_lumvar::configuration_simple("settings.defaults")->get_value("", defaults);
  std::map<std::string, quorjson::element> values;
  for (const auto& [plugin, items] : *defaults.c_object()) {
    for (const auto& [name, value] : *items.c_object()) values[plugin + "." + name] = value;
  }
  const std::string key = "main.language";
  for (auto _ : state) {
    quorjson::element value = values.find(key)->second;
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_MapLookup);

// Nothing set anywhere: the walk goes through every origin down to the
// default, reading two configuration-store files on its way.
void BM_ResolveDefault(benchmark::State& state) {
  start_settings();
  const settings_ref root = loaded("");
  for (auto _ : state) {
    quorjson::element value;
    settings_origin origin = settings_origin::DefaultValue;
    benchmark::DoNotOptimize(root->get("main.language", value, origin));
  }
}
BENCHMARK(BM_ResolveDefault);

// A connect option: its stored origins are the saved options in memory.
void BM_ResolveConnectOption(benchmark::State& state) {
  start_settings();
  const settings_ref root = loaded("");
  for (auto _ : state) {
    quorjson::element value;
    settings_origin origin = settings_origin::DefaultValue;
    benchmark::DoNotOptimize(root->get("connect.httpt_port", value, origin));
  }
}
BENCHMARK(BM_ResolveConnectOption);

// The best case: the session's own value answers first.
void BM_ResolveRunningSession(benchmark::State& state) {
  start_settings();
  quor_lumvar::configuration_create_session("settings_bench_session");
  const settings_ref session = loaded("settings_bench_session");
  session->set("main.language", "de", settings_origin::RunningSession);
  for (auto _ : state) {
    quorjson::element value;
    settings_origin origin = settings_origin::DefaultValue;
    benchmark::DoNotOptimize(session->get("main.language", value, origin));
  }
}
BENCHMARK(BM_ResolveRunningSession);

// One origin asked directly.
void BM_GetAtBinary(benchmark::State& state) {
  start_settings();
  const settings_ref root = loaded("");
  for (auto _ : state) {
    quorjson::element value;
    settings_origin origin = settings_origin::Binary;
    benchmark::DoNotOptimize(root->get("main.language", value, origin));
  }
}
BENCHMARK(BM_GetAtBinary);

// The configuration store's side of the walk above: a key that no file
// holds, against a lookup of a path of the same length in a map of texts.
void BM_StoreMapLookup(benchmark::State& state) {
  start_settings();
  std::map<std::string, std::string> values;
  const std::string root = xstd::get_config_dir_ex(xstd::storage_user);
  for (const char* name : {"language", "theme", "proxy", "port", "grid"}) {
    std::string path = root;
    path.append("Quor+Lumvar/main/").append(name);
    values.emplace(std::move(path), "x");
  }
  std::string key = root;
  key.append("Quor+Lumvar/main/language");
  for (auto _ : state) {
    std::string value = values.find(key)->second;
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_StoreMapLookup);

void BM_StoreReadMissing(benchmark::State& state) {
  start_settings();
  for (auto _ : state) {
    std::string value = xstd::get_config_string_ex(xstd::storage_user, "Quor Lumvar\\main\\language", nullptr);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_StoreReadMissing);

// The floor of a read that must see every file written before it, by any
// process: one look at an empty queue of change reports (how many bytes it
// holds), which every lookup above takes once.
void BM_EmptyChangeQueueCheck(benchmark::State& state) {
  start_settings();
  const char* home = std::getenv("HOME");
  const int queue = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (queue < 0 || !home || ::inotify_add_watch(queue, home, IN_CREATE) < 0) {
    if (queue >= 0) ::close(queue);
    state.SkipWithError("no change queue");
    return;
  }
  for (auto _ : state) {
    int pending = 0;
    benchmark::DoNotOptimize(::ioctl(queue, FIONREAD, &pending));
    benchmark::DoNotOptimize(pending);
  }
  ::close(queue);
}
BENCHMARK(BM_EmptyChangeQueueCheck);

// Below that: the cheapest system call there is, on this machine.
void BM_BareSystemCall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(::syscall(SYS_getppid));
}
BENCHMARK(BM_BareSystemCall);

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"BM_ResolveDefault", "BM_MapLookup"},
    {"BM_ResolveConnectOption", "BM_MapLookup"},
    {"BM_ResolveRunningSession", "BM_MapLookup"},
    {"BM_GetAtBinary", "BM_MapLookup"},
    {"BM_StoreReadMissing", "BM_StoreMapLookup"},
    {"BM_EmptyChangeQueueCheck", "BM_BareSystemCall"},
});

}  // namespace
