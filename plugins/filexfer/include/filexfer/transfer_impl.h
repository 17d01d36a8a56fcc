#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/tasks/fut.h"
#include "base/tasks/queued_executor.h"
#include "base/threads/locks.h"
#include "base/threads/thread_pool.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "filexfer/packet_handling.h"
#include "filexfer/speed_meter.h"
#include "filexfer/transfer_ifc.h"
#include "filexfer/transfer_session.h"

namespace ft_impl {

class sending_run;

// What a receiving run does with the sender's files, as the receiving
// logic implements it. Called on the run's executor.
class receiving_steps {
public:
  virtual ~receiving_steps() = default;
  // Types 1, 2 and 5 with their type and id taken off.
  virtual void file_header(const netbuf& packet) = 0;
  virtual void data_chunk(const netbuf& packet) = 0;
  virtual void md5_answer(const netbuf& packet) = 0;
  // A header waits for its file to be opened.
  virtual bool blocked() = 0;
  // The run ends: closes the last file, asks the person what becomes of
  // the files and, for a cancelled run, undoes what it made; then calls
  // then on the run's executor (also when a question fails).
  virtual void close_and_ask(std::function<void()> then) = 0;
  // After the peer was told: removes what is left of part files and work
  // folders.
  virtual void clean_up() = 0;
  // Bytes done so far, published as "progress.done".
  virtual int64_t progress() = 0;
  // A folder the person chose during the run; taken before the next file
  // where the run's kind allows it.
  virtual void choose_destination(const std::string& folder) = 0;
};

// One transfer run: the sending or the receiving half of a transfer, with
// its own executor over a private one-worker pool, its state node
// "run.id_" + number under the plug-in's node, its speed meters and the
// way every run stops and ends. Reference counted: the connection's table,
// posted work, pending answers and, until the run's end or cancel, the
// handlers of its node hold it.
class transfer_impl final : public ft::transfer_ifc, private run_steps {
public:
  enum transfer_kind : int32_t {
    k_simple = 0,        // files the person chose, into a work folder
    k_sync = 1,          // synchronisation of a folder
    k_file_manager = 2,  // asked for by the peer's file manager
  };

  struct start_args {
    bool sending = true;
    int32_t kind = k_simple;
    std::string id;           // empty: a new one
    std::string group_id;     // the audit event group; empty: a new one
    std::string destination;  // the receiving side's folder, when known
    // The run's questions are the peer's to answer (a receiving run the
    // peer opened, a sending run the peer asked for).
    bool peer_initiated = false;
  };

  class options_state_callback;

  // Takes the next run number and a state node of its own; holds session.
  explicit transfer_impl(const vexa::refc_obj<ft::transfer_session>& session);
  transfer_impl(const transfer_impl&) = delete;
  transfer_impl& operator=(const transfer_impl&) = delete;

  // A receiving run's logic, before start.
  void set_receiving_steps(std::unique_ptr<receiving_steps> steps);
  // Once, before the run is registered: role, kind, id and key; publishes
  // the run's first state, writes the "request" audit event and takes the
  // GUI's calls on the run's node: "pause", "cancel", "limit_bps",
  // "destination", "clear" and "bps".
  void start(const start_args& args);

  // Of ft::transfer_ifc. Any thread.
  std::string key() override;
  // The connection ended or the peer restarted: reason 2 to the peer, and
  // the GUI's calls are no longer taken.
  void cancel() override;
  // On the connection's thread: refuses packets the role cannot take,
  // closes a meter window on a plain acknowledgement, then hands the packet
  // to the run's executor.
  void received(int64_t type, const netbuf& packet) override;
  void saved_report(const netbuf& packet) override;
  bool counts_as_network() override { return true; }

  // The sending half; null for a receiving run. Its entries are added
  // before the run is started.
  sending_run* sender() { return sender_.get(); }

  int32_t number() const { return number_; }
  const std::string& id() const { return id_; }
  // "run.id_" + number.
  std::string state_id() const;
  bool sending() const { return sending_; }
  int32_t kind() const { return kind_; }
  bool peer_initiated() const { return peer_initiated_; }
  // Whether the peer announced that it tells of its shutdown, as it was
  // when the run was made.
  bool peer_pre_shutdown() const { return pre_shutdown_; }
  bool cancelled() const { return cancelled_; }
  bool paused() const { return paused_; }
  bool has_finished() const { return finished_; }
  int64_t limit_bps() const { return limit_bps_; }
  const plugin_abi::state_ref& node() const { return node_; }
  ft::transfer_session& session() const { return *session_; }

  // Runs work on the run's executor after what was posted before, holding
  // the run; what work throws is logged.
  void post(std::function<void()> work);
  // Both meters under the run's lock; a is the wire's, b adds what
  // compression saved.
  void with_meters(const std::function<void(speed_meter& a, speed_meter& b)>& work);

  // Values of the run's node; failures are dropped.
  void publish(const std::string& path, const std::string& value);
  void publish(const std::string& path, int64_t value);
  // "options": {"pause", "limit_bps", "cancel"}.
  void publish_options();
  // A sending run handed its open to the peer: options changed before go
  // now, as they stand. On the run's executor.
  void open_handed_over();
  // "destination".
  void set_destination(const std::string& folder);
  void set_progress_file(const std::string& path);

  // Sends a type-3 packet of the run.
  void SendAckAbort(int64_t reason, const netbuf& argument = {});
  // SendAckAbort and, for a stopping reason, the local stop.
  void send_reason(int64_t reason, const netbuf& argument = {});
  // Records a stop reason from the peer (remote) or from here, once; the
  // run takes no more packets and ends on its executor.
  void HandleAbort(int64_t reason, const netbuf& argument, bool remote);
  // The first call marks the run cancelled with its origin.
  void cancel_run(bool remote);
  // Calls the handler on node and blocks the calling thread (the run's)
  // until the answer; throws when nobody takes the call or it fails, and
  // "clearing" when the run is cancelled or its connection ends meanwhile.
  quorjson::element ask_person(const plugin_abi::state_ref& node, const std::string& handler,
                               const quorjson::element& argument);
  // One audit record of the run at level 1 or 2, until the run reported
  // done.
  void audit_event(const std::string& event, int level, bool remote);
  // While one lives, the per-file records ("start", "finish") wait, in
  // order, until it ends: the peer waits for the answer to a header, and
  // writing them can take as long as the rest of the header's handling.
  // Any other record writes those that wait first.
  class record_hold {
  public:
    explicit record_hold(transfer_impl& run);
    ~record_hold();
    record_hold(const record_hold&) = delete;
    record_hold& operator=(const record_hold&) = delete;

  private:
    transfer_impl& run_;
  };
  // The sending logic finished reading a file: the "finish" event with the
  // file's hash (hex) and length.
  void file_finished(const std::string& hash_hex, int64_t bytes);
  // An entry the sending logic leaves out, by the name the peer would have
  // got: a chat notice names it on both sides and "skipped" counts it; the
  // rest of the run goes on.
  enum class skip_cause { unreadable, link };
  void skip_entry(const std::string& name, skip_cause cause);

private:
  ~transfer_impl() override;

  // Of run_steps, on the run's executor.
  void file_header(const netbuf& packet) override;
  void data_chunk(const netbuf& packet) override;
  void md5_answer(const netbuf& packet) override;
  void plain_ack() override;
  void resume(int64_t offset) override;
  void md5_request(int64_t length) override;
  void abort(int64_t reason, const netbuf& argument, bool remote) override;
  void set_paused(bool paused) override;
  void set_limit(int64_t limit_bps) override;
  void count_received(int64_t bytes) override;
  bool blocked() override;
  bool finished() override { return finished_; }
  std::string status() override { return status_; }

  void set_status(const std::string& status);
  // The GUI's calls, on the run's executor.
  quorjson::element option(const std::string& name, const quorjson::element& value);
  void user_cancel();
  // The pause and the limit to a peer that takes them; a sending run holds
  // them until its open went, which the peer must know the run by.
  void send_options();
  // Leaves the connection's table and the state tree.
  void end_run();
  // Takes no more of the GUI's calls.
  void release_options();
  int64_t progress();
  // The run's end on its executor, and its last step.
  void finish_run();
  void saved_and_cleaned();
  void complete();
  // The "done" events, once.
  void report_done();
  void on_saved_report(const netbuf& packet);
  void cancel_events(bool remote);
  // The chat line of a cancel or a stop that happened on this side.
  void post_stop_notice();
  // Writes a record now, or later while a record_hold lives and it is a
  // per-file one.
  void deliver_record(bool per_file, std::function<void()> write);
  void write_held_records();
  // An answer that a cancel or the connection's end fails.
  void wait_answer(vexa::fut<quorjson::element> answer, std::function<void()> then);
  void fail_answer();

  const vexa::refc_obj<ft::transfer_session> session_;
  const int32_t number_;
  const int64_t unique_;
  plugin_abi::state_ref node_;
  const vexa::errlog log_;
  std::string prefix_;
  vexa::thread_pool pool_;
  vexa::queued_executor queue_;
  vexa::rec_mutex lock_;
  std::unique_ptr<speed_meter> meter_a_;  // lock_
  std::unique_ptr<speed_meter> meter_b_;  // lock_
  // Before the sending logic, whose hold may end with it.
  std::mutex records_mutex_;
  // Writes records one at a time, in order; recursive, since the audit's
  // sink may record again from within a write.
  vexa::rec_mutex records_writer_;
  int record_holds_ = 0;                             // records_mutex_
  std::vector<std::function<void()>> held_records_;  // records_mutex_
  std::unique_ptr<sending_run> sender_;
  std::unique_ptr<receiving_steps> receiver_;
  std::unique_ptr<packet_handling> packets_;
  // Holds the run while it is registered; dropped at the run's end.
  vexa::refc_obj<options_state_callback> options_;

  // Set by start.
  std::string id_;
  std::string key_;
  std::string group_id_;
  bool sending_ = true;
  int32_t kind_ = k_simple;
  bool peer_initiated_ = false;
  bool pre_shutdown_ = false;

  // Read on the connection's thread too.
  std::atomic<bool> paused_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> finished_{false};
  std::atomic<int64_t> limit_bps_{0};

  // Counted by the connection from start until the run's end.
  std::atomic<bool> counted_{false};
  void uncount();

  // On the run's executor.
  bool cancel_remote_ = false;
  bool completed_ = false;
  bool done_reported_ = false;
  bool remote_reported_ = false;
  bool open_handed_over_ = false;
  bool options_held_ = false;
  int64_t code_ = -1;
  int64_t skipped_ = 0;
  std::string code_nice_;
  std::string status_;
  std::string progress_file_;
  std::string destination_;
  std::string file_hash_;
  std::string file_size_;

  // The answer the run waits for, failed by a cancel.
  vexa::rec_mutex answer_lock_;
  std::optional<vexa::fut<int>> answer_;  // answer_lock_
};

// The transfer id: the run number followed by a value unique to the run.
std::string make_transfer_id(int32_t run_number, int64_t unique);

}  // namespace ft_impl
