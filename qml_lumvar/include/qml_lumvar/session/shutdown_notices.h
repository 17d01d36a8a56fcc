#pragma once

#include <cstdint>
#include <string>

#include "base/core/object.h"
#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "base/threads/locks.h"
#include "common/config/configuration.h"
#include "common/plugin-host/plugin_abi.h"
#include "qml_lumvar/session/gui_session.h"

// The session's callbacks with the plug-in host: the shutdown notices that
// the program (and others) broadcast under "shutdown", each of which may
// stop the session, silently, or keep its restart and resume possible.

// A host callback that holds its session until it lets go of it.
class cb::lumvar_callback_single : public plugin_abi::callback_ifc, public vexa::refc_obj_class {
public:
  explicit lumvar_callback_single(const vexa::object<cb>& session);
  lumvar_callback_single(const lumvar_callback_single&) = delete;
  lumvar_callback_single& operator=(const lumvar_callback_single&) = delete;

  void add_ref() override { refc_add(); }
  void release() override { refc_release(); }
  // The host's call: data is a netbuf handle. Runs handle and swallows
  // whatever it throws; always 0.
  int32_t callback(const xapi_in<std::string>* name_table, const void* name, void* data) override;

  // The name it is registered under.
  virtual std::string name() const = 0;
  virtual void handle(const std::string& name, const netbuf& packet) = 0;

  // The session, or an empty handle once let go; take lets go of it after
  // the copy.
  vexa::object<cb> get_session(bool take);

  // Registers the callback with the plug-in host under its name; nothing
  // before the host exists.
  void add_to_host();
  // Lets go of the session and takes the callback out of the host's
  // registry, logging when the host refuses.
  void remove_from_host();

protected:
  ~lumvar_callback_single() override;

private:
  vexa::rec_mutex lock_;
  vexa::object<cb> session_;  // lock_
};

// Decides per shutdown notice what becomes of the session: "begin" marks
// the shutdown, "end" stops, "logoff" and "silent" stop without the end
// dialog (with restart and resume kept when the session has a connect file
// that allows it), "suspend" tells the peer once and stops, a second time
// it force-stops. A notice after the callback let go of its session only
// logs.
class cb::global_callback final : public cb::lumvar_callback_single {
public:
  explicit global_callback(const vexa::object<cb>& session);
  std::string name() const override { return "shutdown"; }
  void handle(const std::string& name, const netbuf& packet) override;

private:
  ~global_callback() override;
};

// Kept by the session, never registered; answers nothing.
class cb::toast_callback final : public cb::lumvar_callback_single {
public:
  explicit toast_callback(const vexa::object<cb>& session);
  std::string name() const override { return text_; }
  void handle(const std::string& name, const netbuf& packet) override;

private:
  ~toast_callback() override;

  std::string text_;
  vexa::refc_obj<quor_lumvar::configuration_i> config_;
};
