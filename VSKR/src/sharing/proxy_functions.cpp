#include "vskr/sharing/proxy_functions.h"

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/net-buffers/packet.h"

namespace vskr {
namespace {

const vexa::errlog g_log("vskr_encoder");

const proxy_function k_no_functions[] = {{nullptr, nullptr}};

}  // namespace

const proxy_function* proxy_function_registry = k_no_functions;

void run_proxy_function(const netbuf& packet) {
  netbuf copy = packet;
  std::string name;
  vexa_packet<std::string>::pop(copy, name);
  g_log.log_fmt_s("calling proxy function: %1%", name);
  for (const proxy_function* entry = proxy_function_registry; entry->name; ++entry) {
    if (name == entry->name) {
      entry->handler(packet);
      return;
    }
  }
  g_log.log("not found");
  throw vexa::exception("call_proxy_function");
}

void call_proxy_function(encoder_ifc& encoder, const std::string& name) {
  netbuf packet;
  vexa_packet<std::string>::push(packet, name);
  encoder.call_proxy_function(packet);
}

}  // namespace vskr
