#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "appweblogin/localport.h"
#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/tasks/fut.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"

namespace lumvar_qml::counters {
extern std::atomic<int32_t> qml_appweblogindialog;           // "qml_appweblogindialog_count"
extern std::atomic<int32_t> qml_appweblogindialog_callback;  // "qml_appweblogindialog_callback_count"
}  // namespace lumvar_qml::counters

// The web login element.
struct QuorAppWebLogin {
  // Registers "QuorAppWebLoginDialog" in the module "QuorLumvar" 1.0 and
  // the element's counters with the plug-in host. Once at start, on the GUI
  // thread, after the host and before the first page; throws
  // vexa::exception before the host.
  static void init();
};

// The QML element "QuorAppWebLoginDialog": what a login page needs for a
// login in the system browser. The page calls the element's handler in the
// state tree with {"name", "value"}: facts about the product, the user and
// the computer, a listener on a loopback port that the browser's login page
// calls back, the opening of the login URL, and the future of the answer
// that the browser handed to that port. Everything runs on the GUI thread.
//
// A login waits until the browser's answer arrives or the page resets the
// element; there is no time-out of its own.
class AppWebLoginDialog : public QObject {
  Q_OBJECT

public:
  // The element's handler under the state node "appweblogindialog". Calls
  // from any thread are posted to the GUI thread; the dialog is held weakly,
  // so a call that arrives after it went answers empty text.
  class callback final : public plugin::state_callback_proxy {
  public:
    explicit callback(AppWebLoginDialog* dialog);
    callback(const callback&) = delete;
    callback& operator=(const callback&) = delete;

    // Posts handle_callback_gui and hands back the future of its answer.
    vexa::fut<quorjson::element> handle_callback_ex(const std::string& key, const quorjson::element& argument) override;
    // GUI thread. The answer to a page's call on key: throws vexa::exception
    // ("handle_callback_gui") for a key other than the one the dialog
    // answers on; empty text once the dialog is gone.
    vexa::fut<quorjson::element> handle_callback_gui(const std::string& key, const quorjson::element& argument);
    // GUI thread. Completes the dialog's answer with the browser's outcome
    // while activity, captured with the login request, is still set.
    void on_browser_response(const std::shared_ptr<bool>& activity, const vexa::svar2<std::string>& outcome);

    // "appweblogindialog." and the key with a key of the dialog's own, else
    // empty.
    std::string handler_path;
    std::string handler_key;

  private:
    ~callback() override;

    const QPointer<AppWebLoginDialog> dialog_;
  };

  // Made by the QML engine, without a parent.
  AppWebLoginDialog();
  ~AppWebLoginDialog() override;
  AppWebLoginDialog(const AppWebLoginDialog&) = delete;
  AppWebLoginDialog& operator=(const AppWebLoginDialog&) = delete;

  // Ends the current login: a page that waits for the answer gets empty
  // text, the listener is let go, and an answer still on its way is
  // dropped.
  Q_INVOKABLE void reset();
  Q_INVOKABLE bool callbackAvailable();
  Q_INVOKABLE bool methodLocalPortAvailable();
  // The state path of the element's handler when the element has a key of
  // its own; empty otherwise (then pages call
  // "appweblogindialog.handle_element.hidden") and without a handler.
  Q_INVOKABLE QString handle_element_hidden();

private:
  // GUI thread; the answer of one call by name (see the handler above).
  // Throws vexa::exception with the failure the page sees.
  vexa::fut<quorjson::element> answer(const std::string& name, const std::string& value);
  std::string local_port(const std::string& value);
  // Opens url in the browser once the listener's answer is awaited.
  std::string request_login(const std::string& url);

  vexa::refc_obj<callback> callback_ref;
  vexa::fut<quorjson::element> login_response;
  vexa::refc_obj<appweblogin::i_localport::i_listener> login_listener;
  // Whether the answer of the current listener is still wanted; shared
  // with the continuations that wait for it.
  std::shared_ptr<bool> login_activity;
};
