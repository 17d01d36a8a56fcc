#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>

#include "vexa-rpt/tcp/tcp_settings.h"

// How a setting travels: a setter becomes change_setting (type, value); on
// a connection that becomes apply_setting_cb on its event thread, which
// stores the value and hands it to the descriptor through
// set_socket_option.

namespace tcpip_common {

enum setting_type : int {
  send_buffer = 0,
  receive_buffer = 1,
  max_send = 2,
  no_delay = 3,
  keep_alive = 4,
  max_unhandled = 5,
};
inline constexpr int setting_type_count = 6;

// The six setters over change_setting, bools as 0 or 1.
template <class Base>
class tcp_socket_settings : public virtual Base {
public:
  void set_send_buffer(int bytes) override { change_setting(send_buffer, bytes); }
  void set_receive_buffer(int bytes) override { change_setting(receive_buffer, bytes); }
  void set_no_delay(bool on) override { change_setting(no_delay, on ? 1 : 0); }
  void set_keep_alive(bool on) override { change_setting(keep_alive, on ? 1 : 0); }
  void set_max_send(int bytes) override { change_setting(max_send, bytes); }
  void set_max_unhandled(int bytes) override { change_setting(max_unhandled, bytes); }
  virtual void change_setting(setting_type type, int value) = 0;
};

class i_tcp_socket_apply_setting {
public:
  virtual ~i_tcp_socket_apply_setting() = default;
  virtual void apply_setting_cb(setting_type type, int value) = 0;
};

// The values set on one socket.
class tcp_socket_apply_setting : public virtual i_tcp_socket_apply_setting {
public:
  // A value equal to the stored one is not applied again, even when its
  // first application failed. What set_socket_option throws passes on.
  void apply_setting_cb(setting_type type, int value) override;
  // The stored value, else the default (0 for a type above 5).
  int get_setting(int type) const;
  virtual void set_socket_option(setting_type type, int value) = 0;

private:
  std::array<std::optional<int>, setting_type_count> values_;
};

// One connection event thread's defaults and its registered sockets; used
// only on that thread.
class tcp_socket_global_settings {
public:
  tcp_socket_global_settings() = default;
  tcp_socket_global_settings(const tcp_socket_global_settings&) = delete;
  tcp_socket_global_settings& operator=(const tcp_socket_global_settings&) = delete;

  // Stores the default; with apply_to_existing also applies it to every
  // registered socket. Failures of single sockets are ignored.
  void apply_setting(setting_type type, int value, bool apply_to_existing);
  // Registers the socket and applies the stored defaults to it, ignoring
  // failures.
  void add(i_tcp_socket_apply_setting* socket);
  void remove(i_tcp_socket_apply_setting* socket);

private:
  std::array<std::optional<int>, setting_type_count> defaults_;
  std::set<i_tcp_socket_apply_setting*> sockets_;
};

struct global_tcp_settings_set {};

// The process-wide defaults: a change reaches the registry of every
// connection event thread as a task there. With apply_to_existing false it
// holds for connections made later; with true for the open ones too.
template <class Tag, bool apply_to_existing>
class global_tcp_settings : public tcp_socket_settings<vexa::tcp_socket_settings> {
public:
  void change_setting(setting_type type, int value) override;
};

// Answers the "tcpip::tcp" control requests that settings can serve: true
// when name was one of them (value then holds the answer), false for any
// other name.
bool tcp_implement_ioctl(vexa::tcp_socket_interface& settings, const std::string& name, std::string& value);

}  // namespace tcpip_common
