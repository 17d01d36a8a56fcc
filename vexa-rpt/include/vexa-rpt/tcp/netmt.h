#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/core/exception.h"
#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/netmt_packet_handled.h"
#include "base/tasks/executor.h"

// The contract of every connection-oriented byte stream: TCP connections,
// TLS sessions, tunnels. Connections are made asynchronously: a factory
// takes a connect sink and later calls exactly one of its failed or
// accepted; accepted hands the new transport over and takes back the sink
// that will receive it. Layers stack: a layer is a transport upwards and a
// sink towards the transport below.
//
// Flow control travels with the data: every received or sent block comes
// with a netmt_packet_handled, and the producer learns that the block was
// handled when the last reference to it goes.
//
// Interfaces derive virtually from refc_obj_class, so an object that
// implements several of them carries one reference count. Exceptions
// thrown by sinks are caught by their callers: a sink cannot report a
// problem upwards by throwing.

namespace vexa {

class i_netmt_transport;

// Live-object counters for the debug dump.
extern std::atomic<int32_t> g_netmt_transport_counter;
extern std::atomic<int32_t> g_netmt_sink_counter;
extern std::atomic<int32_t> g_netmt_accept_connection_counter;

class i_netmt_obj_base : public virtual refc_obj_class {
public:
  // A name of the object for log lines; empty unless the object says.
  virtual const std::string& name();
  ~i_netmt_obj_base() override = default;

  static const std::string g_empty_string;
};

// The receiver of one transport. Calls come on the transport's executor,
// one at a time.
class i_netmt_sink : public i_netmt_obj_base {
public:
  // The connection has ended ("remote closed", "disconnect", a system
  // error, a layer's protocol error). The last call the sink gets; at most
  // once per attached sink.
  virtual void broken(const exception& reason) = 0;
  // A block of received bytes, never empty from TCP. The sink may move the
  // bytes out of data and may move handled into its own storage: while it
  // holds the handle the block counts as unhandled, and a transport may
  // stop reading.
  virtual void received(netbuf& data, netmt_packet_handled& handled) = 0;
  // The send queue, which held data, has been written out completely.
  virtual void queue_empty() = 0;
};

// A sink that takes the peer's end of input as a half close, where the
// transport's protocol has one (the TCP connection; any other transport
// ends as for a plain sink). The connection then reads no more, tells
// input_ended, and goes on sending until the sink's owner shuts the
// sending side ("tcpip::tcp::close_write") or disconnects; broken follows
// once both directions have ended, or at an error. Relays use it to carry
// an answer back to a client that shut its side after its request.
class i_netmt_half_close_sink : public virtual i_netmt_sink {
public:
  // The peer sends nothing more; everything it sent was delivered before.
  // Comes at most once, on the transport's executor, never after broken.
  virtual void input_ended() = 0;
  ~i_netmt_half_close_sink() override = default;
};

// A sink that wants its calls on an executor of its own choosing.
class i_netmt_executor_sink : public virtual i_netmt_sink {
public:
  // Where this sink's calls are to run; asked anew for every call.
  virtual vexa::executor executor() = 0;
  ~i_netmt_executor_sink() override = default;

  // A plain sink whose calls are re-posted to executor(). After it has
  // forwarded broken it ignores everything.
  refc_obj<i_netmt_sink> forward_to_executor();
};

// The receiver of new connections (listeners, connect attempts).
class i_netmt_accept_connection : public i_netmt_obj_base {
public:
  // A new connection exists. The callee stores the sink for it into sink
  // (the transport's own sink holder) before returning, or leaves it
  // empty: a transport without a sink drops what it receives. Made on the
  // transport's executor, so nothing received can overtake it.
  virtual void accepted(const refc_obj<i_netmt_transport>& transport, refc_obj<i_netmt_sink>& sink) = 0;
};

// The outcome of one outgoing connection attempt: exactly one of failed or
// accepted. failed may come on any thread of the network layer.
class i_netmt_connect_sink : public virtual i_netmt_accept_connection {
public:
  virtual void failed(const exception& reason) = 0;
  ~i_netmt_connect_sink() override = default;
  const std::string& name() override;
  void accepted(const refc_obj<i_netmt_transport>& transport, refc_obj<i_netmt_sink>& sink) override = 0;
};

// Named control requests with an in/out text value. A layer passes the
// names it does not know to the transport below; the bottom TCP transport
// throws exception::function("ioctl") for names it does not know either.
class i_netmt_ioctl {
public:
  virtual ~i_netmt_ioctl() = default;
  virtual void ioctl(const std::string& name, std::string& value) = 0;
};

// One connection. send, disconnect and ioctl may be called from any thread.
class i_netmt_transport : public virtual refc_obj_class, public virtual i_netmt_ioctl {
public:
  ~i_netmt_transport() override = default;
  void ioctl(const std::string& name, std::string& value) override = 0;
  // Queues the bytes: takes them out of data and the handle out of handled,
  // and releases the handle once the bytes are written, or when the
  // connection ends with them unsent.
  virtual void send(netbuf& data, netmt_packet_handled& handled) = 0;
  // Asynchronous close: the attached sink gets broken("disconnect") on the
  // executor; nothing happens when the connection has already ended.
  virtual void disconnect() = 0;
  // Where this connection's sink calls are made.
  virtual vexa::executor executor() = 0;

  // send with no handle.
  void send(netbuf& data);
  // Writes the bytes from the calling thread when nothing waits to be
  // written ahead of them, and answers true when they are all written:
  // then no queue_empty follows for them, the caller knows already. False
  // when the bytes went the way of send, queue_empty included. A transport
  // that cannot write at once just sends.
  bool send_at_once(netbuf& data);
  // The same with a handle, for a sender that must know when its bytes are
  // out: true when they are all written, and then the handle has been
  // released on the calling thread before the call returns; false when
  // the handle went with the bytes the way of send. A transport that
  // cannot write at once just sends.
  virtual bool send_at_once(netbuf& data, netmt_packet_handled& handled);
  // Whether nothing sent waits to be written. A queue_empty that finds
  // this false has been overtaken by a later send, for which another
  // report follows. A transport that cannot tell answers true.
  virtual bool drained();
};

// Socket settings applied to a freshly connected transport.
class i_netmt_connection_settings : public virtual refc_obj_class {
public:
  virtual void apply(const refc_obj<i_netmt_transport>& transport) = 0;
  ~i_netmt_connection_settings() override = default;

  // A connect sink that applies settings to the connected transport and
  // then hands it to sink; sink itself when settings is empty.
  static refc_obj<i_netmt_connect_sink> create_netmt_connect_sink_filter(
      const refc_obj<i_netmt_connect_sink>& sink, const refc_obj<i_netmt_connection_settings>& settings);
};

// The second half of a two-stage connect time-out.
class i_netmt_connect_sink_frontend : public virtual refc_obj_class {
public:
  // A connect sink that passes its outcome to next and starts the held
  // time-out when its connection arrives. Meant to be called once: the
  // first call takes the time-out over.
  virtual refc_obj<i_netmt_connect_sink> wrap(const refc_obj<i_netmt_connect_sink>& next) = 0;
  ~i_netmt_connect_sink_frontend() override = default;
};

// One handle that stands for many: a layer that merges received blocks
// adds their handles here and passes on one handle referencing the join.
// The join releases what it collected, in the order added, when its own
// last reference goes.
class i_netmt_join_packet_handled : public refc_obj_class {
public:
  // Moves a non-empty handle in (handled is left empty); ignores an empty
  // one.
  virtual void add(netmt_packet_handled& handled) = 0;

  static refc_obj<i_netmt_join_packet_handled> create();
};

// A double-ended queue of packets with their handles.
class i_netmt_queue : public refc_obj_class {
public:
  // Takes the bytes out of data and the handle out of handled, and queues
  // them at the back or in front.
  virtual void push(netbuf& data, netmt_packet_handled& handled, bool at_back) = 0;
  // False, arguments untouched, when empty. Otherwise the back (from_back)
  // or front entry replaces data and handled, and is removed.
  virtual bool pop(netbuf& data, netmt_packet_handled& handled, bool from_back) = 0;
  // The total size of the queued bytes.
  virtual int32_t bytes() = 0;
  virtual bool has_packets() = 0;

  // Destroying the queue releases its bytes and handles, front to back.
  static refc_obj<i_netmt_queue> create();
};

// The executor a connection factory is given; it may be empty.
struct qexecutor {
  vexa::executor exec;
};

}  // namespace vexa
