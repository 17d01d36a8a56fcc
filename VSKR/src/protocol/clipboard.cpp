#include "vskr/protocol/clipboard.h"

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/zstream.h"
#include "base/text/encoding.h"
#include "flags/item.h"
#include "vskr/engine/debug_log.h"
#include "vskr/protocol/vocabulary.h"

namespace vskr {
namespace {

const flag::item g_detect_first_empty_change("2018-11-26 LIB-961 detect first empty change in vskr clipboard", true);

const vexa::errlog g_log("clipboard");

vexa::refc_obj<clipboard_driver_ifc> no_clipboard_driver() { return {}; }

// Latin-1 bytes above ASCII would make the log line invalid UTF-8.
std::string printable(const std::string& latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (const char c : latin1) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      out += "\\x";
      xstd::push_hexchar(out, c);
    }
  }
  return out;
}

std::string latin1_to_utf8(const std::string& latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (const char c : latin1) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return out;
}

std::string inflate_text(const std::string& compressed) {
  netbuf out;
  vexa::zlib_decompress inflater(false, static_cast<int>(clipboard_inflate_limit));
  try {
    inflater.push(out, compressed.data(), compressed.size());
  } catch (const vexa::exception&) {
    // The wrapper says "push" for both a corrupt stream and one over the
    // limit; only the output size tells them apart.
    if (static_cast<size_t>(out.size()) > clipboard_inflate_limit) throw vexa::exception("clipboard text too large");
    throw;
  }
  return out.to_string();
}

}  // namespace

clipboard_driver::create_fn clipboard_driver::create = &no_clipboard_driver;

void clipboard_encode(clipboard_record& record, bool unicode, bool compressed) {
  if (!unicode) {
    std::wstring wide;
    xstd::llvm_convert_utf8_to_w(record.text, wide);
    record.text = strip_non_latin1(std::u32string(wide.begin(), wide.end()));
  }
  if (compressed) {
    netbuf out;
    vexa::zlib_compress deflater(false);
    deflater.push(out, record.text.data(), record.text.size());
    deflater.finish(out);
    record.text = out.to_string();
  }
}

void clipboard_decode(clipboard_record& record, bool unicode, bool compressed) {
  if (compressed) record.text = inflate_text(record.text);
  if (!unicode) {
    if (debug_on(debug::encoder)) g_log.log_fmt_s("converting from latin1:%1%", printable(record.text));
    record.text = latin1_to_utf8(record.text);
  }
}

void clipboard_tracker::set(const std::string& text) {
  reset_ = false;
  text_ = text;
}

bool clipboard_tracker::same_as(const std::string& text) const {
  if (reset_ && g_detect_first_empty_change.enabled()) return false;
  return text == text_;
}

void clipboard_tracker::reset() {
  reset_ = true;
  text_.clear();
}

void clear_local_clipboard() {
  const vexa::refc_obj<clipboard_driver_ifc> driver = clipboard_driver::create();
  if (driver) driver->set_text(std::string());
}

}  // namespace vskr
