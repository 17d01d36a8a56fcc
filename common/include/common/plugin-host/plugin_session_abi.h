#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/core/refc.h"
#include "base/json/json_xapi.h"
#include "common/plugin-host/plugin_abi.h"

// The interfaces between one support session and the plug-ins that run in
// it: what the host gives every plug-in of a session (the session program),
// what a plug-in makes for a session, and the sockets between a plug-in and
// the same plug-in on the peer. They cross module boundaries, so the order
// of the virtual operations is the binary contract, texts and values pass as
// views, buffers as a netbuf's raw handle (netbuf::get_ptr), and each side
// owns its reference count.

namespace plugin_abi {

class socket_sink;

#pragma pack(push, 1)
// A callable that crosses as a view: its owner's accessors over the value;
// the host only ever calls the third, call_.
struct callable_view {
  int32_t version;  // 0
  void* (*copy_)(const void* value);
  void (*del_)(void* value);
  void (*call_)(void* value);
};
#pragma pack(pop)

// The host's sending end of one plug-in socket: a numbered sub-channel of
// the session's reliable channel.
class socket_trans : public vexa_abi::refc_obj_class {
public:
  virtual int32_t version() = 0;  // 1
  // Sends the buffer (a netbuf handle) as one packet on the socket's
  // channel: 0 when the reliable channel took it, 1 on any failure.
  virtual int32_t send(void* buffer) = 0;
  virtual void destroy() = 0;

protected:
  socket_trans() = default;
  ~socket_trans() = default;
};

// A plug-in's receiving end of one socket.
class socket_sink : public vexa_abi::refc_obj_class {
public:
  virtual int32_t version() = 0;  // 1
  virtual void stop() = 0;
  // The socket is linked: queued local messages have been handed over.
  virtual void start() = 0;
  virtual void reserved() = 0;  // never called by the host
  // Bytes the peer's plug-in sent on the socket.
  virtual int32_t received(void* buffer) = 0;
  // A message of this program for the plug-in, e.g. a forwarded command.
  virtual int32_t local_message(void* buffer) = 0;

protected:
  socket_sink() = default;
  ~socket_sink() = default;
};

// A plug-in's object for one session, made by its factory.
class session_plugin_ifc : public vexa_abi::refc_obj_class {
public:
  virtual int32_t version() = 0;  // 2
  // The session ends: unregister, stop, drop the session program.
  virtual void release_session() = 0;
  // The plug-in's own protocol version for the peer; 0 asks for no socket.
  virtual int32_t plugin_version() = 0;
  // Whether the plug-in can work with the peer plug-in's version.
  virtual bool remote_version(int32_t version) = 0;
  // The receiver of a new socket to the peer, or null.
  virtual socket_sink* create_socket(socket_trans* transport) = 0;
  virtual void session_started() = 0;

protected:
  session_plugin_ifc() = default;
  ~session_plugin_ifc() = default;
};

// The records a plug-in writes about what its users did.
class audit_ifc : public vexa_abi::refc_obj_class {
public:
  // fields: count pairs of name and value views; out receives the record
  // number as text.
  virtual void write(int32_t level, const xapi_in<std::string>* category_table, const void* category,
                     const xapi_in<std::string>* action_table, const void* action, uint64_t field_count,
                     const xapi_view<std::string>* fields, result_out out) = 0;
  virtual void close() = 0;
  virtual int32_t level() = 0;

protected:
  audit_ifc() = default;
  ~audit_ifc() = default;
};

// One per session, shared by every plug-in of the session.
class session_program_ifc : public vexa_abi::refc_obj_class {
public:
  virtual int32_t version() = 0;  // 10
  // The session's node for an empty path (no reference added), else a new
  // child node (count 0).
  virtual state_ifc* state(const xapi_in<std::string>* path_table, const void* path) = 0;
  // The session's own named callbacks: 0 changed, 1 unchanged.
  virtual int32_t callback_manage(const xapi_in<std::string>* name_table, const void* name, callback_ifc* callback,
                                  bool add) = 0;
  virtual int32_t callback_invoke(const xapi_in<std::string>* name_table, const void* name, void* buffer) = 0;
  // 0 when the plug-in's socket on the channel is connected, 1 otherwise.
  virtual int32_t connect_socket(const char* plugin, int32_t channel) = 0;
  virtual int32_t reserved() = 0;
  virtual bool is_client() = 0;
  virtual bool is_desk() = 0;
  // Calls the view's call_ with value at once.
  virtual int32_t call_through(const callable_view* callable_table, void* value) = 0;
  // On the reliable channel under the session-message code.
  virtual int32_t send_reliable(void* buffer) = 0;
  // A new frame (common/image_frame_abi.h) or null.
  virtual vexa_abi::image_frame_ifc* frame_alloc(const xapi_in<std::string>* name_table, const void* name, const int32_t* size,
                            void* options) = 0;
  virtual int32_t file_select(const xapi_in<std::map<std::string, std::string>>* options_table, const void* options,
                              void* sink) = 0;
  virtual int32_t chat_append(const xapi_in<std::map<std::string, std::string>>* line_table, const void* line) = 0;
  virtual int32_t status(bool streaming, bool control, bool viewing) = 0;
  virtual int32_t instance_folder(result_out out) = 0;
  virtual int32_t connect_file_save(const xapi_in<std::string>* content_table, const void* content,
                                    result_out out) = 0;
  virtual int32_t connect_file_clear() = 0;
  virtual int32_t socket_enable(const char* name, bool on) = 0;
  virtual int32_t session_broadcast(result_out out) = 0;
  virtual int32_t this_path(result_out out) = 0;
  virtual int32_t connect_info_create(const xapi_in<std::string>* text_table, const void* text,
                                      const xapi_out<quorjson::element>* value_table, void* value) = 0;
  virtual int32_t daemon_package_file(result_out out) = 0;
  virtual int32_t recording(const xapi_in<std::string>* path_table, const void* path) = 0;
  virtual audit_ifc* audit() = 0;
  virtual int32_t set_audit_level(int32_t level) = 0;
  virtual void destroy() = 0;

protected:
  session_program_ifc() = default;
  ~session_program_ifc() = default;
};

}  // namespace plugin_abi
