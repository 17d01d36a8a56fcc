// Choosing the files to send, the question a receiving run asks once its
// files have arrived, and the moves of a simple transfer's files out of its
// work folders.

#include "filexfer/file_choice.h"

#include <atomic>
#include <string>
#include <utility>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/system/process.h"
#include "base/tasks/runnable.h"
#include "base/text/markup.h"
#include "common/plugin-host/plugin_translator.h"
#include "filexfer/flags.h"
#include "filexfer/paths.h"
#include "filexfer/placing.h"
#include "filexfer/receiving_run.h"

namespace ft_impl {

namespace {

void open_with_default(const vexa::errlog& log, const std::string& path) {
  try {
    vexa::generic_open(path);
  } catch (const vexa::exception& e) {
    log.log_fmt_s("cannot open: %1%", e.description());
  }
}

std::atomic<int64_t> g_choices{0};

// The choice's one question, waited for on the choosing thread. It sits in
// the connection's table of transfers, so that the connection's shutdown
// refuses the wait; no packet reaches it.
class choice_question final : public ft::transfer_ifc, public ft::questions {
public:
  explicit choice_question(ft::transfer_session& session)
      : session_(session), key_("choose_" + std::to_string(g_choices.fetch_add(1) + 1)) {}

  std::string key() override { return key_; }
  void cancel() override {
    try {
      waited_.set_exception(vexa::exception("clearing"));
    } catch (...) {
    }
  }
  void received(int64_t, const netbuf&) override {}
  void saved_report(const netbuf&) override {}
  bool counts_as_network() override { return false; }
  bool refused() const { return waited_.exception() != nullptr; }

  quorjson::element ask(node where, const std::string& handler, const quorjson::element& argument) override {
    const vexa::fut<quorjson::element> answer =
        (where == k_plugin ? session_.node() : session_.root()).call(handler, argument);
    vexa::fut<int> waited = waited_;
    answer.then(vexa::executor::immediate(), vexa::runnable_of([waited]() mutable {
      try {
        waited.set(1);
      } catch (...) {
      }
    }));
    waited.sync();
    if (const vexa::exception* refused = waited.exception()) throw *refused;
    return answer.get();
  }

private:
  ft::transfer_session& session_;
  const std::string key_;
  vexa::fut<int> waited_;
};

}  // namespace

chosen_files choose_files(ft::questions& asker, chosen_files chosen, bool ask) {
  if (!ask) return chosen;
  ft::dialog_text dialog(*plugin::get_translator(), "filexfer");
  dialog.args["type"].make_string() = "file_multi";
  dialog.tr("title", "[]Select files to transfer");
  dialog.tr("checkbox_text", "[]Try to synchronize");
  quorjson::element answer;
  try {
    answer = asker.ask(ft::questions::k_session, "select_file_multi", dialog.args);
  } catch (const vexa::exception&) {
    return chosen;
  }
  if (answer.c_get_value_auto("checkbox", nullptr, std::string()) == "true") chosen.kind = 1;
  if (const quorjson::element::object_type* members = answer.c_object()) {
    for (const auto& [key, value] : *members) {
      if (!key.empty() && key[0] == '_') chosen.paths.push_back(value.to_stdstring());
    }
  }
  return chosen;
}

std::thread start_ft_thread(const vexa::refc_obj<ft::transfer_session>& session, const ft::send_request& request,
                            send_starter start) {
  chosen_files chosen;
  chosen.kind = request.mode;
  chosen.paths = request.paths;
  return std::thread([session, chosen, ask = request.select, start = std::move(start)] {
    static const vexa::errlog log("ft_start");
    const vexa::refc_obj<choice_question> question(new choice_question(*session));
    session->add_transfer(vexa::refc_obj<ft::transfer_ifc>(question.raw()));
    const chosen_files result = choose_files(*question, chosen, ask);
    session->remove_transfer(vexa::refc_obj<ft::transfer_ifc>(question.raw()));
    // The connection went away meanwhile: nothing to send on.
    if (question->refused()) return;
    if (result.paths.empty()) {
      log.log("no files specified - no file transfer");
      return;
    }
    start(*session, result);
  });
}

void receiving_logic::ask_transfer_done() {
  if (run_.cancelled()) return;
  quorjson::element question = ft::string_object({
      {"transfer_id", run_.state_id()},
      {"expecting", "map(action(open|cancel)&|destination(dest path))"},
  });
  quorjson::element answer;
  try {
    answer = asker().ask(ft::questions::k_plugin, "transfer_done", question);
  } catch (const vexa::exception& e) {
    log_.log_fmt_s("transfer_done: %1%", e.description());
    // Refused by the run's cancel or the connection's end. When nobody
    // could be asked, the files still go where the run was told.
    if (e.description() == "clearing") return;
  }
  const std::string action = answer.c_get_value_auto("action", nullptr, std::string());
  const bool open = action == "open";
  if (action == "cancel") run_.cancel_run(false);
  const std::string chosen = answer.c_get_value_auto("destination", nullptr, std::string());
  choose_destination(chosen);
  if (run_.cancelled()) return;
  if (!apply_pending_destination()) return;

  if (run_.kind() != transfer_impl::k_simple) {
    if (open) open_with_default(log_, destination_.folder());
    return;
  }
  // The files wait in work folders inside the folder they are for.
  const std::string into = ft::dir_name_of(destination_.folder());
  ft::move_context context;
  context.asker = &asker();
  context.transfer_id = run_.state_id();
  std::string first;
  // The marks stay behind, not in the folder the files are for.
  destination_.release_work_marks();
  for (const std::string& work : destination_.used()) {
    std::string first_here;
    bool moved = false;
    try {
      moved = ft::MoveDirectory(context, work, into, first_here);
    } catch (const vexa::exception& e) {
      log_.log_fmt_s("failed to move the received files: %1%", e.description());
    }
    if (!moved) {
      run_.cancel_run(false);
      return;
    }
    if (first.empty()) first = first_here;
    run_.set_progress_file(first_here);
    run_.set_destination(into);
  }
  if (!context.new_names.empty()) {
    std::string names;
    for (const auto& [planned, used] : context.new_names) names += ::escape_html(ft::file_name_of(used)) + "</br>";
    quorjson::element saved = ft::string_object({
        {"text",
         "Destination file already exists.</br></br>Saving to new file name:<_arg _T=\"changed\">%1</_arg>."},
        {"%1", names},
        {"expecting", ""},
        {"transfer_id", run_.state_id()},
    });
    try {
      asker().ask(ft::questions::k_plugin, "transfer_done_saved", saved);
    } catch (const vexa::exception& e) {
      log_.log_fmt_s("transfer_done_saved: %1%", e.description());
    }
  }
  if (open && !first.empty()) open_with_default(log_, first);
}

}  // namespace ft_impl
