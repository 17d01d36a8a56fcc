#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"

namespace ft {

// One entry of a connection's transfer table: a transfer run, or the sink
// that takes the place of a finished run. Called from the connection's
// threads; an implementation hands real work to its own executor.
class transfer_ifc : public vexa::refc_obj_class {
public:
  // "send_" or "recv_" followed by the transfer id; fixed once the run is
  // registered.
  virtual std::string key() = 0;
  // The connection went away or the peer restarted: the run stops.
  virtual void cancel() = 0;
  // One packet of the run from the peer, its type and id taken off.
  virtual void received(int64_t type, const netbuf& packet) = 0;
  // The peer's saved-files report (envelope type 60), type and id taken off.
  virtual void saved_report(const netbuf& packet) = 0;
  // True for a run that moves files over the network, false for a sink.
  virtual bool counts_as_network() = 0;
};

}  // namespace ft

namespace ft_audit {

// The plug-in's audit object of one connection, over the session's audit
// interface.
class audit_ifc : public vexa::refc_obj_class {
public:
  // The host audit interface's current level.
  virtual int32_t level() = 0;
  // Detaches from the host audit interface; later records go nowhere.
  virtual void close() = 0;
  // One record of category "filexfer": its fields in order.
  virtual void write(int32_t level, const std::vector<std::pair<std::string, std::string>>& fields) = 0;
};

}  // namespace ft_audit

namespace ft_common {

// The face that the file manager and the audit object use to reach one
// connection (filexfer/plugin_session.h).
class v4_impl;

}  // namespace ft_common

namespace ft_file {

// The file manager of one connection.
class file_ops : public vexa::refc_obj_class {
public:
  // One file manager message from the peer ("rpc" ioctl, name taken off).
  virtual void receive(const netbuf& message) = 0;
  virtual void stop() = 0;
};

}  // namespace ft_file
