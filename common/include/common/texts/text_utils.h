#pragma once

#include <string>

// Small text services of the session layer: the UTF-8 check, the repair of
// log text that arrives from the peer, and the address of the page on which
// a session code is entered. None of them throws; failures are logged and
// give the fixed result each one states.

namespace quor_lumvar {

// Whether the bytes of text from offset to the end are well-formed UTF-8 as
// the Unicode Standard defines it (no overlong forms, no surrogates, nothing
// above U+10FFFF, no sequence cut off at the end). When they are not,
// bad_offset is the offset of the first byte of the first ill-formed
// sequence. An offset below 0 or past the end is logged and gives false
// with bad_offset untouched; an offset equal to the length gives true.
bool is_utf8_valid(const std::string& text, int offset, int& bad_offset);

// Makes line well-formed UTF-8 by replacing, one at a time, the first byte
// of each ill-formed sequence with "?". True when the line was well-formed
// already (it is then unchanged).
bool cleanup_log_line(std::string& line);

// Cleans each line of a log text (line ends CR, LF or CR LF) and logs every
// line that needed it. When any did, the text becomes the lines joined with
// CR LF, without a line end after the last; otherwise it stays as it was,
// line ends included.
void cleanup_log_lines(std::string& text);

// The join page for the session code that a download link carries in its
// "cmdline" parameter (the argument after "--connect"): scheme, host (with
// "www-<anything>." made "www."), the link's port unless it is the scheme's
// usual one, then "/join/" and the code. "" when the link or host is empty
// or the link holds no code.
std::string get_join_page_url(const std::string& download_link, const std::string& host);

}  // namespace quor_lumvar
