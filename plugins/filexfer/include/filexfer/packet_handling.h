#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "base/core/refc.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "filexfer/transfer_ifc.h"

namespace ft_impl {

// What a run does with the packets of its peer, as the sending and
// receiving logic and the run's end implement it. Called on the run's
// executor, one packet at a time.
class run_steps {
public:
  virtual ~run_steps() = default;
  // Types 1, 2 and 5 with their type and id taken off.
  virtual void file_header(const netbuf& packet) = 0;
  virtual void data_chunk(const netbuf& packet) = 0;
  virtual void md5_answer(const netbuf& packet) = 0;
  // Reason 0.
  virtual void plain_ack() = 0;
  // Reason 20: the offset to go on from, -1 to skip the rest of the file.
  virtual void resume(int64_t offset) = 0;
  // Reason 21: the length to hash, -1 for the whole file.
  virtual void md5_request(int64_t length) = 0;
  // A stopping reason with what followed it.
  virtual void abort(int64_t reason, const netbuf& argument, bool remote) = 0;
  // The peer paused or went on; the run notes it, tells the audit and, as
  // a sender that goes on, sends again.
  virtual void set_paused(bool paused) = 0;
  virtual void set_limit(int64_t limit_bps) = 0;
  // Publishes the run's "options" state.
  virtual void publish_options() = 0;
  // A receiving run counts every packet's bytes in its meters.
  virtual void count_received(int64_t bytes) = 0;
  // A header waits for its file to be opened.
  virtual bool blocked() = 0;
  // The run takes no more packets.
  virtual bool finished() = 0;
  // The run's "status" value, for the log.
  virtual std::string status() = 0;
};

// The packets of one run: queued in arrival order while a header waits for
// its file, then decoded and handed to the run's steps. A broken packet is
// logged and dropped; the run goes on.
class packet_handling {
public:
  // key: the run's key, the prefix of its log lines.
  packet_handling(run_steps& steps, const std::string& key, bool receiving);
  packet_handling(const packet_handling&) = delete;
  packet_handling& operator=(const packet_handling&) = delete;

  // A packet of the given type whose type and id were taken off.
  void accept(int64_t type, netbuf packet);
  // Handles what waited, while the run is not blocked; drops it once the
  // run has finished.
  void drain();

private:
  // A packet with its type as the last field. Never throws.
  void handle(netbuf packet);
  void options(netbuf& packet);

  run_steps& steps_;
  const std::string prefix_;
  const bool receiving_;
  const vexa::errlog log_;
  std::deque<netbuf> pending_;
};

// Takes the place of a finished run in its connection's table: the run's
// late packets are dropped, its key and the peer's notices still reach it.
class ignore_data_packets final : public ft::transfer_ifc {
public:
  explicit ignore_data_packets(const vexa::refc_obj<ft::transfer_ifc>& run) : run_(run) {}
  std::string key() override { return run_->key(); }
  void cancel() override { run_->cancel(); }
  void received(int64_t, const netbuf&) override {}
  void saved_report(const netbuf& packet) override { run_->saved_report(packet); }
  bool counts_as_network() override { return false; }

private:
  const vexa::refc_obj<ft::transfer_ifc> run_;
};

}  // namespace ft_impl
