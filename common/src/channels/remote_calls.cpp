#include "common/channels/remote_calls.h"

#include <utility>
#include <vector>

#include "../texts/exception_text.h"
#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/rpc/rpc_call.h"
#include "base/text/markup.h"
#include "base/tasks/executor.h"
#include "base/tasks/runnable.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "common/plugin-host/session_program.h"
#include "common/session/session.h"
#include "flags/item.h"
#include "vexa-conn-quorlumvar/rpt_safe_channel.h"

namespace quor_lumvar {

namespace {

const flag::item g_remote_only("2018-06-29 QUORLUMVAR-5071 define remote only remote_call", false);
const flag::item g_register_remote("2019-06-28 QUORLUMVAR-5343 register remote remote_call callbacks", false);

constexpr char k_command[] = "remote_call";
constexpr size_t k_command_size = sizeof(k_command) - 1;
constexpr int32_t k_session_message_code = -1;

// A message box shows its title and texts as rich text. The peer's are
// escaped as the server's are, so that they show as the peer's words,
// never as markup that loads an image or offers a link.
constexpr char k_message_box[] = "message.async";
void escape_message_texts(quorjson::element& message) {
  for (const char* key : {"title", "text", "text_tr"}) {
    std::string text;
    if (quorjson::simplify(message.c_get(key), text)) message[key].make_string() = escape_html(text);
  }
}

// The command on the session's reliable channel. Throws vexa::exception
// without a channel; the channel's own refusals reach the caller.
void send_command(session* owner, const netbuf& packet) {
  if (owner == nullptr) throw vexa::exception::function(k_command);
  const vexa::object<vexa::rptSafeChannel> channel = owner->copy_safe_channel();
  if (!channel) throw vexa::exception::function(k_command);
  netbuf text = netbuf::from_string(k_command);
  text.append(packet);
  channel->send(k_session_message_code, text);
}

// An "r" for the call: the result when there is one, then the id.
void reply(session* owner, uint64_t id, const quorjson::element* result) {
  netbuf packet;
  if (result) result->push(packet);
  vexa_packet<unsigned long long>::push(packet, id);
  vexa_packet<std::string>::push(packet, "r");
  send_command(owner, packet);
}

plugin_abi::state_ref session_node(session_program_ifc_imp& program) {
  const std::string empty;
  return plugin_abi::state_ref(program.state(xapi_in<std::string>::local(), &empty));
}

}  // namespace

// --- the forwarding handler

remote_call_handler::remote_call_handler(session_program_ifc_imp& program) : program_(&program) {
  m_node = session_node(program);
}

void remote_call_handler::add(const std::set<std::string>& paths) {
  for (const std::string& path : paths) {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      if (!registered_.insert(path).second) continue;
    }
    if (!state_callback_add(path)) {
      const std::lock_guard<std::mutex> hold(mutex_);
      registered_.erase(path);
    }
  }
}

bool remote_call_handler::holds(const std::string& path) {
  const std::lock_guard<std::mutex> hold(mutex_);
  return registered_.count(path) != 0;
}

void remote_call_handler::clear() {
  state_callback_clear();
  const std::lock_guard<std::mutex> hold(mutex_);
  registered_.clear();
}

vexa::fut<quorjson::element> remote_call_handler::call_local(const std::string& local_path,
                                                             const quorjson::element& argument) {
  if (holds(local_path)) throw vexa::exception::function("handle_callback_ex");
  return m_node.call(local_path, argument, false);
}

vexa::fut<quorjson::element> remote_call_handler::handle_callback_ex(const std::string& path,
                                                                     const quorjson::element& argument) {
  session_program_ifc_imp& program = *program_.get();
  const vexa::errlog log("remote_call", true, &program.log_id());
  if (program.peer_callable(path)) {
    log.log_fmt_s("calling remote: %1%", path);
    netbuf packet;
    argument.push(packet);
    vexa_packet<std::string>::push(packet, path);
    const vexa::fut<netbuf> answer = program.pending_calls().add(packet);
    vexa_packet<std::string>::push(packet, "q");
    send_command(program.owner(), packet);
    vexa::fut<quorjson::element> result;
    answer.then(vexa::executor::immediate(), vexa::runnable_of([answer, result]() mutable {
      // A reply without a value fails the pending call with a default
      // exception; any other failure ("clearing") keeps its text.
      const vexa::exception* failed = answer.exception();
      if (failed && failed->description() != vexa::exception().description()) {
        result.set_exception(*failed);
        return;
      }
      netbuf bytes = failed ? netbuf() : answer.get();
      if (bytes.empty()) {
        result.set_exception(vexa::exception("unwrap"));
        return;
      }
      try {
        quorjson::element value;
        value.pop(bytes, false);
        result.set(value);
      } catch (const vexa::exception& e) {
        result.set_exception(e);
      }
    }));
    return result;
  }
  const session_program_ifc_imp::local_callable local = program.local_call(path);
  if (!g_remote_only.enabled()) {
    log.log_fmt_s("calling local: %1%", path);
    return call_local(local.path, argument);
  }
  if (!local.available) {
    log.log_fmt_s("remote handler is not available: %1%", path);
    throw vexa::exception::function("handle_callback_ex");
  }
  log.log(vexa::fmt("calling local %1% => %2%").add(path).add(local.path).str());
  return call_local(local.path, argument);
}

// --- the connect step and the peer's commands

void reset_remote_call_handler(session_program_ifc_imp& program) {
  const vexa_abi::refc_obj<remote_call_handler> old = program.exchange_remote_call_handler({});
  if (old) old->clear();
  program.pending_calls().clean("clearing");
  const vexa_abi::refc_obj<remote_call_handler> made(new remote_call_handler(program));
  made->add(program.remote_call_names());
  program.exchange_remote_call_handler(made);
}

void remote_call_received(session_program_ifc_imp& program, const std::string& command) {
  if (command.compare(0, k_command_size, k_command) != 0) throw vexa::exception::function(k_command);
  netbuf packet = netbuf::from_string(command.substr(k_command_size));
  std::string kind;
  vexa_packet<std::string>::pop(packet, kind);
  const vexa::errlog log("remote_call", true, &program.log_id());

  if (kind == "q") {
    uint64_t id = 0;
    vexa::rpc_call::pop(packet, id);
    vexa::object<session> owner;
    if (program.owner()) owner = vexa::object<session>(program.owner());
    try {
      std::string path;
      vexa_packet<std::string>::pop(packet, path);
      const std::string local = program.local_call(path).path;
      if (local.empty()) throw vexa::exception::function(k_command);
      // A local path that the forwarding handler holds would send the call
      // back to the peer, or round to itself.
      const vexa_abi::refc_obj<remote_call_handler> handler = program.remote_handler();
      if (handler && handler->holds(local)) throw vexa::exception::function(k_command);
      quorjson::element argument;
      argument.pop(packet, false);
      if (local == k_message_box && argument.c_object()) escape_message_texts(argument);
      const vexa::fut<quorjson::element> result = session_node(program).call(local, argument, false);
      result.then(vexa::executor::immediate(), vexa::runnable_of([owner, id, result] {
        try {
          reply(owner ? owner.get() : nullptr, id, result.exception() ? nullptr : &result.get());
        } catch (...) {
          // The session is gone or its channel refused: the peer's call
          // fails with its next connect.
        }
      }));
    } catch (...) {
      log.log_fmt_s("remote call %1% error", std::to_string(id));
      reply(owner ? owner.get() : nullptr, id, nullptr);
    }
    return;
  }
  if (kind == "r") {
    program.pending_calls().received(packet);
    return;
  }
  if (kind == "c") {
    unsigned int count = 0;
    vexa_packet<unsigned int>::pop(packet, count);
    std::set<std::string> paths;
    std::string joined;
    quorjson::element listed;
    auto& array = listed.make_array();
    for (unsigned int i = 0; i < count; ++i) {
      std::string path;
      vexa_packet<std::string>::pop(packet, path);
      if (!joined.empty()) joined += ",";
      joined += path;
      quorjson::element item;
      item.make_string() = path;
      array.push_back(item);
      paths.insert(path);
    }
    program.set_peer_callables(paths);
    log.log_fmt_s("remote calls: %1%", joined);
    plugin::state_set(session_node(program), "remote_calls", listed);
    if (g_register_remote.enabled()) {
      if (const vexa_abi::refc_obj<remote_call_handler> handler = program.remote_handler()) handler->add(paths);
    }
  }
}

}  // namespace quor_lumvar
