/*
 * Ties one program session to the talk plugin. The constructor registers the option handlers, a
 * watcher of the connection status and a proxy for the session's talk handlers; create_socket then
 * opens the proxy, and release_session takes all of this down. Members that the release clears are
 * copied or moved out under mutex_ and used outside it, so no foreign call runs under the lock. A
 * remote_version or create_socket that comes after the release finds its member empty and throws.
 */
#include "talk/talk_session.h"

#include <string>
#include <utility>

#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/netbuf.h"
#include "base/tasks/task.h"
#include "flags/item.h"
#include "talk/call_control.h"
#include "talk/counters.h"
#include "talk/executors.h"
#include "talk/media_dispatch.h"
#include "talk/talk_manager.h"
#include "talk/value_members.h"

namespace {


// The talk socket: its existence is the message. Nothing is sent on it and
// what the peer sends is dropped.
class talk_socket final : public plugin_abi::socket_sink, public vexa::refc_obj_class {
public:
  talk_socket(plugin_abi::session_program_ifc* program, plugin_abi::socket_trans* transport, int32_t peer_version)
      : program_(program), transport_(transport), peer_version_(peer_version) {
    ++talk::counters::socket;
  }

  void add_ref() override { refc_add(); }
  void release() override { refc_release(); }
  int32_t version() override { return 1; }
  // Gives up the references to the transport and the session, so a socket that is still referenced
  // elsewhere no longer keeps them alive.
  void stop() override {
    transport_ = {};
    program_ = {};
  }
  void start() override {
    static const vexa::errlog log("talk_socket");
    log.log("start");
  }
  void reserved() override {}
  int32_t received(void*) override { return 0; }
  int32_t local_message(void*) override { return 0; }

private:
  ~talk_socket() override { --talk::counters::socket; }

  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program_;
  vexa_abi::refc_obj<plugin_abi::socket_trans> transport_;
  const int32_t peer_version_;
};

}  // namespace

// Tells the call control when the link to the peer goes up or down.
class talk_session::handle_connection final : public plugin_abi::state_notify_ifc, public vexa::refc_obj_class {
public:
  explicit handle_connection(plugin_abi::state_ref node) : node_(std::move(node)) {
    ++talk::counters::handle_connection;
  }

  void add_ref() override { refc_add(); }
  void release() override { refc_release(); }
  // The arguments are ignored and the status is read afresh, so a late notice reports the present
  // state. Anything but "up", a missing value included, counts as down.
  void changed(const xapi_in<std::string>*, const void*, const xapi_in<quorjson::element>*, const void*) override {
    quorjson::element status;
    const std::string text = node_.try_get("connection.status", status) ? talk::text_of(status) : std::string();
    quorjson::element action;
    action["action"].make_string() = text == "up" ? "connection_up" : "connection_down";
    // Not awaited: the call control takes it on its own executor.
    node_.call("talk.handler", action, true);
  }

  void watch(bool on) {
    if (on) {
      node_.notify_add("connection.status", this, true);
    } else {
      node_.notify_remove("connection.status", this);
    }
  }

private:
  ~handle_connection() override { --talk::counters::handle_connection; }

  const plugin_abi::state_ref node_;
};

talk_session::talk_session(plugin_abi::session_program_ifc& program) : program_(&program) {
  ++talk::counters::session;
  // The callback receives this session by reference, so release_session has to unregister it
  // before the session goes.
  callback_ = vexa::refc_obj<options_state_callback>(
      new options_state_callback(talk::get_executor(talk::call_control_work), *this, program));
  callback_->register_handlers();
  const std::string empty;
  watcher_ = vexa::refc_obj<handle_connection>(
      new handle_connection(plugin_abi::state_ref(program.state(xapi_in<std::string>::local(), &empty))));
  watcher_->watch(true);
  // The prefix has the same form as the keys built in talk::manage, which lets release_session
  // find this session's sockets by prefix alone.
  proxy_ = vexa::refc_obj<not_running_proxy>(new not_running_proxy(program, talk::session_path(program) + ".talk."));
  proxy_->register_handlers();
}

talk_session::~talk_session() { --talk::counters::session; }

bool talk_session::remote_version(int32_t version) {
  static const vexa::errlog log("Talk plugin");
  log.log(vexa::fmt("remote ver: %1%").add(std::to_string(version)).str());
  // Stored before the range check, so a refused version is kept as well; create_socket passes it
  // to the socket.
  peer_version_ = version;
  vexa::refc_obj<options_state_callback> callback;
  {
    const vexa::rec_lock hold(mutex_);
    callback = callback_;
  }
  if (!callback) throw vexa::exception::function("get");
  callback->m_node.set_int("remote_version", version);
  // Accepts 1 up to and including k_version; 0 and negative numbers are refused.
  return version >= 1 && version <= k_version;
}

plugin_abi::socket_sink* talk_session::create_socket(plugin_abi::socket_trans* transport) {
  vexa::refc_obj<not_running_proxy> proxy;
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program;
  {
    const vexa::rec_lock hold(mutex_);
    proxy = proxy_;
    program = program_;
  }
  // Checked before the allocation, so a released session throws without leaving a socket behind.
  if (!proxy) throw vexa::exception::function("get");
  auto* socket = new talk_socket(program.raw(), transport, peer_version_);
  // Comes after the socket is made: if that throws, the proxy stays as it was.
  proxy->allow_all();
  return socket;
}

void talk_session::release_session() {
  vexa::refc_obj<options_state_callback> callback;
  vexa::refc_obj<handle_connection> watcher;
  vexa::refc_obj<not_running_proxy> proxy;
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program;
  {
    // Held just long enough to take the members. Each is tested below, as an earlier release may
    // have emptied it.
    const vexa::rec_lock hold(mutex_);
    callback = std::move(callback_);
    watcher = std::move(watcher_);
    proxy = std::move(proxy_);
    program = std::move(program_);
  }
  // The watcher goes first, so that status changes stop producing actions while the rest is taken
  // down.
  if (watcher) watcher->watch(false);
  if (callback) callback->unregister();
  if (proxy) {
    proxy->state_callback_clear();
    const vexa::refc_obj<talk_manager> manager = talk_manager::get();
    const std::string prefix = proxy->prefix();
    // The sockets are dropped on the manager's queue, where their records are changed. The prefix
    // is copied because the proxy may be gone by then.
    vexa::start_call(manager->queue(), [manager, prefix] { manager->release_session(prefix); });
  }
  if (program) {
    const std::string path = talk::session_path(*program.raw());
    // A session at path "7" announces "7.talk.plugin_release"; an empty path gives
    // "talk.plugin_release" with no leading dot.
    const std::string name = path + (path.empty() ? "" : ".") + "talk.plugin_release";
    plugin_abi::g_init_ifc->callback_invoke(xapi_in<std::string>::local(), &name, nullptr);
  }
}

namespace talk {

plugin_abi::session_plugin_ifc* create_session(plugin_abi::session_program_ifc* program) {
  // The constructor takes a reference, so null has to be refused here.
  if (!program) throw vexa::exception::function("create_session");
  return new talk_session(*program);
}

}  // namespace talk
