#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "desktop/desktop_socket.h"
#include "desktop/socket_session.h"
#include "vskr/protocol/transport.h"

// The engine transports of the streams that run over a desktop socket and
// the recording forwarders around them. A transport frames what its runner
// sends by the socket's channels, tags it with its stream id and tells the
// peer when the stream is closed; the recording parts hand copies of the
// stream to the session recording as "rec.data".

// The recording part: a header that names the recording (its number, "vnc"
// and the side) and the program whose "rec.data" callback takes the data.
// Numbers come from one counter of the process, 1 for the first part made.
class desktop_socket::vskr_rec {
public:
  // Takes the next number; the side comes from the program's desk-side
  // query. Without a program the part records nothing.
  explicit vskr_rec(const vexa_abi::refc_obj<plugin_abi::session_program_ifc>& program);
  vskr_rec(const vskr_rec&) = delete;
  vskr_rec& operator=(const vskr_rec&) = delete;

  // The data followed by the header's fields, to "rec.data"; nothing once
  // recording was dropped.
  void record_data(const netbuf& data);
  // No more recording; any thread.
  void drop_recording();

  netbuf header() const;
  // So that what a stream sends and what it receives carry one number.
  void set_header(const netbuf& header);

protected:
  ~vskr_rec() = default;

private:
  mutable std::mutex mutex_;
  netbuf header_;                                                 // mutex_
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program_;  // mutex_
};

// A stream's way to the peer. send and record run on the stream's threads,
// disconnect on any.
class desktop_socket::vskr_transport : public vskr::transport_rec_i {
public:
  // Takes the socket's plug-in socket and channel flags from its session;
  // throws vexa::exception ("get") when the socket has no session.
  vskr_transport(const vexa::refc_obj<desktop_socket>& socket, uint32_t stream_id);
  vskr_transport(const vskr_transport&) = delete;
  vskr_transport& operator=(const vskr_transport&) = delete;

  // The data tagged by the channels: id and "r" with the stream channel,
  // "rfb" with only the basic one, bare without either. Throws
  // vexa::exception ("send") when the plug-in socket refuses it; after
  // disconnect the data is dropped.
  void send(const netbuf& data) override;
  // Takes the stream out of the socket's table and tells the peer it is
  // closed; later calls do nothing.
  void disconnect() override;
  void message(const std::string& text) override { (void)text; }

  uint32_t stream_id() const { return stream_id_; }

protected:
  ~vskr_transport() override;

private:
  std::mutex mutex_;
  vexa::refc_obj<desktop_socket> socket_;                      // mutex_
  vexa_abi::refc_obj<plugin_abi::socket_trans> plugin_socket_;  // mutex_
  const std::atomic<bool>* basic_channel_;
  const std::atomic<bool>* stream_channel_;
  const uint32_t stream_id_;
};

// The sharing side's transport: the recording gets everything the stream
// sends.
class desktop_socket::vskr_transport_rec_fwd final : public desktop_socket::vskr_transport,
                                                     public desktop_socket::vskr_rec {
public:
  vskr_transport_rec_fwd(const vexa::refc_obj<desktop_socket>& socket, uint32_t stream_id);

  void send(const netbuf& data) override;
  void disconnect() override;
  void record(const netbuf& data) override { (void)data; }
};

// The viewing side's transport: the recording gets only what the engine
// hands to record.
class desktop_socket::vskr_transport_rec_rev final : public desktop_socket::vskr_transport,
                                                     public desktop_socket::vskr_rec {
public:
  vskr_transport_rec_rev(const vexa::refc_obj<desktop_socket>& socket, uint32_t stream_id);

  void disconnect() override;
  void record(const netbuf& data) override { record_data(data); }
};

// A viewing stream as the socket's table holds it: the recording gets every
// packet the stream receives from the sharing side.
class desktop_socket::vskr_sink_rec_ifc : public desktop::sink, public desktop_socket::vskr_rec {
public:
  // The wrapper the fix flags choose, recording under the transport's
  // header.
  static vexa::refc_obj<desktop::sink> make(const vexa::refc_obj<desktop::sink>& inner,
                                            const vexa::refc_obj<desktop::socket_session>& session,
                                            const desktop_socket::vskr_rec& transport);

protected:
  explicit vskr_sink_rec_ifc(const vexa::refc_obj<desktop::socket_session>& session);
  ~vskr_sink_rec_ifc() override;
};

class desktop_socket::vskr_sink_rec final : public desktop_socket::vskr_sink_rec_ifc {
public:
  vskr_sink_rec(const vexa::refc_obj<desktop::sink>& inner, const vexa::refc_obj<desktop::socket_session>& session);

  void stop() override;
  void received(const netbuf& data) override;
  std::string ioctl(const std::string& name, const std::string& value) override;
  void start() override;

private:
  const vexa::refc_obj<desktop::sink> inner_;
};

// The older wrapper: its stop lets go of the view runner, after which every
// call but stop fails with "get" and nothing more is recorded.
class desktop_socket::deprecated_vskr_sink_rec final : public desktop_socket::vskr_sink_rec_ifc {
public:
  deprecated_vskr_sink_rec(const vexa::refc_obj<desktop::sink>& inner,
                           const vexa::refc_obj<desktop::socket_session>& session);

  // Never throws.
  void stop() override;
  void received(const netbuf& data) override;
  std::string ioctl(const std::string& name, const std::string& value) override;
  void start() override;

private:
  vexa::refc_obj<desktop::sink> inner();

  std::mutex mutex_;
  vexa::refc_obj<desktop::sink> inner_;  // mutex_
};
