#include "filexfer/filexfer_session.h"

#include <string>
#include <utility>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "filexfer/counters.h"
#include "filexfer/filexfer_socket.h"

namespace {

const vexa::errlog g_log("filexfer");

}  // namespace

filexfer_session::filexfer_session(plugin_abi::session_program_ifc* program) : program_(program) {
  ++ft::counters::session;
}

filexfer_session::~filexfer_session() {
  program_.reset();
  --ft::counters::session;
}

void filexfer_session::release_session() {
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> dropped;
  const std::lock_guard<std::mutex> hold(mutex_);
  std::swap(dropped, program_);
}

bool filexfer_session::remote_version(int32_t version) {
  remote_version_ = version;
  return true;
}

plugin_abi::socket_sink* filexfer_session::create_socket(plugin_abi::socket_trans* transport) {
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    program = program_;
  }
  if (!program) {
    g_log.log("create_socket after the session ended");
    return nullptr;
  }
  try {
    return new filexfer_socket(program.raw(), transport);
  } catch (const vexa::exception& e) {
    g_log.log_fmt_s("create_socket failed: %1%", e.description());
    return nullptr;
  }
}

plugin_abi::session_plugin_ifc* filexfer_session_new(plugin_abi::session_program_ifc* program) {
  return new filexfer_session(program);
}
