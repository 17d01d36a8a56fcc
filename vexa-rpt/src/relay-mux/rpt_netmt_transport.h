#pragma once

#include <cstdint>
#include <string>

#include "base/core/object.h"
#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "base/rpc/rpt_transport.h"
#include "base/tasks/executor.h"
#include "vexa-rpt/tcp/netmt.h"

namespace vexa {

// A network connection seen as a relay transport. Lives in the object
// registry, so handles typed as netmt_2_tr and as rptTransport share one
// count. Every operation holds the library lock for its whole duration.
class netmt_2_tr final : public rptTransport {
public:
  explicit netmt_2_tr(const refc_obj<i_netmt_transport>& transport);
  ~netmt_2_tr() override;

  // The receiving side: the connection's network sink, whose calls the
  // network layer posts to executor. While it holds its transport it keeps
  // it alive, also when every user has let go.
  class fwdsink;

  // Shares the bytes; throws "get" once disconnected. Bytes the
  // connection writes at once are reported drained (queue_empty) before
  // this returns; the rest is reported from the connection's executor
  // once written.
  void send(const netbuf& message) override;
  // Closes the connection and tells the sink that is set (once: a second
  // call finds nothing to close and nobody to tell).
  void disconnect() override;
  void set_sink(const object<rptTransportSink>& sink) override;
  void no_delay() override;
  int64_t last_received() override;
  // Requests are packets whose last field is the request name: "get_dst"
  // and "get_src" push the IPv4 address (32 bits) and port (16 bits) of
  // the peer or of this end onto value, "set_sndbuf" takes a 32-bit size
  // pushed before the name. Anything else goes to the connection below
  // unchanged, which throws "ioctl" for what it does not know either.
  void ioctl(const std::string& request, std::string& value) override;

private:
  friend class fwdsink;

  // Tells the sink that nothing waits to be written. A sink that sends
  // again from its queue_empty, and is drained again at once, is told
  // again after its call has returned: a burst the connection takes at
  // once becomes a loop here rather than a recursion.
  void report_drained();

  bool reporting_ = false;
  bool drained_again_ = false;
  // A send went down the queued way and no report has been passed on
  // since. True at first: what the connection was sent before it came
  // here is reported as it used to be.
  bool drain_owed_ = true;
  // Null once disconnected.
  refc_obj<i_netmt_transport> transport_;
  object<rptTransportSink> sink_;
  int64_t last_received_;
};

class netmt_2_tr::fwdsink final : public i_netmt_executor_sink {
public:
  fwdsink(const vexa::executor& executor, const object<netmt_2_tr>& transport);
  ~fwdsink() override;
  fwdsink(const fwdsink&) = delete;
  fwdsink& operator=(const fwdsink&) = delete;

  vexa::executor executor() override;
  // Logs the reason once, lets go of the transport and disconnects it.
  void broken(const exception& reason) override;
  void queue_empty() override;
  // Only the bytes go on; the block counts as handled once the relay sink
  // has returned.
  void received(netbuf& data, netmt_packet_handled& handled) override;

private:
  const vexa::executor executor_;
  object<netmt_2_tr> transport_;
};

}  // namespace vexa
