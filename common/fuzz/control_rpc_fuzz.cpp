// The server's replies to the session's control RPC calls: the input is
// the reply to every call, read by each call's own reply reader. The
// replies arrive while the call is sent, as from a server that answers at
// once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/net-buffers/netbuf.h"
#include "base/rpc/rpc_wrapper.h"
#include "common/session/control_rpc.h"
#include "fuzz_support/peer_transport.h"

namespace {

class null_sink : public vexa::rpcWrapperSink {
public:
  void func(const netbuf&, const vexa::object<reply>&) override {}
  void broken() override {}
  void ping() override {}
};

template <class Call>
void call(Call&& made) {
  try {
    made();
  } catch (const quor::control_rpc::exception&) {
  } catch (const vexa::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const netbuf reply = netbuf::from_buffer(reinterpret_cast<const char*>(data), static_cast<int>(size));
  const vexa::object<fuzz_support::peer_transport> server(new fuzz_support::peer_transport);
  const vexa::object<vexa::rpcWrapper> wrapper(new vexa::rpcWrapper(
      fuzz_support::as<rptTransport>(server), vexa::object<vexa::rpcWrapperSink>(new null_sink)));
  server->on_send = [&](const netbuf& message) {
    const int line_end = message.find('\n');
    if (line_end < 0) return;
    netbuf answer = netbuf::from_string("result " + netbuf(message, 0, line_end).to_string() + "\n");
    answer.append(reply);
    wrapper->received(answer);
  };
  {
    const vexa::object<quor::control_rpc> rpc(new quor::control_rpc(wrapper));
    call([&] { rpc->results_posted(); });
    call([&] { rpc->desk_stop(); });
    call([&] { rpc->server_get(); });
    call([&] { rpc->query_plugins(); });
    call([&] { rpc->email_template("invite"); });
    call([&] { rpc->session_info(); });
    call([&] { rpc->request_code_resume("resume"); });
    call([&] { rpc->resolve_session("123456789", "sid", "key"); });
    call([&] { rpc->transfer_status(std::nullopt); });
    call([&] { rpc->transfer_action(7); });
    call([&] { rpc->request_code(); });
    call([&] { rpc->server_address("sid", "key"); });
    call([&] { rpc->login("alice", "secret"); });
  }
  server->on_send = nullptr;
  wrapper->broken();
  return 0;
}
