#include "qml_lumvar/qml-module/quor_state.h"

#include <QCoreApplication>
#include <QJSEngine>
#include <QMetaProperty>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQml>

#include <cstdint>
#include <functional>
#include <limits>
#include <utility>

#include "QtUtils/json_convert.h"
#include "QtUtils/utf8.h"
#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/netbuf.h"
#include "base/text/markup.h"
#include "common/plugin-host/plugin_host.h"
#include "common/webapi/webapi2utils.h"
#include "flags/item.h"
#include "qml_lumvar/app/application.h"
#include "qml_lumvar/app/posted_events.h"
#include "qml_lumvar/qml-module/qml_module.h"
#include "qml_lumvar/qml-module/quor_counter.h"
#include "qml_lumvar/qml-module/quor_timer.h"
#include "qml_lumvar/qml-module/state_model.h"
#include "qml_lumvar/services/forbidden_calls.h"
#include "qml_lumvar/services/view_settings.h"

namespace lumvar_qml {
get_client_hook g_get_client = nullptr;
try_session_hook g_try_session = nullptr;
}  // namespace lumvar_qml

namespace {

using qt_utils::fromUtf8;
using qt_utils::toUtf8;

const flag::item g_large_numbers("2020-11-05 QUORLUMVAR-5577 fix incorrect size displayed for large files", false);
const flag::item g_ignore_forbidden("2022-01-13 QUORLUMVAR-5940 ignore forbidden calls api", false);

const vexa::errlog& state_log() {
  static const vexa::errlog channel("qml_state");
  return channel;
}

const vexa::errlog& exec_log() {
  static const vexa::errlog channel("call_exec");
  return channel;
}

const vexa::errlog& result_log() {
  static const vexa::errlog channel("call_result");
  return channel;
}

plugin_abi::init_ifc& host() {
  if (!plugin_abi::g_init_ifc) throw vexa::exception::function("host");
  return *plugin_abi::g_init_ifc;
}

// The declared parameters of a function, -1 for anything else.
int parameter_count(const QJSValue& cb) { return cb.isCallable() ? cb.property("length").toInt() : -1; }

void fail(vexa::fut<quorjson::element>& f, const vexa::exception& e) {
  try {
    f.set_exception(e);
  } catch (const vexa::exception&) {
    // Answered already: the first answer stays.
  }
}

QJSValue script_value(QJSEngine& engine, const quorjson::element& value) {
  switch (value.type()) {
    case quorjson::element::k_string:
      return QJSValue(fromUtf8(*value.c_string()));
    case quorjson::element::k_array: {
      const quorjson::element::array_type& items = *value.c_array();
      QJSValue array = engine.newArray(static_cast<uint>(items.size()));
      for (size_t i = 0; i < items.size(); ++i)
        array.setProperty(static_cast<quint32>(i), script_value(engine, items[i]));
      return array;
    }
    case quorjson::element::k_object: {
      QJSValue object = engine.newObject();
      for (const auto& [key, item] : *value.c_object()) object.setProperty(fromUtf8(key), script_value(engine, item));
      return object;
    }
    case quorjson::element::k_number: {
      const long long number = *value.c_number();
      if (number >= std::numeric_limits<int32_t>::min() && number <= std::numeric_limits<int32_t>::max())
        return QJSValue(static_cast<int>(number));
      if (g_large_numbers.enabled()) return QJSValue(static_cast<double>(number));
      return QJSValue(static_cast<int>(static_cast<int32_t>(number)));
    }
    case quorjson::element::k_netbuf:
      return QJSValue(QStringLiteral("nb(%1)").arg(value.c_netbuf()->size()));
    default:
      return engine.newObject();
  }
}

// The page's view of an error: the text and what the user is told.
quorjson::element error_object(const std::string& error) {
  QString shown;
  if (error == "cannot connect") {
    shown = QCoreApplication::translate(
        "State", "[output=html]Could not connect to server. Please check your internet connection and try again.");
  } else if (error == "broken") {
    shown = QCoreApplication::translate(
        "State", "[output=html]Unable to connect to server. Please check your internet connection and try again.");
  } else {
    // The text is shown as HTML: what came from the server must stay text.
    shown = QCoreApplication::translate("State", "[output=html]Error: <_arg _T=\"description\">%1</_arg>")
                .replace(QStringLiteral("%1"), fromUtf8(escape_html(error)));
  }
  quorjson::element object;
  object.get("source").make_string() = error;
  object.get("exception").make_string() = toUtf8(shown);
  return object;
}

// Runs one clean-up step of a page's end; a failure is logged and the
// other steps still run.
void cleanup_step(const std::function<void()>& step) {
  try {
    step();
  } catch (const vexa::exception& e) {
    state_log().log_fmt_s("on_destruction: %1%", e.description());
  }
}

}  // namespace

State::State(QObject* parent) : QObject(parent), m_bridge(new Quor_2_QT_bridge) {
  ++lumvar_qml::state_counters::state;
  // Queued also on the GUI thread: the tree calls its watchers with its
  // document locked, and a page's function may write the tree again.
  const Quor_2_QT_bridge* bridge = m_bridge.data();
  connect(bridge, &Quor_2_QT_bridge::call_notify, this, &State::on_call_notify, Qt::QueuedConnection);
  connect(bridge, &Quor_2_QT_bridge::call_exec, this, &State::on_call_exec, Qt::QueuedConnection);
  connect(bridge, &Quor_2_QT_bridge::call_result, this, &State::on_call_result, Qt::QueuedConnection);
  connect(bridge, &Quor_2_QT_bridge::call_changed, this, &State::on_call_changed, Qt::QueuedConnection);
}

State::~State() {
  // Queued calls still waiting are deleted after this, unexecuted.
  lumvar_qml::take_posts();
  m_callbacks.clear();
  m_notifications.clear();
  m_handlers.clear();
  m_namedCallbacks.clear();
  m_watched.clear();
  m_node.reset(nullptr);
  --lumvar_qml::state_counters::state;
}

bool State::event(QEvent* e) {
  lumvar_qml::take_posts();
  return QObject::event(e);
}

std::string State::context_text(const char* name) const {
  const QQmlContext* context = qmlContext(this);
  return context ? toUtf8(context->contextProperty(QString::fromLatin1(name)).toString()) : std::string();
}

void State::classBegin() { m_rootPath = fromUtf8(context_text("rootPath")); }

void State::setRootPath(const QString& path) {
  if (m_nodeAcquired) {
    state_log().log_fmt_s("unable to change root to: %1%", toUtf8(path));
    return;
  }
  state_log().log_fmt_s("changed root: %1%", toUtf8(path));
  m_rootPath = path;
  emit rootChanged();
}

const plugin_abi::state_ref& State::node() {
  if (!m_nodeAcquired) {
    m_nodeAcquired = true;
    m_node = quor_lumvar::gui_state_node(toUtf8(m_rootPath));
  }
  return m_node;
}

void State::init_settings() {
  if (!m_settingsPending) return;
  m_settingsPending = false;
  m_node.settings_init();
}

QJSCB_t State::add_callback(const QJSValue& cb) {
  if (!cb.isCallable()) return 0;
  const QJSCB_t id = lumvar_qml::next_callback_id();
  m_callbacks.emplace(id, cb);
  return id;
}

QJSValue State::to_script(const quorjson::element& value) {
  QJSEngine* engine = qjsEngine(this);
  if (!engine) throw vexa::exception::function("qjsEngine");
  return script_value(*engine, value);
}

void State::componentComplete() {
  try {
    const QMetaObject* meta = metaObject();
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
      const QMetaProperty property = meta->property(i);
      const std::string name = property.name();
      if (property.userType() != QMetaType::QString || name == "rootPath") continue;
      state_log().log_fmt_s("watching property %1%", name);
      m_watched.emplace(name, vexa_abi::refc_obj<ViewStateChanged>(new ViewStateChanged(name, m_bridge)));
    }
    for (const auto& [name, watcher] : m_watched) {
      node();
      on_call_changed_(name);
      m_node.notify_add(name, watcher.raw(), false);
    }
  } catch (const vexa::exception& e) {
    state_log().log_fmt_s("componentComplete: %1%", e.description());
  }
  // The attachment's class is private to Qt: connected by name.
  if (QObject* attached = qmlAttachedPropertiesObject<QQmlComponent>(this))
    connect(attached, SIGNAL(destruction()), this, SLOT(on_destruction()));
}

void State::on_call_changed(std::string path) {
  const auto watcher = m_watched.find(path);
  if (watcher != m_watched.end()) watcher->second->reset_pending();
  on_call_changed_(std::move(path));
}

void State::on_call_changed_(std::string path) {
  if (m_destroyed) return;
  try {
    const quorjson::element value = node().get(path);
    std::string text;
    if (quorjson::simplify(&value, text)) setProperty(path.c_str(), fromUtf8(text));
  } catch (const vexa::exception& e) {
    state_log().log_fmt_s("error reading property: %1%", e.description());
  }
}

QVariant State::state(QString path) {
  try {
    const quorjson::element value = node().get(toUtf8(path));
    if (!value.is_null()) return qt_utils::fromJsonElement(value);
  } catch (const vexa::exception& e) {
    state_log().log_fmt_s("state: %1%", e.description());
  }
  return QString("");
}

void State::stateSet(QString path, QVariant value) {
  try {
    const plugin_abi::state_ref& target = node();
    quorjson::element converted;
    try {
      converted = QMLApplication::toJsonElement(value);
    } catch (const vexa::exception& e) {
      static const vexa::errlog conversion_log("State");
      conversion_log.log_fmt_s("error creating json elements: %1%", e.description());
      return;
    }
    plugin::state_set(target, toUtf8(path), converted, 0);
  } catch (const vexa::exception& e) {
    state_log().log_fmt_s("stateSet: %1%", e.description());
  }
}

QVariant State::settingsGet(QString key, SettingsOrigin org, bool ret_loc) {
  try {
    node();
    init_settings();
    auto origin = static_cast<plugin_abi::settings_origin>(org);
    quorjson::element value = m_node.settings_get(toUtf8(key), &origin);
    return qt_utils::fromJsonElement(ret_loc ? lumvar_qml::with_origin(std::move(value), origin) : value);
  } catch (const vexa::exception& e) {
    state_log().log_fmt_s("settingsGet: %1%", e.description());
  }
  return {};
}

bool State::settingsGetBool(QString key) {
  static const vexa::errlog bool_log("qml state");
  const std::string name = toUtf8(key);
  auto origin = plugin_abi::settings_origin::DefaultValue;
  quorjson::element value;
  try {
    node();
    init_settings();
    value = m_node.settings_get(name, &origin);
    if (const long long* number = value.c_number()) {
      if (*number == 1) return true;
      if (*number == 0) return false;
    }
  } catch (const vexa::exception& e) {
    state_log().log_fmt_s("settingsGetBool: %1%", e.description());
  }
  bool_log.log(vexa::fmt("invalid type for %1% val: %2% from: %3%")
                   .add(name)
                   .add(value.to_javascript())
                   .add(std::to_string(static_cast<int32_t>(origin)))
                   .str());
  return false;
}

void State::notifyAdd(QString path_, QJSValue cb, int nf) {
  try {
    node();
  } catch (const vexa::exception& e) {
    state_log().log_fmt_s("notifyAdd: %1%", e.description());
    return;
  }
  if (m_destroyed) {
    state_log().log("destroyed: notifyAdd");
    return;
  }
  const int count = parameter_count(cb);
  if (count < 1) state_log().log_fmt_i("invalid number of parameters: %1%", count);
  if (!cb.isCallable()) return;
  const std::string path = toUtf8(path_);
  state_log().log_fmt_s("installing notifyAdd on: %1% ", path);
  const QJSCB_t id = add_callback(cb);
  try {
    const vexa_abi::refc_obj<ViewStateNotify> notify(new ViewStateNotify(path, nf & WithValue, m_bridge, id));
    if (!m_node.notify_add(path, notify.raw(), (nf & FlushNow) != 0)) throw vexa::exception::function("add");
    m_notifications.emplace(id, notify);
  } catch (const vexa::exception&) {
    m_callbacks.erase(id);
    state_log().log("not added");
  }
}

void State::on_call_notify(QJSCB_t cbid, std::string path, std::string val_path) {
  // Checked before the look-up: the page's end empties the table, and a
  // late call is to be told apart from an unknown id.
  if (m_destroyed) {
    state_log().log("destroyed: call_notify");
    return;
  }
  const auto found = m_callbacks.find(cbid);
  if (found == m_callbacks.end()) return;
  // A copy: the function may remove itself from the table.
  QJSValue function = found->second;
  if (!function.isCallable()) {
    state_log().log("not callable anymore!");
    return;
  }
  try {
    const QJSValueList arguments{QJSValue(fromUtf8(path)),
                                 val_path.empty() ? QJSValue() : to_script(node().get(val_path))};
    const QJSValue result = function.call(arguments);
    if (result.isError()) {
      state_log().log(vexa::fmt("error calling notify:%1% path:%2%").add(toUtf8(result.toString())).add(path).str());
    }
  } catch (const vexa::exception& e) {
    state_log().log(vexa::fmt("error calling notify:%1% path:%2%").add(e.description()).add(path).str());
  }
}

bool State::callbackAdd(QString path_, QJSValue cb) {
  try {
    node();
  } catch (const vexa::exception& e) {
    state_log().log_fmt_s("callbackAdd: %1%", e.description());
    return false;
  }
  if (m_destroyed) {
    state_log().log("destroyed: callbackAdd");
    return false;
  }
  if (parameter_count(cb) != 0) {
    state_log().log("invalid number of parameters: not added");
    return false;
  }
  const std::string name = toUtf8(path_);
  state_log().log_fmt_s("installing callbackAdd on: %1%", name);
  const QJSCB_t id = add_callback(cb);
  try {
    const vexa_abi::refc_obj<ViewStateCallback> callback(new ViewStateCallback(name, m_bridge, id));
    if (host().callback_manage(xapi_in<std::string>::local(), &name, callback.raw(), true) != 0)
      throw vexa::exception::function("add");
    m_namedCallbacks.emplace(id, callback);
    return true;
  } catch (const vexa::exception&) {
    m_callbacks.erase(id);
    state_log().log("not added");
    return false;
  }
}

void State::callCallback(QString path_) {
  const std::string name = toUtf8(path_);
  if (m_destroyed) {
    state_log().log("destroyed: callCallback");
    return;
  }
  try {
    const netbuf data;
    host().callback_invoke(xapi_in<std::string>::local(), &name, data.get_ptr());
  } catch (const vexa::exception& e) {
    state_log().log(vexa::fmt("error calling callback: %1% path:%2%").add(e.description()).add(name).str());
  } catch (...) {
    state_log().log_fmt_s("error calling callback: NA path:%1%", name);
  }
}

bool State::handlerAdd(QString path_, QJSValue cb) {
  try {
    node();
  } catch (const vexa::exception& e) {
    state_log().log_fmt_s("handlerAdd: %1%", e.description());
    return false;
  }
  if (m_destroyed) {
    state_log().log("destroyed: handlerAdd");
    return false;
  }
  const std::string path = toUtf8(path_);
  const int count = parameter_count(cb);
  state_log().log_fmt_sb("installing handlerAdd on: %1% as fut: %2%", path, count == 2);
  if (count != 1 && count != 2) {
    state_log().log("invalid number of parameters: not added");
    return false;
  }
  const QJSCB_t id = add_callback(cb);
  try {
    const vexa_abi::refc_obj<ViewStateHandler> handler(new ViewStateHandler(path, count == 2, m_bridge, id));
    if (!m_node.handler_set(path, handler.raw(), true)) throw vexa::exception::function("add");
    m_handlers.emplace(id, handler);
    return true;
  } catch (const vexa::exception&) {
    m_callbacks.erase(id);
    state_log().log("not added");
    return false;
  }
}

void State::on_call_exec(vexa::refc_obj<js_bridge_item_exec> js_ex) {
  js_bridge_item_exec* item = js_ex.raw();
  if (!item) return;
  // Checked before the look-up, which finds nothing once the page's end
  // has emptied the table: the caller is told why.
  if (m_destroyed) {
    exec_log().log("already destroyed");
    fail(item->future, vexa::exception("already destroyed"));
    return;
  }
  const auto found = m_callbacks.find(item->callback_id);
  if (found == m_callbacks.end()) return;
  QJSValue function = found->second;
  try {
    QJSValueList arguments{to_script(item->argument)};
    if (item->asynchronous) {
      std::erase_if(m_pendingAnswers, [](const auto& f) { return f.status() != vexa::fut_pending; });
      m_pendingAnswers.push_back(item->future);
      arguments.append(qjsEngine(this)->newQObject(new StateHandlerFut(js_ex)));
    }
    const QJSValue result = function.call(arguments);
    if (result.isError()) {
      fail(item->future, vexa::exception(toUtf8(result.toString())));
    } else if (item->asynchronous) {
      if (!result.isUndefined()) {
        exec_log().log("possible error, fut returning value");
        exec_log().log_fmt_s("ret: %1%", toUtf8(result.toString()));
      }
    } else {
      item->future.set(QMLApplication::toJsonElement(result));
    }
  } catch (const vexa::exception& e) {
    fail(item->future, e);
  } catch (...) {
    fail(item->future, vexa::exception("unhandled"));
  }
}

void State::deliver_result(const vexa::fut<quorjson::element>& f, const std::string& name, const QJSValue& cb,
                           const QJSValue& cb_ex) {
  const QJSCB_t result_id = add_callback(cb);
  const QJSCB_t error_id = add_callback(cb_ex);
  ViewResultCallback::deliver(
      f, vexa::refc_obj<ViewResultCallback>(new ViewResultCallback(name, m_bridge, result_id, error_id)));
}

void State::callHandler(QString path_, QVariant data, QJSValue cb, QJSValue cb_ex, bool call_missing_handler) {
  const std::string path = toUtf8(path_);
  if (!cb.isUndefined() && parameter_count(cb) != 1)
    state_log().log_fmt_i("invalid number of parameters: %1%", parameter_count(cb));
  vexa::fut<quorjson::element> f;
  try {
    const plugin_abi::state_ref& target = node();
    quorjson::element argument;
    if (data.isValid()) argument = QMLApplication::toJsonElement(data);
    f = target.call(path, argument, call_missing_handler);
  } catch (const vexa::exception& e) {
    fail(f, e);
    state_log().log_fmt_s("error creating json elements: %1%", e.description());
  } catch (...) {
    fail(f, vexa::exception("cannot create json element"));
    state_log().log("error creating json elements");
  }
  if (m_destroyed) {
    state_log().log("destroyed: callHandler");
    return;
  }
  if (!cb.isCallable()) return;
  if (cb_ex.isCallable() && parameter_count(cb_ex) != 1)
    state_log().log_fmt_i("invalid number of ex parameters: %1%", parameter_count(cb_ex));
  state_log().log_fmt_s("firing event: %1%", path);
  deliver_result(f, path, cb, cb_ex);
}

void State::trySession(QString websid, QJSValue cb, QJSValue cb_ex) {
  const std::string id = toUtf8(websid);
  // A web session id is a secret: the log shows only whether one came.
  state_log().log_fmt_s("trying session: %1%", id.empty() ? std::string() : std::string("***"));
  vexa::fut<quorjson::element> f;
  try {
    if (id.empty()) throw vexa::exception::function("trySession");
    if (!lumvar_qml::g_try_session) throw vexa::exception::function("try_session");
    f = lumvar_qml::g_try_session(context_text("gridConf"), id);
  } catch (const vexa::exception& e) {
    fail(f, e);
    state_log().log_fmt_s("error creating json elements: %1%", e.description());
  }
  if (cb.isCallable()) deliver_result(f, "check selection", cb, cb_ex);
}

void State::callServer(QString method, QVariant data, QJSValue cb, QJSValue cb_ex, bool check_forbidden_call) {
  const std::string name = toUtf8(method);
  vexa::fut<quorjson::element> f;
  if (!cb.isUndefined() && parameter_count(cb) != 1)
    state_log().log_fmt_i("invalid number of parameters: %1%", parameter_count(cb));
  try {
    // Asked on every call, so that the list is read at the first one.
    const bool forbidden = lumvar_qml::forbidden_call(name);
    if ((!g_ignore_forbidden.enabled() || check_forbidden_call) && forbidden) {
      state_log().log_fmt_s("forbidden call: %1%", name);
      throw vexa::exception::function("check");
    }
    quorjson::element argument;
    if (data.isValid()) argument = QMLApplication::toJsonElement(data);
    if (!lumvar_qml::g_get_client) throw vexa::exception::function("getClient");
    const vexa::refc_obj<vexa::webapi2::i_client> client = lumvar_qml::g_get_client(context_text("gridConf"), name);
    f = quor_lumvar::webapi2utils::call(client, name, argument);
  } catch (const vexa::exception& e) {
    fail(f, e);
    state_log().log_fmt_s("error creating json elements: %1%", e.description());
  }
  if (m_destroyed) {
    state_log().log("destroyed: callServer");
    return;
  }
  if (!cb.isCallable()) return;
  if (cb_ex.isCallable() && parameter_count(cb_ex) != 1)
    state_log().log_fmt_i("invalid number of parameters: %1%", parameter_count(cb_ex));
  deliver_result(f, name, cb, cb_ex);
}

void State::on_call_result(vexa::refc_obj<js_bridge_item_result> res) {
  const js_bridge_item_result* item = res.raw();
  if (!item) return;
  // Checked before the look-up, which finds nothing once the page's end
  // has emptied the table.
  if (m_destroyed) {
    result_log().log("already destroyed");
    return;
  }
  QJSValue result;
  QJSValue error;
  if (const auto found = m_callbacks.find(item->result_id); found != m_callbacks.end()) {
    result = found->second;
    m_callbacks.erase(found);
  }
  if (const auto found = m_callbacks.find(item->error_id); found != m_callbacks.end()) {
    error = found->second;
    m_callbacks.erase(found);
  }
  if (!result.isCallable() && !error.isCallable()) return;
  try {
    QJSValue returned;
    if (!item->error.empty()) {
      result_log().log_fmt_s("returning error: %1%", item->error);
      QJSValue function = error.isCallable() ? error : result;
      returned = function.call({to_script(error_object(item->error))});
    } else {
      const std::string code = item->value.c_get_value_auto("result.code", nullptr, std::string());
      if (code != "OK") {
        result_log().log(vexa::fmt("got:%1% data:%2%")
                             .add(code)
                             .add(quor_lumvar::webapi2utils::printable_reply(item->value, true))
                             .str());
      }
      returned = result.call({to_script(item->value)});
    }
    if (returned.isError()) result_log().log_fmt_s("error calling callback: %1%", toUtf8(returned.toString()));
  } catch (const vexa::exception& e) {
    result_log().log_fmt_s("error calling callback: %1%", e.description());
  }
}

void State::on_destruction() {
  if (m_destroyed) return;
  m_destroyed = true;
  // The maps' values by name, not by structured binding: a lambda may not
  // capture a binding in every compiler we build with.
  for (const auto& entry : m_notifications) {
    const auto& notify = entry.second;
    cleanup_step([&] { m_node.notify_remove(notify->path(), notify.raw()); });
  }
  for (const auto& entry : m_handlers) {
    const auto& handler = entry.second;
    cleanup_step([&] {
      if (!m_node.handler_remove(handler->path(), handler.raw())) throw vexa::exception::function("del");
    });
  }
  for (const auto& entry : m_namedCallbacks) {
    const auto& callback = entry.second;
    cleanup_step([&] {
      const std::string& name = callback->name();
      host().callback_manage(xapi_in<std::string>::local(), &name, callback.raw(), false);
    });
  }
  for (const auto& entry : m_watched) {
    cleanup_step([&] { m_node.notify_remove(entry.first, entry.second.raw()); });
  }
  m_callbacks.clear();
  for (vexa::fut<quorjson::element>& answer : m_pendingAnswers) fail(answer, vexa::exception("already destroyed"));
  m_pendingAnswers.clear();
}

void register_qml_state_types() {
  plugin_abi::init_ifc& registry = host();
  qmlRegisterType<State>("QuorLumvar", 1, 0, "QuorState");
  qRegisterMetaType<QJSCB_t>("QJSCB_t");
  qRegisterMetaType<std::string>("std::string");
  qRegisterMetaType<vexa::refc_obj<js_bridge_item_exec>>("vexa::refc_obj<js_bridge_item_exec>");
  qRegisterMetaType<vexa::refc_obj<js_bridge_item_result>>("vexa::refc_obj<js_bridge_item_result>");
  using namespace lumvar_qml::state_counters;
  const std::pair<const char*, const std::atomic<int32_t>*> counters[] = {
      {"qml_state_notify_count", &notify},
      {"qml_state_callback_count", &callback},
      {"qml_state_changed_count", &changed},
      {"qml_state_cb_count", &handler},
      {"qml_state_count", &lumvar_qml::state_counters::state},
      {"qml_state_counter_count", &state_counter},
      {"qml_model_notify_count", &model_notify},
      {"qml_timer_count", &timer},
      {"qml_state_model_count", &state_model},
      {"qml_state_bridge_count", &bridge},
      {"qml_state_fut_count", &handler_fut},
  };
  for (const auto& [name, counter] : counters) registry.register_counter(name, counter);
}
