// The far end of the channel tests, a second process of our own code.
//
//   desktop_ipc_peer echo <name>   sends every message back as it came
//   desktop_ipc_peer proxy <name>  runs the stream side's encoder proxy
//                                  over a scripted encoder
//
// Both connect to the socket of that name and exit 0 once the connection
// has ended.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "base/core/exception.h"
#include "base/core/xstd.h"
#include "base/host/init.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/timed_task.h"
#include "desktop/ipc2.h"
#include "desktop/ipc_proxy_link.h"
#include "flags/product_table.h"
#include "flags/storage.h"
#include "vskr/sharing/proxy_functions.h"
#include "../../../flags/src/system_resolver_hook.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
bool g_broken = false;

void note_broken() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_broken = true;
  g_changed.notify_all();
}

class echo final : public vexa::ipc2::receiver {
public:
  void add_ref() override {}
  void release() override {}

  void connected(vexa::ipc2::transport* link) override { link_ = link; }
  void received(const netbuf& message) override { link_->send(message); }
  void broken() override { note_broken(); }
  vexa::executor executor() override { return vexa::scheduler_pool(); }

private:
  vexa::ipc2::transport* link_ = nullptr;
};

// The stream side's proxy, which the scripted encoder answers through.
vskr::encoder_proxy_server* g_server = nullptr;

// Tells the plug-in side of every call as a message; viewer bytes come
// back as stream bytes, except "do ..." words, which make the stream side
// send what the plug-in must refuse.
class scripted_encoder final : public vskr::encoder_ifc {
public:
  void stop() override {}
  void received(const netbuf& packet) override {
    const std::string text = packet.to_string();
    if (text.rfind("do pause ", 0) == 0) {
      int32_t type = std::stoi(text.substr(9));
      g_server->pause(type);
    } else if (text.rfind("do tag ", 0) == 0) {
      g_server->send_tagged(uint32_t(std::stoul(text.substr(7))), netbuf());
    } else if (text == "do disconnect") {
      g_server->disconnect();
    } else {
      g_server->send(packet);
    }
  }
  void set_settings(const vskr::encoder_settings& s) override {
    g_server->message(std::string("settings ") + (s.control_keyboard ? "1" : "0") + (s.control_mouse ? "1" : "0"));
  }
  void start() override { g_server->message("start"); }
  void freeze() override { g_server->message("freeze"); }
  void set_local_whiteboard(uint8_t mode) override { g_server->message("whiteboard " + std::to_string(mode)); }
  void call_proxy_function(const netbuf& packet) override { vskr::run_proxy_function(packet); }
};

// Every message of the stream side, in the order of its table.
void reflect(const netbuf&) {
  vskr::proxy::transport& out = *g_server;
  out.user_active(true);
  out.notice();
  int64_t result = -7;
  out.black_screen_end(result);
  out.desktop_driver_up(3);
  out.elevated();
  vexa_abi::Rect rect{1, -2, 30, 40};
  out.region(rect);
  for (int32_t type = -1; type <= 2; ++type) out.pause(type);
  out.message("a message");
  out.send(netbuf::from_string("stream bytes"));
  netbuf line;
  vexa_packet<std::string>::push(line, "a log line");
  g_server->send_tagged(vskr::proxy::tag::remote_log, line);
  g_server->send_heartbeat();
}

void heartbeats(const netbuf&) { g_server->message("heartbeats " + std::to_string(g_server->heartbeats())); }
void fails(const netbuf&) { throw vexa::exception("the function failed"); }

const vskr::proxy_function k_functions[] = {
    {"reflect", &reflect}, {"heartbeats", &heartbeats}, {"fails", &fails}, {nullptr, nullptr}};

class proxy_side final : public vexa::ipc2::receiver {
public:
  void add_ref() override {}
  void release() override {}
  // As the link's receiver, and marking the end.
  void connected(vexa::ipc2::transport* link) override { inner_->connected(link); }
  void received(const netbuf& message) override { inner_->received(message); }
  void broken() override {
    inner_->broken();
    note_broken();
  }
  vexa::executor executor() override { return vexa::scheduler_pool(); }

private:
  using inner = desktop::ipc_proxy_receiver<vskr::encoder_proxy_server>;
  vexa_abi::refc_obj<inner> inner_{new inner([](vexa::refc_obj<vskr::proxy_connection> connection) {
    vexa::refc_obj<vskr::encoder_proxy_server> server(
        new vskr::encoder_proxy_server(std::move(connection), vexa::refc_obj<vskr::encoder_ifc>(new scripted_encoder)));
    g_server = server.raw();
    return server;
  })};
};

}  // namespace

// As in the test programs, the flags are the product's in memory: the peer
// stands in for the stream process, which reads them from the product
// table, and must not read or write the machine's flag store.
flag::init_item_api_v1* flag::test_hooks::system_resolver() {
  init_item_api_v1* in_memory = create_api(create_cgi());
  product_flags::init_flags(in_memory);
  return in_memory;
}

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[1] : "";
  if (mode != "echo" && mode != "proxy") {
    std::fprintf(stderr, "usage: desktop_ipc_peer echo|proxy <socket name>\n");
    return 1;
  }
  vexa::init::install_api();
  static const xstd::init* companion = new xstd::init;
  (void)companion;
  vskr::proxy_function_registry = k_functions;
  // Both live until the process ends: the reading task still holds the
  // receiver for a moment after it told of the break, so a receiver
  // destroyed with the statics at exit could be released after its end.
  static vexa::ipc2::receiver* const rec =
      mode == "echo" ? static_cast<vexa::ipc2::receiver*>(new echo) : new proxy_side;
  const vexa_abi::refc_obj<vexa::ipc2::transport> link = vexa::ipc2::connect(rec, argv[2], vexa::ipc2::k_throw);
  std::unique_lock<std::mutex> lock(g_mutex);
  g_changed.wait(lock, [] { return g_broken; });
  return 0;
}
