#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/net-buffers/netbuf.h"
#include "common/texts/tr_callback.h"
#include "filexfer/dialog_args.h"
#include "filexfer/file.h"
#include "filexfer/sync_records.h"

namespace ft_impl {

// What the steps that settle a receiving run's destination and create its
// files need of the run. The run object implements it; every call comes
// on the run's own thread.
class receiving_run {
public:
  enum kind_type : int32_t {
    k_simple = 0,        // into a new work folder inside the chosen one
    k_sync = 1,          // synchronising, straight into the chosen folder
    k_file_manager = 2,  // a file manager's copy, straight into the folder
  };

  virtual ~receiving_run() = default;
  virtual kind_type kind() = 0;
  // "run.id_" followed by the run number.
  virtual std::string state_id() = 0;
  // Asks the run's person.
  virtual ft::questions& asker() = 0;
  // An acknowledgement with the reason and its argument to the peer.
  virtual void send_ack(int64_t reason, const netbuf& argument) = 0;
  // The run stops here with the reason (its local end).
  virtual void handle_abort(int64_t reason, const netbuf& argument) = 0;
  // The bytes the sender announced for the whole run, and those done.
  virtual uint64_t total_size() = 0;
  virtual uint64_t progress() = 0;
  // Publishes the run's "destination" state value.
  virtual void publish_destination(const std::string& folder) = 0;

  // The current file: its target path and header; the run keeps the path
  // in step with the relative name.
  virtual received_file& current() = 0;
  // The current file's name relative to the destination, "/" separated.
  virtual std::string relative_name() = 0;
  // Changes it, and the target path with it.
  virtual void set_relative_name(const std::string& name) = 0;
  // Where the current file is held open while it is received.
  virtual std::unique_ptr<ft::file>& open_file() = 0;
  // A part file was made for the current file.
  virtual void set_part_file_created() = 0;
  // The current file is skipped: its chunks are dropped, its size counts
  // as done (progress and meter) and "progress.done" is published.
  virtual void skip_file(uint64_t size) = 0;
  virtual bool cancelled() = 0;
  // The run stops (cancelled) as the person asked here or on the peer.
  virtual void cancel_run(bool remote) = 0;
  // The peer announced that it stops its runs before it shuts down.
  virtual bool peer_pre_shutdown() = 0;
  // The peer started the transfer without showing its dialogs there: the
  // questions go to the peer.
  virtual bool dialogs_on_peer() = 0;
  virtual vexa::tr_callback& translator() = 0;
};

// What the person chose about a target name that is taken.
enum class conflict_action : int32_t {
  k_cancel = 0,
  k_yes = 1,  // save under another name
  k_no = 2,   // replace
};

// Makes the current file's part file. 0 when it was made; 1 when the file
// is skipped or the run was stopped. Simple and sync runs ask the person to
// retry, skip or cancel while it cannot be made; file-manager runs stop
// with reason 4. size: the file's size, -1 to take it from the header.
int32_t OpenTargetFile(receiving_run& run, int64_t size);
// The retry question about a part file that cannot be made: the action.
std::string ask_retry_create(receiving_run& run, const std::string& target, const std::string& error);
// The action of a message box's answer; "cancel" for a failed question.
std::string RepeatFileCreate(const quorjson::element* answer, const std::string& failure);
// At the end of a file-manager copy whose target name is taken: asks the
// person and does what they chose; 0 done, -1 failed.
int32_t ask_conflict(receiving_run& run);
conflict_action conflict_from_answer(const quorjson::element* answer);
// Puts the part file named after target in place as the person chose: 0
// done (or cancelled), -1 failed.
int32_t apply_conflict_action(receiving_run& run, std::string target, conflict_action action);

// Tells the peer the reason, with text as its argument where the reason
// stops the run, and for every reason but 0, 20 and 21 stops the run here
// too.
void stop_with_text(receiving_run& run, int64_t reason, const std::string& text);
// The same with the argument as it is.
void stop_run(receiving_run& run, int64_t reason, const netbuf& argument = {});

}  // namespace ft_impl
