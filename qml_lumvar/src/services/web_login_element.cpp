#include "qml_lumvar/services/web_login_element.h"

#include <QtQml>

#include <string>

#include "QtUtils/utf8.h"
#include "appweblogin/info.h"
#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/system/process.h"
#include "base/tasks/executor.h"
#include "base/tasks/task.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "flags/item.h"
#include "qml_lumvar/app/gui_executor.h"
#include "qml_lumvar/qml-module/qml_module.h"
#include "qml_lumvar/services/view_links.h"

namespace lumvar_qml::counters {
std::atomic<int32_t> qml_appweblogindialog{0};
std::atomic<int32_t> qml_appweblogindialog_callback{0};
}  // namespace lumvar_qml::counters

namespace {

const flag::item flag_callback("2018-12-03 QUORLUMVAR-5203 appweblogindialog callback", false);
const flag::item flag_method_localport("2018-12-03 QUORLUMVAR-5203 appweblogindialog method localport", false);
const flag::item flag_own_key("2019-10-18 QUORLUMVAR-5384 fix crash in webapp login", false);
const flag::item flag_key_check("2020-06-22 QUORLUMVAR-5534 fix webapp login", false);

const char* const handler_node = "appweblogindialog";
// The one key of every dialog without a key of its own.
const char* const shared_key = "handle_element.hidden";
const char* const not_listening = "localport is not active";

const vexa::errlog& dialog_log() {
  static const vexa::errlog log("QuorAppWebLoginDialog");
  return log;
}

std::atomic<int32_t> key_sequence{0};

quorjson::element text(const std::string& value) {
  quorjson::element e;
  e.make_string() = value;
  return e;
}

vexa::fut<quorjson::element> ready(const std::string& value) {
  vexa::fut<quorjson::element> f;
  f.set(text(value));
  return f;
}

bool open_in_browser(const std::string& value) {
  // The URL may come from a server.
  if (!lumvar_qml::opener_link_allowed(value)) return false;
  try {
    vexa::generic_open(value);
  } catch (const vexa::exception& e) {
    dialog_log().log_fmt_s("open: %1%", e.description());
    return false;
  }
  return true;
}

// The product name that the state tree's configuration holds, or fallback.
std::string product_name(const std::string& fallback) {
  quorjson::element product;
  if (!quor_lumvar::gui_state_node("config").try_get("platform_info.product", product)) return fallback;
  const std::string* name = product.c_string();
  return name ? *name : fallback;
}

}  // namespace

void QuorAppWebLogin::init() {
  plugin_abi::init_ifc* host = plugin_abi::g_init_ifc;
  if (!host) throw vexa::exception::function("QuorAppWebLogin::init");
  qmlRegisterType<AppWebLoginDialog>("QuorLumvar", 1, 0, "QuorAppWebLoginDialog");
  host->register_counter("qml_appweblogindialog_count", &lumvar_qml::counters::qml_appweblogindialog);
  if (flag_callback.enabled())
    host->register_counter("qml_appweblogindialog_callback_count",
                           &lumvar_qml::counters::qml_appweblogindialog_callback);
}

AppWebLoginDialog::callback::callback(AppWebLoginDialog* dialog)
    : plugin::state_callback_proxy(qt_gui_executor(false)), dialog_(dialog) {
  ++lumvar_qml::counters::qml_appweblogindialog_callback;
}

AppWebLoginDialog::callback::~callback() { --lumvar_qml::counters::qml_appweblogindialog_callback; }

vexa::fut<quorjson::element> AppWebLoginDialog::callback::handle_callback_ex(const std::string& key,
                                                                             const quorjson::element& argument) {
  const vexa::fut<vexa::fut<quorjson::element>> posted =
      vexa::start_member_call(qt_gui_executor(false), vexa::refc_obj<callback>(this), &callback::handle_callback_gui,
                              key, argument);
  return vexa::start_unwrap(vexa::executor::immediate(), posted);
}

vexa::fut<quorjson::element> AppWebLoginDialog::callback::handle_callback_gui(const std::string& key,
                                                                              const quorjson::element& argument) {
  // With a key of its own but no check of it, the dialog registered one key
  // and expects the other, so it answers nothing.
  const std::string expected = flag_own_key.enabled() && flag_key_check.enabled() ? handler_key : shared_key;
  if (key != expected) throw vexa::exception::function("handle_callback_gui");
  if (!dialog_) return ready("");
  bool found = false;
  const std::string name = argument.c_get_value_auto("name", &found, "");
  const std::string value = argument.c_get_value_auto("value", &found, "");
  return dialog_->answer(name, value);
}

void AppWebLoginDialog::callback::on_browser_response(const std::shared_ptr<bool>& activity,
                                                      const vexa::svar2<std::string>& outcome) {
  if (!dialog_ || !*activity) return;
  vexa::fut<quorjson::element>& response = dialog_->login_response;
  // An earlier request on the same listener may have answered already.
  if (response.status() != vexa::fut_pending) return;
  if (outcome.tag() == 1)
    response.set(text(outcome.value()));
  else
    response.set_exception(outcome.error());
}

AppWebLoginDialog::AppWebLoginDialog() : QObject(nullptr), login_activity(std::make_shared<bool>(false)) {
  ++lumvar_qml::counters::qml_appweblogindialog;
  if (!flag_callback.enabled()) return;
  try {
    vexa::refc_obj<callback> made(new callback(this));
    made->m_node = quor_lumvar::gui_state_node(handler_node);
    callback_ref = made;
    if (!flag_own_key.enabled()) {
      made->state_callback_add(shared_key);
      return;
    }
    made->handler_key = std::string(shared_key) + "_" + std::to_string(key_sequence++);
    made->state_callback_add(made->handler_key);
    made->handler_path = std::string(handler_node) + "." + made->handler_key;
  } catch (const vexa::exception& e) {
    // The element still serves its other methods.
    dialog_log().log_fmt_s("no handler: %1%", e.description());
    callback_ref.reset();
  }
}

AppWebLoginDialog::~AppWebLoginDialog() {
  if (callback_ref) callback_ref->state_callback_clear();
  reset();
  callback_ref.reset();
  --lumvar_qml::counters::qml_appweblogindialog;
}

void AppWebLoginDialog::reset() {
  vexa::fut<quorjson::element> ended = login_response;
  login_response = vexa::fut<quorjson::element>();
  *login_activity = false;
  login_listener.reset();
  if (ended.status() == vexa::fut_pending) ended.set(text(""));
}

bool AppWebLoginDialog::callbackAvailable() { return static_cast<bool>(callback_ref); }

bool AppWebLoginDialog::methodLocalPortAvailable() { return flag_method_localport.enabled(); }

QString AppWebLoginDialog::handle_element_hidden() {
  return callback_ref ? qt_utils::fromUtf8(callback_ref->handler_path) : QString();
}

vexa::fut<quorjson::element> AppWebLoginDialog::answer(const std::string& name, const std::string& value) {
  if (name == "appweblogin_info_title") return ready(product_name(value));
  if (name.rfind("appweblogin_info_", 0) == 0) {
    try {
      return ready(appweblogin::web_login_info.get(name));
    } catch (const vexa::exception&) {
      return ready(value);
    }
  }
  if (name == "appweblogin_method_localport") return ready(local_port(value));
  if (name == "appweblogin_request_url") return ready(request_login(value));
  if (name == "appweblogin_response") {
    if (!login_listener) throw vexa::exception(not_listening);
    return login_response;
  }
  return ready(value);
}

std::string AppWebLoginDialog::local_port(const std::string& value) {
  if (!methodLocalPortAvailable()) return value;
  if (!login_listener) {
    login_listener = appweblogin::web_login_localport.create_listener_random_port();
    login_activity = std::make_shared<bool>(true);
  }
  return std::to_string(login_listener->port());
}

std::string AppWebLoginDialog::request_login(const std::string& url) {
  if (!login_listener) throw vexa::exception(not_listening);
  const vexa::fut<vexa::svar2<std::string>> outcome =
      vexa::start_catch(vexa::executor::immediate(), login_listener->result());
  vexa::start_member_call(qt_gui_executor(false), callback_ref, &callback::on_browser_response, login_activity,
                          outcome);
  if (!open_in_browser(url)) throw vexa::exception("failed to open URL: " + url);
  return url;
}
