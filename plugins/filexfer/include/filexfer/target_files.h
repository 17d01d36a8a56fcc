#pragma once

#include <cstdint>
#include <string>

#include "base/netbuf.h"
#include "filexfer/dialog_args.h"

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
};

// Tells the peer the reason, with text as its argument where the reason
// stops the run, and for every reason but 0, 20 and 21 stops the run here
// too.
void stop_with_text(receiving_run& run, int64_t reason, const std::string& text);
// The same with the argument as it is.
void stop_run(receiving_run& run, int64_t reason, const netbuf& argument = {});

}  // namespace ft_impl
