#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/core/object.h"
#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "base/rpc/rpt_transport.h"
#include "base/threads/locks.h"
#include "base/threads/semaphore.h"

namespace vexa {

// The outgoing calls of one wrapper that wait for their reply. Each call
// ends exactly once: by its reply, by a cancel, or by clear.
class rpcCallsEx {
public:
  class rpcCall_i : public refc_obj_class {
  public:
    explicit rpcCall_i(uint64_t id);
    rpcCall_i(const rpcCall_i&) = delete;
    rpcCall_i& operator=(const rpcCall_i&) = delete;

    uint64_t id() const { return id_; }
    // Blocks until the call ends, at most *timeout_seconds when given
    // (throws "wait" when that passes first). A failed call throws a
    // vexa::exception whose description is its failure text; otherwise
    // returns a copy of the reply.
    netbuf wait(const int* timeout_seconds = nullptr);

  private:
    friend class rpcCallsEx;

    const uint64_t id_;
    semaphore done_{1, 0};
    // Written under the table's mutex before done_ is posted, read only
    // after it was taken.
    netbuf result_;
    bool failed_ = false;
  };

  rpcCallsEx() = default;
  ~rpcCallsEx();
  rpcCallsEx(const rpcCallsEx&) = delete;
  rpcCallsEx& operator=(const rpcCallsEx&) = delete;

  // A new pending call with the next id (the first is 1).
  refc_obj<rpcCall_i> add();
  // Ends the pending call id with payload (exchanged into the call, so
  // payload comes back empty) and the failed flag. False when id is not
  // pending; payload is then untouched.
  bool result(uint64_t id, netbuf& payload, bool failed);
  // Fails the pending call id with text; nothing when it is not pending.
  void cancel(uint64_t id, const std::string& text);
  // Fails every pending call with "cleared" and empties the table.
  void clear();
  size_t pending_count() const;

private:
  mutable rec_mutex mutex_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, refc_obj<rpcCall_i>> calls_;
};

// The owner's side of an rpcWrapper. Called on the transport's thread,
// never under the library lock.
class rpcWrapperSink {
public:
  // The answer to one incoming call. It may be kept and sent later from any
  // thread; one that is dropped unsent answers with an empty payload.
  class reply {
  public:
    reply() = default;
    virtual ~reply();
    reply(const reply&) = delete;
    reply& operator=(const reply&) = delete;

    // Throws "send" when the call was answered already, "get" when the
    // wrapper or its transport is gone, and whatever the transport's send
    // throws.
    virtual void send(const netbuf& payload) = 0;
  };

  rpcWrapperSink() = default;
  virtual ~rpcWrapperSink();
  rpcWrapperSink(const rpcWrapperSink&) = delete;
  rpcWrapperSink& operator=(const rpcWrapperSink&) = delete;

  // An incoming call. An exception thrown here disconnects the transport.
  virtual void func(const netbuf& payload, const object<reply>& answer) = 0;
  // The wrapper's transport broke; the wrapper has let go of this sink.
  virtual void broken() = 0;
  // The peer pinged.
  virtual void ping() = 0;
};

// Request/reply calls in both directions over one rptTransport. Each
// message is one transport message: a header line (a call id, in decimal
// on our side, or "result " and the id of the call answered; "result 0" is
// a ping), then the payload.
//
// The wrapper must itself be held through vexa::object<>, since the reply
// objects of incoming calls keep it alive. Its creator makes it the
// transport's sink.
class rpcWrapper : public rptTransportSink {
public:
  rpcWrapper(const object<rptTransport>& transport, const object<rpcWrapperSink>& sink);
  rpcWrapper(const rpcWrapper&) = delete;
  rpcWrapper& operator=(const rpcWrapper&) = delete;

  // Transport's thread. Any first word of the header other than "result"
  // is a call's id: it is kept as text and given back in the reply as it
  // came. A malformed message (no header word, a reply id that is not a
  // plain decimal number of at most 64 bits, an over-long header), a
  // missing sink, or a sink that throws disconnects the transport; nothing
  // is thrown back.
  void received(const netbuf& message) override;
  // Transport's thread: closes the wrapper, lets go of transport and sink,
  // fails the pending calls with "cleared", then tells the sink.
  void broken() override;
  void queue_empty() override;
  // Fails the pending calls with "cleared"; does not disconnect.
  ~rpcWrapper() override;
  // Makes a closed wrapper usable again (the transport reference is not
  // given back).
  virtual void reopen();

  // Sends a call. Throws "async_call" when closed, "get" without a
  // transport, or what the transport's send throws; the call is then
  // cancelled.
  refc_obj<rpcCallsEx::rpcCall_i> async_call(const netbuf& request);
  // Sends a call and waits for its reply, for ever or at most
  // *timeout_seconds. On any failure the call is cancelled and the
  // exception passed on ("wait" for a time-out, the failure text for a
  // failed call).
  netbuf call(const netbuf& request, const int* timeout_seconds = nullptr);
  // Throws "ping" when closed.
  void ping();

  size_t pending_count() const { return calls_.pending_count(); }
  // The transport the calls go over, copied under the library lock; empty
  // once it broke.
  object<rptTransport> transport() const;

private:
  class reply_impl;

  void handle(const netbuf& message);
  void disconnect_transport();

  rpcCallsEx calls_;
  object<rptTransport> transport_;
  object<rpcWrapperSink> sink_;
  bool closed_ = false;
  bool destroying_ = false;
};

}  // namespace vexa
