#pragma once

#include <cstdint>
#include <string>

#include "vskr/codec/pixel_format.h"
#include "vskr/codec/stream.h"

namespace vskr {

// The handshake of the streaming protocol, one step per function. The
// sharing side speaks first; each step reads one whole message of the
// peer, checks it, logs it and writes the answer. A step that throws
// vskr::incomplete has written nothing and is run again from its start;
// the other failures are vexa::exception with the texts below. The caller
// keeps the protocol state.

// The ServerInit message.
struct server_init {
  uint32_t width = 0;
  uint32_t height = 0;
  pixel_format format;
  std::string name;

  friend bool operator==(const server_init& a, const server_init& b) {
    return a.width == b.width && a.height == b.height && pixel_format_equal(a.format, b.format) && a.name == b.name;
  }
};

// --- Viewer ------------------------------------------------------------------

// Reads the sharing side's version and answers with it, clamped to at most
// 3.9. Returns whether compact integers are allowed (the answer is exactly
// 3.9). Throws "invalid init string" and "unsupported protocol" (below 3.7).
bool viewer_read_version(stream_in& in, stream_out& out);
// Reads the offered security types and chooses None. Throws "no auth
// scheme" and "unsupported auth scheme".
void viewer_read_security_types(stream_in& in, stream_out& out);
// Reads the security result and sends ClientInit (shared). Throws
// "invalid authResult".
void viewer_read_security_result(stream_in& in, stream_out& out);
// Reads ServerInit; all integers are plain. Throws "string too long" for a
// name above the wire length limit.
server_init viewer_read_server_init(stream_in& in);

// --- Sharing side ------------------------------------------------------------

// Writes the version text of 3.9, the first bytes of the connection.
void server_write_version(stream_out& out);
// Reads the viewer's version and offers the one security type None.
// Returns whether compact integers go into the updates (the viewer said
// exactly 3.9). Throws "invalid protocol string".
bool server_read_version(stream_in& in, stream_out& out);
// Reads the chosen security type and writes the result. Throws "invalid
// authentication string" after writing the failure result and its reason.
void server_read_security_type(stream_in& in, stream_out& out);
// Reads ClientInit and returns its shared flag, which is only logged.
bool server_read_client_init(stream_in& in);
void server_write_init(stream_out& out, const server_init& init);

// The desktop name of ServerInit from the system's host name: the part
// after the first '.', a backslash, and the part before it.
std::string desktop_name_of(const std::string& host_name);

}  // namespace vskr
