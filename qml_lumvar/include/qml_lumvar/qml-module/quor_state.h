#pragma once

#include <QJSValue>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QVariant>

#include <map>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/tasks/fut.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "common/webapi/webapi2.h"
#include "qml_lumvar/qml-module/state_bridge.h"
#include "qml_lumvar/qml-module/view_state.h"

// The QML element "QuorState": a page's access to one node of the state
// tree (values, settings, watches, bound string properties, named callbacks,
// command handlers) and to the grid's web API. Everything runs on the GUI
// thread; what the core's threads deliver arrives through the bridge's
// queued signals, so the element never waits for the core. No exception
// leaves an invokable: failures are logged and reach the page's error
// function, or the caller of a handler, as texts.
class State : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(QString rootPath READ rootPath WRITE setRootPath NOTIFY rootChanged)

public:
  // The plug-in interface's numbers, under the names pages use.
  enum SettingsOrigin {
    DefaultValue = -1,
    Binary = 0,
    ConfigurationIni = 1,
    GridUser = 2,
    GridSession = 3,
    RegistryLocalMachine = 4,
    RegistryCurrentUser = 5,
    CommandLine = 6,
    RunningSession = 7,
    FeaturesSession = 8
  };
  Q_ENUM(SettingsOrigin)
  enum NotifyAddFlags { None = 0, WithValue = 1, FlushNow = 2 };
  Q_ENUM(NotifyAddFlags)

  explicit State(QObject* parent = nullptr);
  ~State() override;

  QString rootPath() const { return m_rootPath; }
  // Refused (and logged) once the node has been taken.
  void setRootPath(const QString& path);

  void classBegin() override;
  void componentComplete() override;

  Q_INVOKABLE bool settingsGetBool(QString key);
  Q_INVOKABLE QVariant settingsGet(QString key, SettingsOrigin org = DefaultValue, bool ret_loc = false);
  Q_INVOKABLE QVariant state(QString path);
  Q_INVOKABLE void stateSet(QString path, QVariant value);
  Q_INVOKABLE void notifyAdd(QString path_, QJSValue cb, int nf = 3);
  Q_INVOKABLE void callCallback(QString path_);
  Q_INVOKABLE bool callbackAdd(QString path_, QJSValue cb);
  Q_INVOKABLE bool handlerAdd(QString path_, QJSValue cb);
  Q_INVOKABLE void callHandler(QString path_, QVariant data = QVariant(), QJSValue cb = QJSValue(),
                               QJSValue cb_ex = QJSValue(), bool call_missing_handler = false);
  Q_INVOKABLE void trySession(QString websid, QJSValue cb = QJSValue(), QJSValue cb_ex = QJSValue());
  Q_INVOKABLE void callServer(QString method, QVariant data = QVariant(), QJSValue cb = QJSValue(),
                              QJSValue cb_ex = QJSValue(), bool check_forbidden_call = true);

signals:
  void rootChanged();

protected:
  // Takes the bridge's publication before a queued call is read.
  bool event(QEvent* e) override;

public slots:
  // For the bridge and the component's destruction only.
  void on_destruction();
  void on_call_changed(std::string path);
  void on_call_changed_(std::string path);
  void on_call_notify(QJSCB_t cbid, std::string path, std::string val_path);
  void on_call_exec(vexa::refc_obj<js_bridge_item_exec> js_ex);
  void on_call_result(vexa::refc_obj<js_bridge_item_result> res);

private:
  // Takes the node of rootPath on first use; from then on rootPath stays.
  const plugin_abi::state_ref& node();
  void init_settings();
  // A new id for a function (kept until removed), 0 for anything else.
  QJSCB_t add_callback(const QJSValue& cb);
  QJSValue to_script(const quorjson::element& value);
  // Hands f's outcome to the page's functions when cb is a function.
  void deliver_result(const vexa::fut<quorjson::element>& f, const std::string& name, const QJSValue& cb,
                      const QJSValue& cb_ex);
  std::string context_text(const char* name) const;

  QString m_rootPath;
  plugin_abi::state_ref m_node;
  bool m_nodeAcquired = false;
  bool m_settingsPending = true;
  bool m_destroyed = false;
  std::map<QJSCB_t, QJSValue> m_callbacks;
  std::map<QJSCB_t, vexa_abi::refc_obj<ViewStateNotify>> m_notifications;
  std::map<QJSCB_t, vexa_abi::refc_obj<ViewStateHandler>> m_handlers;
  std::map<QJSCB_t, vexa_abi::refc_obj<ViewStateCallback>> m_namedCallbacks;
  std::map<std::string, vexa_abi::refc_obj<ViewStateChanged>> m_watched;
  // The answers asynchronous handlers still owe; failed when the page goes,
  // so that no caller waits for the garbage collector.
  std::vector<vexa::fut<quorjson::element>> m_pendingAnswers;
  const bridge_ref m_bridge;
};

// The page services the element asks for a grid's web API, given by the
// main view. Unset, the calls fail and the page's error function hears of
// it.
namespace lumvar_qml {
// The client of the grid for a method.
using get_client_hook = vexa::refc_obj<vexa::webapi2::i_client> (*)(const std::string& grid, const std::string& method);
// The grid's check of a web session id.
using try_session_hook = vexa::fut<quorjson::element> (*)(const std::string& grid, const std::string& websid);
extern get_client_hook g_get_client;
extern try_session_hook g_try_session;
}  // namespace lumvar_qml

// Registers "QuorState" in the module "QuorLumvar" 1.0, the types its
// queued signals carry, and its counters and those of its companion
// elements with the host. Once, on the GUI
// thread, after the host has started; throws vexa::exception before.
void register_qml_state_types();
