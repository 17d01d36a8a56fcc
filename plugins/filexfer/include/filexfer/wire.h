#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/net-buffers/netbuf.h"

// The packets of one transfer between the two runs, in the field codec of
// base/packet.h. Every packet ends with the transfer id and its type; the
// dispatcher takes both off before a run sees the rest, so the readers here
// take a packet without them. Readers throw the codec's vexa::exception on
// a short or ill-typed packet; no count read from the packet allocates
// anything.

namespace ft::wire {

enum packet_type : int64_t {
  k_open = 0,          // opens the receiving run
  k_file_header = 1,   // sending run to receiving run
  k_data_chunk = 2,    // sending run to receiving run
  k_ack = 3,           // either way: acknowledgement, control or stop reason
  k_options = 4,       // receiving run to sending run: pause or limit
  k_md5_answer = 5,    // sending run to receiving run
  k_saved_report = 60  // receiving run to sending run, at its end
};

// Reasons of an acknowledgement; 0, 20 and 21 control the run, the others
// stop it on both sides.
enum reason : int64_t {
  k_ok = 0,                 // ready, or the chunk that asked for it arrived
  k_invalid_message = 1,    // the run's role cannot take the packet
  k_user_aborted = 2,       // a user or the session's stop cancelled
  k_eot = 3,                // end of transfer
  k_cannot_create_file = 4,
  k_cannot_read_file = 5,
  k_cannot_create_directory = 6,
  k_disabled = 7,           // argument: the text why
  k_no_transfer = 8,
  k_all_full = 9,
  k_cannot_write_file = 10,
  k_invalid_md5 = 11,       // a chunk failed its sequence, size or CRC check
  k_skip_file = 20,         // argument: the offset to go on from; none skips the file
  k_get_md5 = 21            // argument: the length to hash; none hashes the whole file
};

// The "code" a run publishes when it stops with the reason.
std::string reason_text(int64_t reason);
// Reasons 0, 20 and 21 steer the run; every other one ends it.
bool is_control(int64_t reason);

// Appends the transfer id and the type, which end every packet.
void push_envelope(netbuf& packet, const std::string& id, int64_t type);

struct file_header {
  bool is_file = true;
  std::string name;  // relative to the sending run's base folder, "/" between components
  uint64_t size = 0;
  // Synchronising runs only.
  int64_t modified = 0;  // seconds since 1970
  int64_t changed = 0;   // status change, seconds since 1970
  bool directory_mark = false;
};

// sync adds the times and the directory mark; without slash_names the name
// travels with "\\" for "/".
netbuf write_file_header(const file_header& header, const std::string& id, bool sync, bool slash_names);
file_header read_file_header(netbuf packet, bool sync, bool slash_names);

struct data_chunk {
  bool ack_request = false;
  // With compression on: the marker ("z" for zlib data) and the raw count.
  std::optional<std::string> marker;
  int32_t raw_count = 0;
  netbuf data;
  // Absent only in chunks of older senders.
  std::optional<uint64_t> sequence;
  uint32_t crc = 0;
};

// compressed writes the marker "z" and raw_count.
netbuf write_data_chunk(const data_chunk& chunk, const std::string& id, bool compressed);
data_chunk read_data_chunk(netbuf packet, bool compressed);

// argument: fields already encoded, or empty.
netbuf write_ack(const std::string& id, int64_t reason, const netbuf& argument = {});
// The control argument of reasons 20 and 21: an offset or a length.
netbuf offset_argument(uint64_t value);
// The stop text of a stopping reason, as a C-string field.
netbuf text_argument(const std::string& text);

netbuf write_pause(const std::string& id, bool paused);
netbuf write_limit(const std::string& id, int64_t limit_bps);

// digest: the 16 raw bytes.
netbuf write_md5_answer(const std::string& id, uint64_t length, const std::string& digest);
// The digest; the length after it is not read.
std::string read_md5_answer(netbuf packet);

struct saved_report {
  int64_t status = 0;  // 1 saved, 2 cancelled
  // Whether the writing side cancelled it itself; sent by newer peers.
  std::optional<bool> cancelled_here;
};

netbuf write_saved_report(const saved_report& report, const std::string& id);
saved_report read_saved_report(netbuf packet);

}  // namespace ft::wire
