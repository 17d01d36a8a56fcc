#include "qml_lumvar/startup/program_main.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QMetaObject>
#include <QQuickView>
#include <QtQml>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/config/config_store.h"
#include "base/log/errlog.h"
#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/files/xfile.h"
#include "base/host/instant_app.h"
#include "base/files/lock_file.h"
#include "base/system/process_control.h"
#include "base/threads/time.h"
#include "base/text/url.h"
#include "common/config/build_info.h"
#include "common/config/configuration.h"
#include "common/config/configuration_init.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_def.h"
#include "common/plugin-host/session_program.h"
#include "common/session/session.h"
#include "common/texts/dialog_texts.h"
#include "QtUtils/flag_editor/flag_editor.h"
#include "QtUtils/tr_engine_translator.h"
#include "flags/item.h"
#include "qml_lumvar/app/gui_executor.h"
#include "qml_lumvar/services/view_settings.h"
#include "qml_lumvar/startup/locations.h"
#include "qml_lumvar/startup/program_entry.h"
#include "qml_lumvar/startup/start_calls.h"

namespace {

const flag::item flag_no_relative_paths("2018-04-06 QUORLUMVAR-4987 dont use relative paths", false);
const flag::item flag_schema_handling("2018-07-25 QUORLUMVAR-5085 fix schema handling on OSX", false);
const flag::item flag_window_size("2020-02-05 QUORLUMVAR-5454 remember window size", false);
const flag::item flag_toolbar_position("2021-08-25 QUORLUMVAR-5837 preset toolbar position", false);
// Read by the application object's environment set-up.
const flag::item flag_dpi_scaling("2021-06-02 QUORLUMVAR-5785 fix dpi scaling in qt515", false);
const flag::item flag_no_96dpi("2021-09-22 QUORLUMVAR-5861 do not set use96dpi attribute", false);
const flag::item flag_flickable_text("2022-06-28 LIB-1257 fix selecting text inside a flickable", false);
const flag::item flag_import_speed("2022-10-11 LIB-1285 speed up the importing of qml files", false);

const char* const not_running_handlers[] = {"talk", nullptr};

const vexa::errlog& main_log() {
  static const vexa::errlog log("main");
  return log;
}

// Every end after the runtime's start: the log is flushed and the process
// ends at once, so no static destructor races the runtime's threads.
[[noreturn]] void end_process(int code) {
  vexa::errlog::flush_quietly();
  lumvar_qml::end_notification();
  if (code == 0) vexa::silent_terminate(true);
  ::_exit(code);
}

// The runtime's start turns the log's copy on stderr off; what ends a start
// goes there too.
[[noreturn]] void start_failed(const std::string& why) {
  main_log().log_fmt_s("start failed: %1%", why);
  std::fprintf(stderr, "start failed: %s\n", why.c_str());
  end_process(1);
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

void change_folder(const std::string& folder) { (void)::chdir(folder.c_str()); }

std::string current_folder() {
  char buffer[4096];
  return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

// The launching program's start log, when it left the path of its log in
// "src_exe_path"; the file is used once.
void import_start_log(const std::string& install) {
  try {
    const std::string file = install + "/src_exe_path";
    std::string path;
    vexa::get_file(path, file);
    if (path.empty()) return;
    ::unlink(file.c_str());
    const std::string folder = lumvar_qml::entry::start_log_folder(path, flag_no_relative_paths.enabled());
    vexa::errlog::import_log(vexa::errlog::guess_tarvello_log(folder.c_str()));
  } catch (...) {
  }
}

// Every copy works in a numbered folder of its own below the private
// runtime folder (or the restore folder), locked for the life of the
// process: two copies never share a log or a page cache.
void move_into_instance_folder(const std::string& runtime, const lumvar_qml::entry::restore_mode& restore) {
  if (!(restore.on && !restore.folder.empty() && ::chdir(restore.folder.c_str()) == 0)) change_folder(runtime);
  const std::string base = current_folder();
  try {
    auto* lock = new vexa::lock_instance(base);  // held until the process ends
    if (lock->lock->locked() && ::chdir(lock->dir.c_str()) == 0) return;
  } catch (const vexa::exception& e) {
    main_log().log_fmt_s("instance folder not locked: %1%", e.description());
    return;
  }
  main_log().log_fmt_s("instance folder not locked below %1%", base);
}

void arm_error_reporting(const std::string& instance) {
  try {
    const std::string grid = quor_lumvar::configuration_simple("config.config")->get("grid_conf");
    std::map<std::string, std::string> params;
    if (!quor_lumvar::configuration_init::grid_connect_params(grid, "Quor Lumvar", params))
      throw vexa::exception("no connection parameters");
    vexa::error_reporting_watch(quor_lumvar::get_loc_executable(), "", params["connect"],
                                vexa::cgi_get_param(params, vexa::urlencode_strict),
                                vexa::cgi_get_param({}, vexa::urlencode_strict),
                                std::string("Quor_Lumvar_") + quor_lumvar::lumvar_version(), instance,
                                "dmp#out#txt#minicrash#crash");
  } catch (const vexa::exception& e) {
    main_log().log_fmt_s("cannot start error reporting: %1%", e.description());
  }
}

// The start dialog of an instant copy; it shows the first page when it
// starts closing. Throws vexa::exception when any piece is missing.
void show_start_dialog(QQuickView* first) {
  const auto fail = [] { throw vexa::exception::function("main"); };
  const std::string gui_type = quor_lumvar::configuration_simple("config")->get("gui_type");
  const std::string file = std::string("dialogs") + (gui_type == "join_session" ? "_client" : "") + ".ini";
  const std::string description = quor_lumvar::language::get_dialog_ini_(
      qt_utils::TrEngineTranslator::get().currentLanguage(), lumvar_qml::get_resource_path("conf_static", file), "sod_dialog", nullptr);
  if (description.empty()) fail();
  std::map<std::string, std::string> texts;
  const std::string qml = lumvar::xml_dialog_2_qml(description, texts);
  if (qml.empty()) fail();
  const std::string page = saveQMLDialogData(qml);
  if (page.empty()) fail();
  QQuickView* dialog = openQMLFile(page, false, "dialogs.sod");
  if (!dialog) fail();
  QObject::connect(dialog, SIGNAL(startClose()), first, SLOT(show()));
  QMetaObject::invokeMethod(dialog, "show", Qt::QueuedConnection);
}

[[noreturn]] void run_gui(QMLApplication::env& env, std::vector<std::string> args,
                          const lumvar_qml::entry::restore_mode& restore) {
  const vexa::errlog& log = main_log();
  qInstallMessageHandler(lumvar_qml::qt_message_handler);
  QMLApplication app(&env);
  init_executor();
  lumvar_qml::translation_setup();

  if (flag_window_size.enabled() || flag_toolbar_position.enabled()) {
    QCoreApplication::setOrganizationName("Quor Online");
    QCoreApplication::setOrganizationDomain("quoronline.example");
    QCoreApplication::setApplicationName("Quor Lumvar");
  }

  log.log_fmt_i("validating app args: %1%", static_cast<int>(args.size()));
  const std::string removed = lumvar_qml::entry::remove_first_psn(args);
  if (!removed.empty()) log.log_fmt_s("remove element: %1%", removed);

  if (args.size() == 1) {
    // A URL that the desktop hands over at launch arrives as an event.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    if (flag_schema_handling.enabled()) {
      if (app.m_urlEvents > 0) {
        log.log("called only to handle url - exiting ...");
        end_process(0);
      }
    } else {
      app.m_started = true;
      if (!app.m_pendingUrl.isEmpty()) {
        const std::string url = app.m_pendingUrl.toUtf8().toStdString();
        log.log_fmt_s("url scheme detected: %1%", url);
        args.push_back(url);
      }
    }
  }

  if (!restore.on) osx::show_in_dock();
  lumvar_qml::startup(args);
  arm_error_reporting(quor_lumvar::get_loc_instance());

  qmlRegisterUncreatableType<SettingsOriginObj>("QuorLumvar", 1, 0, "SettingsOrigin", "Cannot be created");
  image_ref_startup();
  register_qml_tooltip_type();
  if (flag_flickable_text.enabled()) lumvar_qml::install_flickable_hook();
  if (flag_import_speed.enabled()) lumvar_qml::install_import_hook();
  QuorQuickView::init();
  lumvar_qml::set_flag_editor_opener(&qt_utils::manage_vexa_flag);
  QuorState::init();
  QuorAppWebLogin::init();
  quor_lumvar::session_program_ifc_imp::g_plugin_not_running_handlers = not_running_handlers;

  const std::string language = lumvar_qml::apply_language_setting();
  QuorQuickView::update_webapi_lng(language);

  const vexa::refc_obj<quor_lumvar::configuration_i> pages = quor_lumvar::configuration_simple("config.qml");
  openQMLFile(pages->get("root"), true, "");
  QQuickView* first = openQMLFile(pages->get("first"), false, "");
  if (!first) {
    QMessageBox box(QMessageBox::Critical, QCoreApplication::translate("QApplication", "Error", "main"),
                    QCoreApplication::translate("QApplication", "Failed to load Quor Lumvar", "main"),
                    QMessageBox::Ok);
    if (!lumvar_qml::termination_requested()) box.exec();
    end_process(0);
  }

  bool restored = false;
  if (restore.on) {
    restored = lumvar_qml::check_connect_restore(args);
    osx::show_in_dock();
  }
  bool dialog_shown = false;
  if (vexa::instant_app && !restored) {
    try {
      show_start_dialog(first);
      dialog_shown = true;
    } catch (const vexa::exception& e) {
      log.log_fmt_s("not showing sod: %1%", e.description());
    }
  }
  if (!dialog_shown)
    QMetaObject::invokeMethod(first, flag_window_size.enabled() ? "showWindow" : "show", Qt::QueuedConnection);

  lumvar::xml_dialog_test();
  lumvar_qml::exec_unless_terminated();

  lumvar::shutdown(false);
  const int64_t start = vexa::relative_time_t();
  while (lumvar::shutdown_allowed()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    if (vexa::relative_time_t() - start >= 31) {
      log.log("session cound still non zero");
      break;
    }
  }
  vexa::error_reporting_clean();
  log.log("exit");
  end_process(0);
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2 && starts_with(args[1], "--quit")) return 0;
  const lumvar_qml::entry::restore_mode restore = lumvar_qml::entry::find_restore(args);
  if (!restore.on) osx::show_in_dock();

  try {
    lumvar::startup();
  } catch (const vexa::exception& e) {
    start_failed(e.description());
  }
  try {
    // The private runtime folder; it throws when it is not the user's own.
    const std::string runtime = quor_lumvar::get_loc_instance();
    const std::string install = quor_lumvar::get_loc_installed();
    quor_lumvar::set_loc_instance(install);
    change_folder(install);
    vexa::errlog::set_log_file(runtime + "/trace.tmp");

    static QMLApplication::env env(argc, argv);  // the application keeps a reference to its count

    for (const std::string& arg : args) {
      if (arg != "--upload-error-report") continue;
      qInstallMessageHandler(lumvar_qml::qt_message_handler);
      QMLApplication app(&env);
      init_executor();
      lumvar_qml::translation_setup();
      QuorLumvar::sendErrorReport(args);
      end_process(lumvar_qml::exec_unless_terminated());
    }

    if (args.size() >= 2 && args[1] == "qtdialog") {
      QMLApplication app(&env);
      init_executor();
      lumvar_qml::translation_setup();
      lumvar_qml::startup(args);
      lumvar_qml::apply_language_setting();
      int code = 0;
      const bool ran = quor_qtdialog::run(code, argc, argv, "qtdialog", true);
      end_process(ran ? code : 0);
    }

    const vexa::errlog& log = main_log();
    const std::string exe = quor_lumvar::get_loc_executable();
    const std::string scheme = lumvar_qml::get_quorlumvar_schema("");
    std::string installed_path;
    try {
      installed_path = xstd::get_config_string_ex(xstd::storage_machine, lumvar_qml::get_quorlumvar_schema("::Gui"),
                                                  nullptr);
    } catch (const vexa::exception&) {
    }
    const bool installed = installed_path == exe;
    vexa::instant_app = !installed;

    move_into_instance_folder(runtime, restore);
    const std::string instance = current_folder();
    quor_lumvar::set_loc_instance(instance);
    vexa::errlog::set_log_file(instance + "/trace.out");
    ::setenv("QML_DISK_CACHE_PATH", instance.c_str(), 1);

    import_start_log(install);
    quor_lumvar::dump_trace_header();
    log.log_fmt_s("schema: %1%", scheme);

    if (installed) {
      if (!osx::register_url_scheme(scheme)) log.log_fmt_s("failed to register url scheme %1%", scheme);
      if (flag_schema_handling.enabled() && args.size() == 2 && args[1] == "--register-schema") end_process(0);
    }

    const bool setup_package = args.size() >= 2 && args[1] == "--setup-package";
    if (!restore.on && (vexa::instant_app || setup_package)) {
      // The unpacked folders lie beside the archives, among the resources.
      for (const lumvar_qml::entry::qml_archive& a : lumvar_qml::entry::qml_archives)
        if (!vexa::file_exists(lumvar_qml::get_resource_path("", a.folder))) extract_qml_archive(a.archive);
    }
    if (setup_package) {
      quor_lumvar::plugin_def::extract_plugins(quor_lumvar::get_loc_plugins_resource(), "");
      end_process(0);
    }

    vexa::fmt locations("locations exe:%3% inst:%1%, plgs:%2%");
    locations.add(instance);
    locations.add(quor_lumvar::get_loc_plugins_resource());
    locations.add(install);
    log.log(locations.str());
    log.log_fmt_s("instant: %1%", vexa::instant_app ? "true" : "false");

    if (args.size() >= 2 && (args[1] == "/VERYSILENT" || starts_with(args[1], "--setup")) &&
        !vexa::file_exists(lumvar_qml::get_resource_path("conf_static", "gui_type.txt"))) {
      lumvar::check_setup(args);
      end_process(0);
    }

    run_gui(env, args, restore);
  } catch (const vexa::exception& e) {
    start_failed(e.description());
  } catch (const std::exception& e) {
    start_failed(e.what());
  }
}

}  // namespace

int lumvar_main(int argc, char** argv) { return run(argc, argv); }
