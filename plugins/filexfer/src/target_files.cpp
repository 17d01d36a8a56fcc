#include "filexfer/target_files.h"

#include <string>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/text/markup.h"
#include "filexfer/flags.h"
#include "filexfer/part_files.h"
#include "filexfer/wire.h"
#include "flags/item.h"

namespace ft_impl {

namespace {

flag::item audit_notice("2020-11-03 QUORLUMVAR-5573 add notice for file transfer audit log level", true);

const vexa::errlog& open_log() {
  static const vexa::errlog instance("OpenTargetFile");
  return instance;
}

// A message box request: through the peer when its person started the
// transfer without dialogs of its own.
quorjson::element post_message_box(receiving_run& run, const quorjson::element& request) {
  const char* handler = run.dialogs_on_peer() ? "message.remote" : "message.async";
  return run.asker().ask(ft::questions::k_session, handler, request);
}

}  // namespace

void stop_run(receiving_run& run, int64_t reason, const netbuf& argument) {
  run.send_ack(reason, argument);
  if (!ft::wire::is_control(reason)) run.handle_abort(reason, argument);
}

void stop_with_text(receiving_run& run, int64_t reason, const std::string& text) {
  using namespace ft::wire;
  netbuf argument;
  if (ft::flags::expand_stop_reason.enabled() && reason != k_ok && reason != k_eot && reason != k_skip_file &&
      reason != k_get_md5) {
    argument = text_argument(text);
  }
  stop_run(run, reason, argument);
}

int32_t OpenTargetFile(receiving_run& run, int64_t size) {
  using namespace ft::wire;
  for (;;) {
    const std::string target = run.current().target_path;
    std::string error;
    if (create_part_file(run.open_file(), target, &error)) {
      run.set_part_file_created();
      return 0;
    }
    if (run.peer_pre_shutdown() && run.cancelled()) {
      stop_run(run, k_user_aborted);
      return 1;
    }
    if (size == -1) {
      try {
        size = static_cast<int64_t>(read_header_size(run.current().header));
      } catch (const vexa::exception&) {
        size = 0;
      }
    }
    if (run.kind() == receiving_run::k_file_manager) {
      open_log().log("cannot create file");
      if (ft::flags::slash_names.enabled() && error.find("lock") != std::string::npos) {
        stop_with_text(run, k_cannot_create_file, "File could not be created.");
      } else if (ft::flags::repeat_create_on_remote.enabled()) {
        stop_with_text(run, k_cannot_create_file, "This file transfer is already in progress.");
      } else {
        stop_run(run, k_cannot_create_file);
      }
      return 1;
    }
    const std::string action = ask_retry_create(run, target, error);
    if (action == "retry") continue;
    if (action == "skip" || action == "ignore") {
      open_log().log_fmt_s("skip %1%", target);
      run.skip_file(static_cast<uint64_t>(size));
      run.send_ack(k_skip_file, {});
      return 1;
    }
    stop_run(run, k_user_aborted);
    return 1;
  }
}

std::string ask_retry_create(receiving_run& run, const std::string& target, const std::string& error) {
  // The target carries the peer's name into marked-up text.
  const std::string shown = ::escape_html(target);
  if (!ft::flags::repeat_create_on_remote.enabled()) {
    const std::map<std::string, std::string> question = {
        {"text", "Cannot create file <_arg _T=\"folder_name\">%1</_arg>."},
        {"folder_name", shown},
        {"error", error},
        {"expecting", "retry|skip|cancel"},
        {"transfer_id", run.state_id()},
    };
    try {
      return run.asker().ask(ft::questions::k_session, "retry_file_create", ft::string_object(question)).to_stdstring();
    } catch (...) {
      return "";
    }
  }
  ft::dialog_text dialog(run.translator(), "filexfer");
  dialog.args["%1%"].make_string() = shown;
  dialog.tr("text", "[]Cannot create file <_arg _T=\"filename\">%1%</_arg>.");
  dialog.tr("title", "[]File Transfer");
  dialog.args["buttons"].make_string() = "retry|ignore|cancel";
  dialog.title("ignore", "Skip");
  dialog.title("retry", "Retry");
  dialog.title("cancel", "Cancel");
  try {
    const quorjson::element answer = post_message_box(run, dialog.args);
    return RepeatFileCreate(&answer, "");
  } catch (const std::exception& e) {
    return RepeatFileCreate(nullptr, e.what());
  }
}

std::string RepeatFileCreate(const quorjson::element* answer, const std::string& failure) {
  if (!answer) {
    static const vexa::errlog log("RepeatFileCreate");
    log.log_fmt_s("error: %1%", failure);
    return "cancel";
  }
  bool found = false;
  const std::string action = answer->c_get_value_auto("action", &found, std::string());
  return found ? action : "cancel";
}

int32_t ask_conflict(receiving_run& run) {
  if (run.cancelled()) return 0;
  ft::dialog_text dialog(run.translator(), "filexfer");
  const std::string shown = ::escape_html(run.relative_name());
  if (ft::flags::repeat_create_on_remote.enabled()) {
    dialog.args["%1%"].make_string() = shown;
    dialog.tr("text", "[]The destination directory already has a file named \"<_arg _T=\"filename\">%1%</_arg>\".");
  } else {
    dialog.args["%filename%"].make_string() = shown;
    dialog.tr("text", audit_notice.enabled() ? "[]The destination directory already has a file named "
                                               "\"<_arg _T=\"filename\">%filename%</_arg>\"."
                                             : "[]The destination has already file named "
                                               "\"<_arg _T=\"filename\">%filename%</_arg>\".");
  }
  dialog.args["buttons"].make_string() = "yes|no|cancel";
  dialog.title("yes", "Save");
  dialog.title("no", "Replace");
  conflict_action action = conflict_action::k_cancel;
  try {
    const quorjson::element answer = post_message_box(run, dialog.args);
    action = conflict_from_answer(&answer);
  } catch (...) {
    action = conflict_from_answer(nullptr);
  }
  return apply_conflict_action(run, run.current().target_path, action);
}

conflict_action conflict_from_answer(const quorjson::element* answer) {
  if (!answer) return conflict_action::k_cancel;
  const std::string action = answer->c_get_value_auto("action", nullptr, std::string());
  if (action == "yes") return conflict_action::k_yes;
  if (action == "no") return conflict_action::k_no;
  if (action != "cancel") {
    static const vexa::errlog log("ft_main");
    log.log("invalid response");
  }
  return conflict_action::k_cancel;
}

// target by value: the run's own target path changes below.
int32_t apply_conflict_action(receiving_run& run, std::string target, conflict_action action) {
  static const vexa::errlog log("ft_impl");
  if (action == conflict_action::k_cancel) {
    if (ft::flags::ack_abort_on_cancel.enabled()) {
      run.cancel_run(run.dialogs_on_peer());
      run.send_ack(ft::wire::k_user_aborted, {});
    } else {
      run.cancel_run(false);
      // The part file stays where it is, under its own name.
      run.set_relative_name(run.relative_name() + ".file_part");
    }
    return 0;
  }
  if (action == conflict_action::k_yes) {
    std::string relative = run.relative_name();
    if (!conflict_copy_path(run.current(), relative)) {
      log.log_fmt_s("Failed to update transfer destination file %1%", run.relative_name());
      return -1;
    }
    run.set_relative_name(relative);
  }
  if (!finish_part_file(run.current(), target)) {
    log.log_fmt_s("Failed to overwrite transfer file %1%", target);
    return -1;
  }
  return 0;
}

}  // namespace ft_impl
