// How a run stops and ends: the stop reason, the cancel, the peer's
// saved-files report, the audit events and the run's last state.

#include <string>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "base/text/markup.h"
#include "base/threads/locks.h"
#include "common/plugin-host/plugin_translator.h"
#include "filexfer/audit.h"
#include "filexfer/flags.h"
#include "filexfer/sending_run.h"
#include "filexfer/transfer_impl.h"
#include "filexfer/wire.h"

namespace ft_impl {

namespace {

// Takes a transfer from its first stop signal to its last state, on the sending and the receiving
// side. A stop stores its reason, cancels the run unless it was the normal end, and posts the
// closing step. A receiver with a destination then reports saved or cancelled to the peer and
// waits for the host's answer before it completes; a sender records done only when that report
// arrives. Per-file audit records can be held back while a run is busy, and they are written ahead
// of any later record.
quorjson::element text_map(const std::vector<std::pair<std::string, std::string>>& members) {
  quorjson::element map;
  map.make_object();
  for (const auto& [key, value] : members) map[key].make_string() = value;
  return map;
}

// Any role other than "desk", an empty one included, gives "desk".
std::string other_role(const std::string& role) { return role == "desk" ? "client" : "desk"; }

}  // namespace

void transfer_impl::HandleAbort(int64_t reason, const netbuf& argument, bool remote) {
  // The first stop wins: a later one changes neither the reason nor the cancel state, and posts no
  // second finish_run.
  if (finished_) return;
  log_.log(vexa::fmt("HandleAbort %1%").add(std::to_string(reason)).str());
  finished_ = true;
  session_->add_transfer(
      vexa::refc_obj<ft::transfer_ifc>(new ignore_data_packets(vexa::refc_obj<transfer_impl>(this))));
  paused_ = false;
  set_status("done_net");
  if (reason != ft::wire::k_eot) {
    std::string stop_text;
    if (ft::flags::expand_stop_reason.enabled() && !ft::wire::is_control(reason) && !argument.empty()) {
      // Popping consumes the buffer, so it works on a copy of the caller's argument.
      netbuf rest = argument;
      try {
        vexa_packet<std::string>::pop(rest, stop_text);
        log_.log_fmt_s("nice abort: %1%", stop_text);
      } catch (const vexa::exception&) {
        // An argument that cannot be read costs only the peer's wording; the run still stops with
        // the numeric reason.
        stop_text.clear();
      }
    }
    // The code and the text are stored before cancel_run, because the cancel's audit records and
    // chat notice read both.
    code_ = reason;
    publish("code", ft::wire::reason_text(reason));
    if (!stop_text.empty()) {
      code_nice_ = stop_text;
      publish("code_nice", stop_text);
      if (!peer_initiated_) {
        // In this side's words where the package has them; the peer's words
        // go into marked-up text as text, never as markup.
        try {
          std::string shown = plugin::get_translator()->translate("filexfer", stop_text.c_str());
          if (shown.empty()) shown = stop_text;
          session_->root().call("message.async", text_map({{"text", ::escape_html(shown)}}));
        } catch (...) {
        }
      }
    }
    cancel_run(remote);
  }
  publish_options();
  // The reference keeps the run alive until the posted step has run.
  const vexa::refc_obj<transfer_impl> self(this);
  post([self] { self->finish_run(); });
}

void transfer_impl::cancel_run(bool remote) {
  // Both HandleAbort and on_saved_report can come here; the exchange lets one of them through, so
  // the cancel is recorded once and keeps the origin given first. The flag is also set before
  // fail_answer looks for a wait, the counterpart of the check in wait_answer: whichever side
  // comes second sees the other.
  if (cancelled_.exchange(true)) return;
  fail_answer();
  cancel_remote_ = remote;
  cancel_events(remote);
}

void transfer_impl::cancel_events(bool remote) {
  audit_event("cancel", 2, remote);
  audit_event("cancel", 1, remote);
}

void transfer_impl::post_stop_notice() {
  // A person cancelled, or the run stopped here on a fault, which is no
  // one's cancel: then the chat says why.
  if (code_ < 0 || code_ == ft::wire::k_user_aborted) {
    session_->post_chat_notice("has cancelled File Transfer.");
    return;
  }
  // Text sent along with the stop is preferred to the standard wording for the code.
  const std::string why = code_nice_.empty() ? ft::wire::reason_text(code_) : code_nice_;
  session_->post_chat_notice("[output=html]has stopped File Transfer:<_arg _T=\"reason\">%1</_arg>",
                             {{"%1", ::escape_html(why)}});
}

void transfer_impl::file_finished(const std::string& hash_hex, int64_t bytes) {
  // Hash and size are stored first, since audit_event takes them from these fields for a "finish".
  file_hash_ = hash_hex;
  file_size_ = std::to_string(bytes);
  audit_event("finish", 2, false);
}

void transfer_impl::skip_entry(const std::string& name, skip_cause cause) {
  log_.log_fmt_s("skipping %1%", name);
  publish("skipped", ++skipped_);
  const char* notice = cause == skip_cause::link
                           ? "[output=html]has skipped a link, which is not followed:<_arg _T=\"file_name\">%1</_arg>"
                           : "[output=html]has skipped a file that could not be read:<_arg _T=\"file_name\">%1</_arg>";
  // The name goes into marked-up text.
  session_->post_chat_notice(notice, {{"%1", ::escape_html(name)}});
}

void transfer_impl::audit_event(const std::string& event, int level, bool remote) {
  // Once "done" is on record the run's audit trail is closed: a cancel that comes later adds no
  // record and no chat notice.
  if (done_reported_) return;
  try {
    const std::string role = session_->role_name();
    // Origin is the side that started the transfer, except for cancel, pause and continue, where
    // it is the side that acted. On a "desk" whose peer began the run, "start" has origin
    // "client", while a cancel made here has "desk".
    std::string origin = peer_initiated_ ? other_role(role) : role;
    if (event == "cancel" || event == "pause" || event == "continue") origin = remote ? other_role(role) : role;
    // The target is the receiving side: a sending "desk" gives "client".
    const std::string target = sending_ ? other_role(role) : role;
    const bool finish = event == "finish";
    // The fields keep the last file's values, so other events must leave them out.
    const std::string hash = finish ? file_hash_ : "";
    const std::string size = finish ? file_size_ : "";
    std::string reason;
    if (event == "cancel") {
      reason = code_nice_;
      // Without a text, codes 1 to 21 get their standard wording, apart from the normal end and
      // control codes; for other codes the reason stays empty.
      if (reason.empty() && code_ > 0 && code_ < 22 && code_ != ft::wire::k_eot && !ft::wire::is_control(code_)) {
        reason = ft::wire::reason_text(code_);
      }
    }
    const std::string operation = sending_ ? "send" : "recv";
    const std::string transfer_id = std::to_string(number_);
    const bool per_file = event == "start" || event == "finish";
    const auto audit = session_->audit_object();
    if (level == 2) {
      // What waits comes before the chat line too.
      if (!per_file) write_held_records();
      if (event == "cancel" && !remote) post_stop_notice();
      if (event == "done" && !sending_) session_->post_chat_notice("has received file(s).");
      // Checked only after the chat lines, which are due even when there is no audit object.
      if (!audit) return;
      ft_audit::record_values values{{"event_group_id", group_id_},
                                     {"type", "transfer"},
                                     {"state", event},
                                     {"source", progress_file_},
                                     {"destination", destination_},
                                     {"target", target},
                                     {"origin", origin},
                                     {"operation", operation},
                                     {"transfer_id", transfer_id},
                                     {"file_hash", hash},
                                     {"file_size", size},
                                     {"reason", reason}};
      // The closure owns its values, because a held record is written later, when the fields may
      // already describe the next file.
      deliver_record(per_file, [audit, values = std::move(values)] { audit->write(2, values); });
    } else if (audit) {
      ft_audit::record_values values{{"event_group_id", group_id_},
                                     {"type", "transfer"},
                                     {"state", event},
                                     {"target", target},
                                     {"origin", origin},
                                     {"operation", operation},
                                     {"transfer_id", transfer_id},
                                     {"file_size", size}};
      deliver_record(per_file, [audit, values = std::move(values)] { audit->write(1, values); });
    }
  } catch (const vexa::exception& e) {
    // A failing audit must not stop the transfer, so errors end here in the log.
    log_.log_fmt_s("audit event failed: %1%", e.description());
  } catch (...) {
    log_.log("audit event failed");
  }
}

transfer_impl::record_hold::record_hold(transfer_impl& run) : run_(run) {
  const std::lock_guard<std::mutex> hold(run_.records_mutex_);
  ++run_.record_holds_;
}

transfer_impl::record_hold::~record_hold() {
  {
    const std::lock_guard<std::mutex> hold(run_.records_mutex_);
    // Holds may overlap; only the release that brings the count to zero writes the records.
    if (--run_.record_holds_ > 0) return;
  }
  // Called after the block has released records_mutex_, which write_held_records locks again; a
  // std::mutex cannot be taken twice by one thread.
  run_.write_held_records();
}

void transfer_impl::deliver_record(bool per_file, std::function<void()> write) {
  {
    const std::lock_guard<std::mutex> hold(records_mutex_);
    if (per_file && record_holds_ > 0) {
      held_records_.push_back(std::move(write));
      return;
    }
  }
  // Taken around both calls so that no other thread's record gets between the held ones and this
  // one. write_held_records takes the same lock again, so it has to be recursive.
  const vexa::rec_lock writing(records_writer_);
  write_held_records();
  write();
}

void transfer_impl::write_held_records() {
  // Held across taking the list and its writes: a record of another thread
  // that came later can neither find the list empty before those before it
  // are written nor pass them.
  const vexa::rec_lock writing(records_writer_);
  std::vector<std::function<void()>> waiting;
  {
    const std::lock_guard<std::mutex> hold(records_mutex_);
    waiting.swap(held_records_);
  }
  for (const auto& write : waiting) {
    // Each write has its own handler: one failure does not lose the records after it, and nothing
    // from a write escapes into the destructor of record_hold, where it would end the process.
    try {
      write();
    } catch (const vexa::exception& e) {
      log_.log_fmt_s("audit event failed: %1%", e.description());
    } catch (...) {
      log_.log("audit event failed");
    }
  }
}

void transfer_impl::finish_run() {
  publish("progress.done", progress());
  if (!sending_ && receiver_ && !destination_.empty()) {
    set_status("finalize");
    const vexa::refc_obj<transfer_impl> self(this);
    receiver_->close_and_ask([self] { self->saved_and_cleaned(); });
    return;
  }
  complete();
}

// After the last file of a receiving run: the peer learns whether the files
// were kept, the GUI is told, and what the run left behind goes.
void transfer_impl::saved_and_cleaned() {
  ft::wire::saved_report report;
  report.status = cancelled_ ? 2 : 1;
  // Left unset while the flag is off, and the sender then takes the cancel as the peer's. When
  // set, it is true only for a cancel made on this side, which the sender in turn records as
  // remote.
  if (ft::flags::saved_cancel_origin.enabled()) report.cancelled_here = cancelled_ && !cancel_remote_;
  session_->send_packet(ft::wire::write_saved_report(report, id_));
  quorjson::element argument;
  argument.make_string() = state_id();
  const vexa::refc_obj<transfer_impl> self(this);
  vexa::fut<quorjson::element> answer;
  try {
    answer = session_->node().call("transfer_done_saved_", argument, true);
  } catch (const vexa::exception& e) {
    // A call that fails at once becomes a failed answer, so clean-up and completion still follow
    // the one path through wait_answer.
    answer.set_exception(e);
  }
  wait_answer(answer, [self] {
    self->receiver_->clean_up();
    self->complete();
  });
}

void transfer_impl::complete() {
  publish_options();
  completed_ = true;
  if (skipped_ > 0) log_.log(vexa::fmt("done with %1% skipped").add(std::to_string(skipped_)).str());
  set_status("done");
  // A sender does not report here: it waits for the peer's saved report, handled in
  // on_saved_report.
  if (!sending_ && !cancelled_) report_done();
  try {
    // A failed notification is ignored so that the file is still closed and the run uncounted.
    session_->root().call("transfer_completed_notify", text_map({{"transfer_id", key_}}), true);
  } catch (...) {
  }
  if (sender_) sender_->close_file();
  uncount();
}

void transfer_impl::report_done() {
  if (done_reported_) return;
  audit_event("done", 1, false);
  audit_event("done", 2, false);
  // Set after both events, since audit_event drops everything once this is true.
  done_reported_ = true;
}

void transfer_impl::on_saved_report(const netbuf& packet) {
  if (!sending_) return;
  const ft::wire::saved_report report = ft::wire::read_saved_report(packet);
  log_.log(vexa::fmt("got notification status %1%").add(std::to_string(report.status)).str());
  // An unknown status is ignored without using up the one report that counts.
  if ((report.status != 1 && report.status != 2) || remote_reported_) return;
  remote_reported_ = true;
  publish("remote", report.status == 1 ? "saved" : "cancel");
  if (report.status == 1) {
    report_done();
  } else {
    // An older peer does not say who cancelled: the peer. A run that was
    // stopped here has its cancel on record already.
    cancel_run(report.cancelled_here.value_or(true));
  }
}

void transfer_impl::wait_answer(vexa::fut<quorjson::element> answer, std::function<void()> then) {
  // The run waits on a future of its own, which a cancel may fail; the
  // host's future stays the host's to set.
  vexa::fut<int> waited;
  {
    const vexa::rec_lock hold(answer_lock_);
    answer_ = waited;
  }
  // The outcome of the answer is not looked at; the wait only needs to end. If a cancel has
  // already failed the future, an exception from this late set is dropped.
  auto answered = [waited]() mutable {
    try {
      waited.set(1);
    } catch (...) {
    }
  };
  answer.then(vexa::executor::immediate(), vexa::runnable_of(std::move(answered)));
  // A cancel that came before the wait began fails it at once.
  if (cancelled_) fail_answer();
  const vexa::refc_obj<transfer_impl> self(this);
  auto go_on = [self, then = std::move(then)] {
    {
      const vexa::rec_lock hold(self->answer_lock_);
      // Cleared so that a later cancel finds no wait to fail. This can run inside fail_answer,
      // which holds the same lock while it sets the exception.
      self->answer_.reset();
    }
    // Posted rather than called, so the continuation does not run under fail_answer's lock.
    self->post(then);
  };
  waited.then(vexa::executor::immediate(), vexa::runnable_of(std::move(go_on)));
}

void transfer_impl::fail_answer() {
  const vexa::rec_lock hold(answer_lock_);
  // With no wait registered there is nothing to do; one that starts after a cancel fails itself in
  // wait_answer.
  if (!answer_) return;
  try {
    answer_->set_exception(vexa::exception("clearing"));
  } catch (...) {
  }
}

}  // namespace ft_impl
