#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"

// A user's own job manager reached through the socket "sock" in the user's
// job manager folder (before 10.10): a one-shot job submitted there runs a
// command inside that user's login session. Lines go to the log component
// "launchd".
//
// Messages both ways are a 16-byte header (magic 0xD2FEA02366B39A41, then
// the whole message's length, header included, both 64-bit little-endian)
// and one encoded value: a 24-byte record of three 64-bit little-endian
// words (type, 0, value) and, for strings, arrays and dictionaries, data
// after it.

namespace osx::launchd {

// Value types of the records.
enum : uint64_t {
  k_type_dictionary = 1,
  k_type_array = 2,
  k_type_boolean = 6,
  k_type_string = 7,
  k_type_error = 9,  // replies only: value is the job manager's error number
};

inline constexpr uint64_t k_message_magic = 0xD2FEA02366B39A41ULL;
inline constexpr size_t k_header_size = 16;
inline constexpr size_t k_record_size = 24;
// A reply declaring more than this is refused before it is read.
inline constexpr uint64_t k_reply_limit = 1024 * 1024;

// The label of every job submitted this way: at most one such job exists in
// a user's job manager.
inline constexpr const char k_submitted_label[] = "lhvthuqdpi.eangrcknc";

// One record: type, 0, value.
netbuf pack_header(uint64_t type, uint64_t value);
// Record (type string, byte length), the bytes, one zero byte and zeros up
// to the next multiple of 8: (length + 8) rounded down to a multiple of 8
// data bytes in all.
netbuf pack_string(const std::string& text);
// Record (type, element count), one zero slot of 8 bytes per element, then
// the elements in order. type is k_type_array, or k_type_dictionary for the
// key, value, ... list of a dictionary.
netbuf pack_array(const std::vector<netbuf>& elements, uint64_t type = k_type_array);
// The entries in byte-wise key order as key string, value, ...: a
// dictionary record whose value is twice the entry count.
netbuf pack_dict(const std::map<std::string, netbuf>& entries);
netbuf pack_boolean(bool value);

// The two messages the daemon sends: removal of the submitted job, and its
// submission as a one-shot job running program_arguments.
netbuf remove_message();
netbuf submit_message(const std::vector<std::string>& program_arguments);

// The first record of a reply.
struct reply_record {
  uint64_t type = 0;
  uint64_t reserved = 0;
  uint64_t value = 0;

  bool operator==(const reply_record&) const = default;
};

// How many more bytes the reply begun in received needs before it is whole
// (0 once it is; 16 - size while the header is incomplete). Throws
// vexa::exception ("send_to_sock") for a wrong magic or a declared length
// of 16 or less or above k_reply_limit.
uint64_t reply_bytes_missing(const std::string& received);
// The first record of a whole reply (header included), of any type.
// Throws vexa::exception as reply_bytes_missing does, and "pop" when the
// reply is not whole or fewer than 24 bytes follow its header.
reply_record reply_record_of(const std::string& reply);

// One request and its reply on the socket at socket_path, connected as uid:
// a helper process takes uid's identity to make the connection and hands it
// back, so this process never stops being root. Logs "rpc to %1%", the
// reply's record as "received %1%-%2%-%3%" and a non-zero error number as
// "launchd error %1%", then pauses 100 ms on the relative clock. Throws
// vexa::exception on every failure: "send_to_sock", with "connect" and
// "cannot connect", "sendmsg" and "while sending to launchd", "recvmsg" and
// "while receiving from launchd", the reply checks above, or
// "launchd_call" when the reply's record is not an error number.
void send_to_sock(uint32_t uid, const std::string& socket_path, const netbuf& body);

// Runs program_arguments as a one-shot job in uid's job manager: removes a
// leftover job, submits it, removes it again. Without a job manager folder
// of uid's, logs "session not found" and sends nothing. Failures are logged
// (a failed submission as "err %1%"); only an unexpected failure of the
// submission (not a vexa::exception) reaches the caller, as does a failure
// to list the sessions.
void submit_job(uint32_t uid, const std::vector<std::string>& program_arguments);

}  // namespace osx::launchd
