// A plug-in bundle for the host's loading tests, built in several kinds
// (SAMPLE_KIND) from this one source:
//   SAMPLE_GOOD      follows the entry order and serves a few commands
//                    through the plug-in side helpers;
//   SAMPLE_REFUSE    answers 1 without registering;
//   SAMPLE_THROW     lets the system's error escape from its entry;
//   SAMPLE_THROW_OTHER  lets an exception of another type escape;
//   SAMPLE_BAD_INFO  registers with an information packet that is not a
//                    json value;
//   SAMPLE_NO_ENTRY  has the entry of an older interface, load_plugin_v3,
//                    and no load_plugin_v4;
//   SAMPLE_NULL_ENTRY   defines load_plugin_v4 at the address 0 (by the
//                    linker) and has no code for it;
//   SAMPLE_LATE_REFUSE  starts its runtime, registers its counter and
//                    serves its commands, then answers 1;
//   SAMPLE_LATE_THROW   does the same, then lets the system's error escape;
//   SAMPLE_SESSION   as SAMPLE_GOOD, and its factory makes a session object
//                    that asks the peer for a socket (version 3).
// Not every kind uses every piece below.

#include <atomic>
#include <cstdint>
#include <string>

#include "base/core/exception.h"
#include "base/host/init.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "common/plugin-host/plugin_side.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "common/plugin-host/plugin_state_counter.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "common/plugin-host/plugin_translator.h"
#include "flags/item.h"

#define SAMPLE_GOOD 1
#define SAMPLE_REFUSE 2
#define SAMPLE_THROW 3
#define SAMPLE_BAD_INFO 4
#define SAMPLE_NO_ENTRY 5
#define SAMPLE_THROW_OTHER 6
#define SAMPLE_NULL_ENTRY 7
#define SAMPLE_LATE_REFUSE 8
#define SAMPLE_LATE_THROW 9
#define SAMPLE_SESSION 10

namespace {

// Declared on by default: the host's module view of the plug-in resolves it.
const flag::item g_sample_flag("2026-12-27 QUORLUMVAR-9001 sample bundle flag", true);

std::atomic<int32_t> g_widgets{0};
[[maybe_unused]] const plugin::plugin_counter k_counters[] = {{SAMPLE_NAME "_widget_count", &g_widgets}};

[[maybe_unused]] std::string info_bytes() {
#if SAMPLE_KIND == SAMPLE_BAD_INFO
  // A string field whose length runs past the start of the packet.
  return std::string("\x7f\x01\x01", 3);
#else
  quorjson::element packet;
  packet["info"]["name"].make_string() = SAMPLE_NAME;
  packet["info"]["version"].make_string() = "1.0.0";
  quorjson::element& files = packet["features"]["files"];
  files["text"].make_string() = "Files";
  files["type"].make_string() = "boolean";
  files["default"].make_string() = "true";
  quorjson::element& chat = packet["features"]["chat"];
  chat["text"].make_string() = "Chat";
  chat["type"].make_string() = "boolean";
  chat["default"].make_string() = "false";
  quorjson::element& volume = packet["settings"]["volume"];
  volume["text"].make_string() = "Volume";
  volume["type"].make_string() = "text";
  volume["default"].make_string() = "5";
  netbuf bytes;
  packet.push(bytes);
  return bytes.to_string();
#endif
}

[[maybe_unused]] const char* info(int32_t* length) {
  static const std::string* const bytes = new std::string(info_bytes());
  *length = static_cast<int32_t>(bytes->size());
  return bytes->data();
}

#if SAMPLE_KIND == SAMPLE_SESSION
// The receiving end of the socket to the peer's copy: it takes what comes.
class sample_socket final : public plugin_abi::socket_sink {
public:
  void add_ref() override { ++refs_; }
  void release() override {
    if (--refs_ == 0) delete this;
  }
  int32_t version() override { return 1; }
  void stop() override {}
  void start() override {}
  void reserved() override {}
  int32_t received(void*) override { return 0; }
  int32_t local_message(void*) override { return 0; }

private:
  ~sample_socket() = default;
  std::atomic<int32_t> refs_{0};
};

class sample_session final : public plugin_abi::session_plugin_ifc {
public:
  void add_ref() override { ++refs_; }
  void release() override {
    if (--refs_ == 0) delete this;
  }
  int32_t version() override { return 2; }
  void release_session() override {}
  int32_t plugin_version() override { return 3; }
  bool remote_version(int32_t version) override { return version == 3; }
  plugin_abi::socket_sink* create_socket(plugin_abi::socket_trans*) override { return new sample_socket; }
  void session_started() override {}

private:
  ~sample_session() = default;
  std::atomic<int32_t> refs_{0};
};

[[maybe_unused]] plugin_abi::session_plugin_ifc* factory(plugin_abi::session_program_ifc*) {
  return new sample_session;
}
#else
[[maybe_unused]] plugin_abi::session_plugin_ifc* factory(plugin_abi::session_program_ifc*) { return nullptr; }
#endif

// "echo" answers with its argument, the bundle's name and a translation
// made through the host; "fail" fails.
class sample_commands final : public plugin::state_callback_proxy {
public:
  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override {
    if (name == "fail") throw vexa::exception("sample failure");
    quorjson::element answer;
    answer["bundle"].make_string() = SAMPLE_NAME;
    answer["argument"] = argument;
    answer["translated"].make_string() = plugin::get_translator()->translate("sample", "Hello");
    return answer;
  }
};

// What the bundle keeps while it is loaded; never freed, so the process's
// end does not release host objects from a static destructor.
struct sample_state {
  plugin_abi::state_ref node;
  vexa::refc_obj<sample_commands> commands{new sample_commands};
  plugin::state_counter active{&g_widgets};
};

[[maybe_unused]] sample_state* g_state = nullptr;

[[maybe_unused]] void serve(plugin_abi::init_ifc* host) {
  g_state = new sample_state;
  sample_state* state = g_state;
  const std::string name = SAMPLE_NAME;
  state->node.reset(host->root_state()->child(xapi_in<std::string>::local(), &name));
  state->node.set_int("flag", g_sample_flag.enabled() ? 1 : 0);
  state->commands->m_node = state->node;
  state->commands->state_callback_add("echo");
  state->commands->state_callback_add("fail");
  state->active.start(state->node, "active");
  static const vexa::errlog log(SAMPLE_NAME);
  log.log("ready");
}

}  // namespace

#if SAMPLE_KIND == SAMPLE_NO_ENTRY
#define SAMPLE_ENTRY load_plugin_v3
#else
#define SAMPLE_ENTRY load_plugin_v4
#endif

#if SAMPLE_KIND != SAMPLE_NULL_ENTRY
extern "C" __attribute__((visibility("default"))) int32_t SAMPLE_ENTRY(plugin_abi::init_ifc* host) {
#if SAMPLE_KIND == SAMPLE_LATE_REFUSE || SAMPLE_KIND == SAMPLE_LATE_THROW
  // What a failing entry may leave behind: a started runtime, a counter the
  // host reads and commands the host calls.
  plugin_abi::g_init_ifc = host;
  vexa::init::install_api(nullptr, host->base_api());
  host->register_counter(k_counters[0].name, k_counters[0].counter);
  serve(host);
#if SAMPLE_KIND == SAMPLE_LATE_THROW
  throw vexa::exception("late failure");
#else
  return 1;
#endif
#elif SAMPLE_KIND == SAMPLE_THROW
  (void)host;
  throw vexa::exception("sample thrown");
#elif SAMPLE_KIND == SAMPLE_THROW_OTHER
  (void)host;
  throw 42;
#elif SAMPLE_KIND == SAMPLE_REFUSE
  (void)host;
  return 1;
#else
  const plugin::plugin_registration registration{SAMPLE_NAME, &factory, &info, k_counters, 1};
  const int32_t result = plugin::load_plugin(host, registration);
#if SAMPLE_KIND == SAMPLE_GOOD || SAMPLE_KIND == SAMPLE_SESSION
  if (result == 0) serve(host);
#endif
  return result;
#endif
}
#endif
