// The viewer's clipboard exchange. It follows the viewer's keyboard focus:
// a text the remote side copied while the user worked in the viewer goes
// onto the local clipboard when the user leaves, and a text copied locally
// is read shortly after the user comes back and leaves with the next
// request.

#include <string>

#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/text/encoding.h"
#include "flags/item.h"
#include "vskr/protocol/messages.h"
#include "vskr/viewer/decoder.h"

namespace vskr {
namespace {

const flag::item g_flush_after_150ms("2021-02-19 LIB-1164 call show_focused_flush after 150ms", false);
const flag::item g_delay_input_after_clipboard("2021-02-19 LIB-1164 delay user inputs after clipboard", false);
const flag::item g_typing_needs_unicode_only("2019-01-24 LIB-984 type clipboard depends on unicode only", false);

const vexa::errlog g_log("decoder");
const vexa::errlog g_log_vskr("vskr_decoder");

// The most text sent as one cut text; the sharing side takes no more.
constexpr size_t k_max_sent_text = 1047552;
// The most characters typed from the clipboard.
constexpr size_t k_max_typed = 1000;

const char k_size_notice[] =
    "Text is too large to be copied to clipboard. The first 1MB of the data has been copied.";
const char k_typing_notice[] = "Clipboard text must be less than 1000 characters.";

}  // namespace

void decoder::set_clipboard_enabled(bool enabled) { post(&decoder::set_clipboard_enabled_, enabled); }

void decoder::type_clipboard() { post(&decoder::type_clipboard_); }

bool decoder::clipboard_available() const { return clipboard_active_ && control_allowed_ && clipboard_driver_; }

void decoder::clipboard_received(clipboard_record record) {
  if (!clipboard_active_ || !control_allowed_) return;
  clipboard_decode(record, unicode_clipboard_, zip_clipboard_ && (record.flags & cut_text_compressed));
  received_text_ = std::move(record.text);
  received_pending_ = true;
}

void decoder::append_clipboard(stream_out& out) {
  if (!outgoing_pending_) return;
  outgoing_pending_ = false;
  clipboard_record record{outgoing_text_, 0, cut_text_kind::client};
  g_log.log("sending clipboard");
  if (record.text.size() > k_max_sent_text) {
    record.text.resize(k_max_sent_text);
    if (size_notice_allowed_) {
      size_notice_allowed_ = false;
      transport_->message(k_size_notice);
    }
  }
  if (zip_clipboard_) record.flags = cut_text_compressed;
  clipboard_encode(record, unicode_clipboard_, zip_clipboard_);
  write_cut_text(out, record);
}

void decoder::clipboard_focus_changed(bool gained) {
  outgoing_pending_ = false;
  if (gained) {
    // A text that came while the viewer was not in use is not applied.
    received_pending_ = false;
    if (clipboard_available()) {
      ++input_hold_;
      post_after(g_flush_after_150ms.enabled() ? 150 : 300, &decoder::check_local_clipboard);
    }
    return;
  }
  if (received_pending_) {
    received_pending_ = false;
    g_log_vskr.log("setting clipboard");
    clipboard_driver_->set_text(received_text_);
  }
}

void decoder::check_local_clipboard(int32_t) {
  if (focused_ && clipboard_driver_) {
    std::string text;
    if (clipboard_driver_->get_text(text)) {
      g_log.log("have clipboard");
      outgoing_text_ = std::move(text);
      outgoing_pending_ = true;
    }
  }
  --input_hold_;
  if (!g_delay_input_after_clipboard.enabled()) return;
  if (clipboard_active_ && control_allowed_) {
    // The text reaches the remote side ahead of the keys and clicks the
    // user made in the viewer meanwhile.
    netbuf message;
    stream_out_nb out(&message);
    append_clipboard(out);
    out.commit();
    held_input_.prepend_move(message);
  }
  flush_held_input();
}

void decoder::set_clipboard_enabled_(bool enabled) {
  clipboard_active_ = enabled;
  if (!enabled && (protocol_state_ == state_messages || protocol_state_ == state_update)) {
    g_log.log("clearing clipboard");
    received_pending_ = false;
    outgoing_pending_ = false;
    netbuf message;
    stream_out_nb out(&message);
    write_cut_text(out, {std::string(), 0, cut_text_kind::client});
    out.commit();
    send_now(message);
    if (clipboard_driver_) clipboard_driver_->set_text(std::string());
  }
  transport_->clipboard_enabled(clipboard_active_);
}

void decoder::type_clipboard_() {
  if (protocol_state_ != state_messages && protocol_state_ != state_update) return;
  const bool permitted = control_allowed_ && (g_typing_needs_unicode_only.enabled() ? unicode_keys_ : unicode_enabled());
  if (!permitted) {
    vexa::fmt line("not enabled; %1%, %2%");
    vexa::fmt_add_bool(line, control_allowed_);
    vexa::fmt_add_bool(line, unicode_keys_);
    g_log_vskr.log(line.str());
    return;
  }
  std::string text = outgoing_text_;
  if (clipboard_driver_ && clipboard_driver_->get_text(text)) {
    g_log_vskr.log_fmt_i("got clipboard: %1%", static_cast<int>(text.size()));
    outgoing_text_ = text;
    outgoing_pending_ = true;
  }
  std::wstring points;
  xstd::llvm_convert_utf8_to_w(text, points);
  if (points.size() > k_max_typed) {
    if (typing_notice_allowed_) {
      typing_notice_allowed_ = false;
      transport_->message(k_typing_notice);
    }
    points.resize(k_max_typed);
  }
  for (const wchar_t point : points) handle_key(key_method_unicode, false, static_cast<uint32_t>(point));
}

}  // namespace vskr
