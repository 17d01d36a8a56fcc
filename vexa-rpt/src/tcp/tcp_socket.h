#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/netmt_packet_handled.h"
#include "tcp_settings.h"
#include "vexa-rpt/tcp/netmt.h"
#include "vexa-rpt/tcp/socket_event_listener.h"

// The TCP connection: the bottom transport of every connection chain. It
// lives on the event thread of its descriptor: every field but the
// unhandled count and the sending side is touched only there, and what
// other threads ask for (send, disconnect, setting changes, handle
// releases) arrives as tasks. The sending side (queue, blocked, closed)
// is shared under a lock with the threads that write at once
// (send_at_once).

namespace vexa {

struct tcpip_thread_context;

class tcp_socket : public virtual tcpip_common::tcp_socket_settings<tcp_socket_interface>,
                   public virtual tcpip_common::tcp_socket_apply_setting,
                   public virtual i_netmt_transport,
                   public virtual i_socket_event_listener::i_sink {
public:
  // Takes the connected descriptor over; the creator makes it non-blocking.
  explicit tcp_socket(int descriptor);
  ~tcp_socket() override;
  tcp_socket(const tcp_socket&) = delete;
  tcp_socket& operator=(const tcp_socket&) = delete;

  // On the connection's event thread, before the connection is handed out:
  // reads the addresses, logs "(ok) <kind> ...", turns Nagle's algorithm
  // off (TCP_NODELAY; a process-wide default may turn it on again),
  // registers the descriptor.
  // kind is "accept" or "connect". Throws on failure.
  void init(const char* kind);
  // handler.accepted(this connection, its own sink holder), on the event
  // thread after init. What the handler throws is ignored.
  void accept_into(i_netmt_accept_connection& handler);

  // Any thread; the addresses do not change after init.
  void get_local_address(std::string* address, int* port, std::string* address_port) override;
  void get_remote_address(std::string* address, int* port, std::string* address_port) override;

  // Any thread: posted to the event thread.
  void change_setting(tcpip_common::setting_type type, int value) override;
  vexa::executor executor() override;
  // "tcpip::tcp::close_write", the settings requests, and
  // "tcpip::tcp_settings_string" (on the event thread itself answered at
  // once, elsewhere the caller waits for the event thread); any other name
  // throws exception::function("ioctl").
  void ioctl(const std::string& name, std::string& value) override;
  using i_netmt_transport::send;
  void send(netbuf& data, netmt_packet_handled& handled) override;
  // Any thread: one send call on the caller's thread, which saves waking
  // the event thread, when nothing is queued and nothing a send must not
  // overtake (a send, a setting, also one for every connection, a
  // close-write, a disconnect) is posted,
  // and the event thread is not flushing (it is never waited for);
  // what the socket does not take then waits at the queue's front for the
  // event thread, which reports queue_empty once it is written, and an
  // error met writing is kept for the event thread to close with. Once per
  // pass of the event thread and thread: a second write from the same
  // thread before the event thread has run again (for received bytes or a
  // task) comes from a sender that streams, and its sends go the queued
  // way, so that the layers above, waiting for the report, merge what
  // follows into large records instead of writing each small packet by
  // itself. A write from another thread is another sender's (a reply
  // after an acknowledgement, say) and is written at once too.
  // With a handle, the handle of bytes written at once is released on the
  // caller's thread once the lock is free; what waits for the event
  // thread keeps its handle, as a send's bytes do.
  using i_netmt_transport::send_at_once;
  bool send_at_once(netbuf& data, netmt_packet_handled& handled) override;
  // Any thread: nothing queued and no send on its way to the queue.
  bool drained() override;
  void disconnect() override;

  // The event thread.
  void set_socket_option(tcpip_common::setting_type type, int value) override;
  void socket_event() override;
  void listener_stopped(const exception& reason) override;

  // Sees the byte count of every send call a connection makes, before the
  // call. Tests only; null otherwise.
  using send_observer = void (*)(int descriptor, size_t bytes);
  static std::atomic<send_observer> g_send_observer;
  // Told of every receive call's result: the count of bytes, 0 at the end
  // of the stream, or -1 with errno.
  using receive_observer = void (*)(int descriptor, ssize_t result);
  static std::atomic<receive_observer> g_receive_observer;

  class packet_handled;

  // The most unsent bytes the kernel keeps for a connection (beyond what
  // one send call adds).
  static constexpr int k_unsent_low_water = 128 * 1024;

private:
  struct task;
  struct queue_entry {
    netbuf data;
    netmt_packet_handled handled;
  };
  enum task_kind : int {
    disconnect_task = 0,
    send_task = 1,
    setting_task = 2,
    resume_task = 3,
    close_write_task = 4,
    // Writes what a send at once left at the queue's front.
    flush_task = 5
  };

  void post(task* work);
  // Posts what a later send must not overtake.
  void post_ahead(task* work);
  void run_task(task& work);
  void close_with_error(const exception& reason);
  // Front to back, releasing each handle unsent.
  void drop_queue();
  // Throws what a send at once met writing, if it met anything.
  void raise_write_error_();
  // Writes the queue until it is empty or the socket would block; first
  // throws what a send at once met.
  void flush_send_();
  // Writes the entry with the iovec array given; false when the socket
  // would block. Called with the sending side's lock held.
  bool send_entry(queue_entry& entry, std::vector<iovec>& pieces);
  // Shuts the sending side once asked and the queue is written; closes the
  // connection when its input has ended too.
  void check_close_write_();
  void update_read_pause(int max_unhandled, int unhandled);
  void set_event_mode();
  // Reads one block when reading is not paused; true when bytes came. The
  // peer's end is a half close for a half-close sink (told at once, and
  // nothing is read any more), the connection's end for any other.
  bool read_block(netbuf& block);
  void deliver(netbuf& block);
  // Whether the socket reports an error or a hang-up. Then no more bytes
  // can arrive, and a paused connection reads on what is left (at most its
  // receive buffer) until it closes: left paused, the pending hang-up
  // would wake the thread on every pass.
  bool peer_finished();
  // Throws why the peer of a connection whose input ended went.
  [[noreturn]] void raise_hang_up_();
  std::string settings_text();
  void set_buffer(bool send_side, int bytes);

  // Guards queue_, closed_ (with the descriptor's life), write_error_,
  // write_blocked_, close_write_requested_ and write_side_shut_: the
  // event thread writes them under it, a send at once reads and writes
  // them under it. Never held while a sink or a handle is called.
  std::mutex send_mutex_;
  bool closed_ = false;
  int descriptor_;
  // Sends, settings, close-writes and disconnects posted and not yet
  // carried out on the event thread: a send at once must not overtake
  // them.
  std::atomic<int32_t> posted_ahead_{0};
  // The sends among them.
  std::atomic<int32_t> posted_sends_{0};
  // The thread of the last send at once since the event thread last ran,
  // 0 when none was made.
  std::atomic<uint64_t> at_once_writer_{0};
  // The max-send setting, for senders off the event thread.
  std::atomic<int> max_send_{2147483647};
  // Written on the event thread only; read also by a handle's release, which
  // asks for a resume only of a paused connection.
  std::atomic<bool> reading_paused_{false};
  std::atomic<int32_t> unhandled_{0};
  // What a send at once met writing, for the event thread to close with.
  std::optional<exception> write_error_;
  bool write_blocked_ = false;
  bool close_write_requested_ = false;
  bool write_side_shut_ = false;
  // The peer ended its side and the sink took it as a half close. Event
  // thread only.
  bool input_ended_ = false;
  tcpip_thread_context* context_;
  std::atomic<uint64_t> event_thread_{0};
  refc_obj<i_socket_event_listener::i_registration> registration_;
  refc_obj<i_netmt_sink> sink_;
  std::deque<queue_entry> queue_;
  sockaddr_storage local_{};
  sockaddr_storage remote_{};
};

// A socket address for log lines: "{ss_family=AF_INET,sin_addr=...}".
std::string sockaddr_debug_text(const sockaddr_storage& address);

// The "NetMT UNIX" channel of the TCP layer.
const errlog& netmt_unix_log();

}  // namespace vexa
