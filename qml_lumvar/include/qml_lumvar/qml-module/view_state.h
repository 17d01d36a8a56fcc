#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include <atomic>
#include <cstdint>
#include <string>

#include "base/core/refc.h"
#include "common/plugin-host/plugin_abi.h"
#include "qml_lumvar/qml-module/state_bridge.h"

// What a QuorState element registers with the state tree and the host. Each
// is called on any thread, copies what it needs into a signal of the
// element's bridge and returns; the element does the JavaScript work when
// the signal arrives on the GUI thread. Each holds the bridge, never the
// element, and deletes itself at its last release.

// A watcher of one path for notifyAdd. The value is not copied here: the
// element reads it when the call arrives, so a burst shows the latest one.
class ViewStateNotify final : public plugin_abi::state_notify_ifc {
public:
  // with_value: the call names the changed path to read (registered path
  // followed by the changed path), else it names none.
  ViewStateNotify(std::string path, bool with_value, bridge_ref bridge, QJSCB_t callback_id);

  const std::string& path() const { return path_; }
  void add_ref() override;
  void release() override;
  void changed(const xapi_in<std::string>* path_table, const void* path, const xapi_in<quorjson::element>* value_table,
               const void* value) override;

private:
  ~ViewStateNotify();

  std::atomic<int32_t> references_{0};
  const std::string path_;
  const bool with_value_;
  const bridge_ref bridge_;
  const QJSCB_t callback_id_;
};

// A named callback of the host for callbackAdd; invoking it calls the
// page's function with an empty path and no value.
class ViewStateCallback final : public plugin_abi::callback_ifc {
public:
  ViewStateCallback(std::string name, bridge_ref bridge, QJSCB_t callback_id);

  const std::string& name() const { return name_; }
  void add_ref() override;
  void release() override;
  int32_t callback(const xapi_in<std::string>* name_table, const void* name, void* data) override;

private:
  ~ViewStateCallback();

  std::atomic<int32_t> references_{0};
  const std::string name_;
  const bridge_ref bridge_;
  const QJSCB_t callback_id_;
};

// A command handler for handlerAdd. It takes every call and answers the
// caller through the result future once the page has answered the item it
// sends; an item nobody answers fails "unhandled".
class ViewStateHandler final : public plugin_abi::state_callback_ifc {
public:
  // asynchronous: the page's function answers later through a
  // StateHandlerFut rather than with its return value.
  ViewStateHandler(std::string path, bool asynchronous, bridge_ref bridge, QJSCB_t callback_id);

  const std::string& path() const { return path_; }
  void add_ref() override;
  void release() override;
  int32_t state_callback_f(const xapi_in<std::string>* path_table, const void* path,
                           const xapi_in<quorjson::element>* argument_table, const void* argument,
                           const xapi_fut<quorjson::element>* result_table, void* result) override;

private:
  ~ViewStateHandler();

  std::atomic<int32_t> references_{0};
  const std::string path_;
  const bool asynchronous_;
  const bridge_ref bridge_;
  const QJSCB_t callback_id_;
};

// The watcher behind one QML string property bound to the tree. Changes of
// the watched value itself (not of its children) are coalesced: only the
// first change after a delivery sends a call, and the element resets the
// count before it reads, so no later change is lost.
class ViewStateChanged final : public plugin_abi::state_notify_ifc {
public:
  ViewStateChanged(std::string name, bridge_ref bridge);

  void add_ref() override;
  void release() override;
  void changed(const xapi_in<std::string>* path_table, const void* path, const xapi_in<quorjson::element>* value_table,
               const void* value) override;

  // GUI thread, before the element reads the value.
  void reset_pending() { pending_.store(0, std::memory_order_relaxed); }

private:
  ~ViewStateChanged();

  std::atomic<int32_t> references_{0};
  const bridge_ref bridge_;
  std::atomic<int32_t> pending_{0};
  const std::string name_;
};

// What an asynchronous page handler receives as its second argument: it
// answers the call through set or set_exception, once; later answers are
// ignored. Owned by the JavaScript engine; GUI thread.
class StateHandlerFut final : public QObject {
  Q_OBJECT
public:
  explicit StateHandlerFut(vexa::refc_obj<js_bridge_item_exec> item);
  ~StateHandlerFut() override;

  // The data as JSON (null when invalid). A value that does not convert
  // fails the call with the conversion's error.
  Q_INVOKABLE void set(QVariant data = QVariant());
  // Fails the call with the text.
  Q_INVOKABLE void set_exception(QString str = QString());

private:
  const vexa::refc_obj<js_bridge_item_exec> item_;
};
