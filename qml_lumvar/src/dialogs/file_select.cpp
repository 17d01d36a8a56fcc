#include "qml_lumvar/dialogs/file_select.h"

#include <QCoreApplication>
#include <QThread>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "QtUtils/file_select.h"
#include "QtUtils/utf8.h"
#include "base/core/refc.h"
#include "base/log/errlog.h"
#include "base/tasks/runnable.h"
#include "base/tasks/task.h"
#include "common/plugin-host/plugin_host.h"
#include "qml_lumvar/app/gui_executor.h"
#include "qml_lumvar/startup/qml_layer_startup.h"

namespace {

using string_map = std::map<std::string, std::string>;

const vexa::errlog& select_log() {
  static const vexa::errlog log("file_select");
  return log;
}

// The dialog of a request: every pair as an option, the kind from "type".
// Plug-ins have no save dialog.
qt_utils::file_select_opts dialog_request(const string_map& request, bool with_save) {
  struct kind_name {
    const char* name;
    int kind;
  };
  static const kind_name kinds[] = {{"folder", 1}, {"file_single", 2}, {"file_multi", 3}, {"file_save", 4}};
  qt_utils::file_select_opts opts;
  for (const auto& [key, value] : request) {
    opts.options[qt_utils::fromUtf8(key)] = qt_utils::fromUtf8(value);
    if (key != "type") continue;
    opts.kind = 0;
    for (const kind_name& k : kinds)
      if (value == k.name && (with_save || k.kind != 4)) opts.kind = k.kind;
  }
  return opts;
}

// "checkbox", the paths as "_0", "_1", ... and "single" for a lone path.
string_map chosen_paths(const qt_utils::file_select_opts& opts) {
  string_map answer{{"checkbox", opts.checkbox_checked ? "true" : "false"}};
  for (int i = 0; i < opts.files.size(); ++i) answer["_" + std::to_string(i)] = qt_utils::toUtf8(opts.files[i]);
  if (opts.files.size() == 1) answer["single"] = qt_utils::toUtf8(opts.files[0]);
  return answer;
}

bool run_options(qt_utils::file_select_opts& options) { return options.run(); }

// One "file.select" job, from the action until its run has ended.
class file_select_impl final : public vexa::refc_obj_class {
public:
  explicit file_select_impl(string_map argument) : argument_(std::move(argument)) {
    ++lumvar_qml::counters::qml_transport_checker;
  }
  ~file_select_impl() override { --lumvar_qml::counters::qml_transport_checker; }

  // GUI thread; stays in the dialog's own loop while it is open.
  quorjson::element run() const {
    qt_utils::file_select_opts opts = dialog_request(argument_, true);
    string_map result;
    if (opts.kind != 0) {
      const bool ok = lumvar_qml::file_dialog()(opts);
      result = chosen_paths(opts);
      result["valid"] = ok ? "true" : "false";
    } else {
      result["valid"] = "false";
    }
    quorjson::element answer;
    quorjson::element_from_map(answer, result);
    return answer;
  }

private:
  const string_map argument_;
};

// The answer of a plug-in's dialog: only a confirmed one gives one.
std::optional<string_map> ask(qt_utils::file_select_opts& opts) {
  try {
    if (lumvar_qml::file_dialog()(opts)) return chosen_paths(opts);
  } catch (const std::exception& e) {
    select_log().log_fmt_s("file dialog failed: %1%", e.what());
  } catch (...) {
    select_log().log("file dialog failed");
  }
  return std::nullopt;
}

// Plug-ins' requests from other threads wait on this for their dialog, or
// for the end of the GUI's event loop, whichever comes first.
std::mutex g_mutex;
std::condition_variable g_changed;
bool g_loop_ended = false;

struct pending_dialog {
  explicit pending_dialog(qt_utils::file_select_opts o) : opts(std::move(o)) {}
  qt_utils::file_select_opts opts;
  // Guarded by g_mutex.
  bool finished = false;
  bool abandoned = false;
  std::optional<string_map> answer;
};

// The posted half of a request: runs the dialog on the GUI thread, and
// marks the request finished when it is done with it, run or dropped
// unrun (the application gone).
class gui_dialog {
public:
  explicit gui_dialog(std::shared_ptr<pending_dialog> request) : request_(std::move(request)) {}
  gui_dialog(const gui_dialog&) = delete;
  gui_dialog& operator=(const gui_dialog&) = delete;
  ~gui_dialog() {
    const std::lock_guard<std::mutex> lock(g_mutex);
    request_->finished = true;
    g_changed.notify_all();
  }

  void run() {
    {
      const std::lock_guard<std::mutex> lock(g_mutex);
      if (request_->abandoned || g_loop_ended) return;
    }
    std::optional<string_map> answer = ask(request_->opts);
    const std::lock_guard<std::mutex> lock(g_mutex);
    request_->answer = std::move(answer);
  }

private:
  const std::shared_ptr<pending_dialog> request_;
};

std::optional<string_map> ask_on_gui_thread(qt_utils::file_select_opts opts) {
  const QCoreApplication* app = QCoreApplication::instance();
  if (!app) return std::nullopt;
  {
    const std::lock_guard<std::mutex> lock(g_mutex);
    if (g_loop_ended) return std::nullopt;
  }
  if (app->thread() == QThread::currentThread()) return ask(opts);
  const auto request = std::make_shared<pending_dialog>(std::move(opts));
  qt_gui_executor(false).execute(vexa::runnable_f<gui_dialog>(new gui_dialog(request)));
  std::unique_lock<std::mutex> lock(g_mutex);
  g_changed.wait(lock, [&] { return request->finished || g_loop_ended; });
  // A dialog still open at the loop's end answers nobody.
  request->abandoned = true;
  return request->finished ? std::move(request->answer) : std::nullopt;
}

void note_loop_end() {
  const std::lock_guard<std::mutex> lock(g_mutex);
  g_loop_ended = true;
  g_changed.notify_all();
}

}  // namespace

namespace lumvar_qml {

vexa::fut<quorjson::element> file_select_action(const quorjson::element& argument) {
  string_map members;
  quorjson::element_to_string_map(&argument, members);
  const vexa::refc_obj<file_select_impl> job(new file_select_impl(std::move(members)));
  return vexa::start_member_call(qt_gui_executor(false), job, &file_select_impl::run);
}

file_dialog_runner& file_dialog() {
  static file_dialog_runner runner = &run_options;
  return runner;
}

void install_program_file_select() {
  g_plugin_abi_impl_file_select = &program_file_select;
  QCoreApplication* app = QCoreApplication::instance();
  if (app) QObject::connect(app, &QCoreApplication::aboutToQuit, app, &note_loop_end);
}

}  // namespace lumvar_qml

int32_t program_file_select(const xapi_in<std::map<std::string, std::string>>* options_t, const void* options,
                            void* sink) {
  auto* const target = static_cast<const plugin_abi::string_map_sink*>(sink);
  if (!options_t || !options || !target || !target->table || !target->map) return 0;
  qt_utils::file_select_opts opts = dialog_request(xapi_in<string_map>::copy(options_t, options), false);
  if (opts.kind == 0) return 0;
  const std::optional<string_map> answer = ask_on_gui_thread(std::move(opts));
  if (!answer) return 0;
  target->table->clear_(target->map);
  for (const auto& [key, value] : *answer)
    target->table->insert_(target->map, key.data(), key.size(), value.data(), value.size());
  return 0;
}
