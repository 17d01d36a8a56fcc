// The question a receiving run asks once its files have arrived, and the
// moves of a simple transfer's files out of its work folders.

#include <string>

#include "base/errlog.h"
#include "base/exception.h"
#include "base/markup.h"
#include "base/process.h"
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

}  // namespace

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
  if (!chosen.empty()) pending_destination_ = chosen;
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
