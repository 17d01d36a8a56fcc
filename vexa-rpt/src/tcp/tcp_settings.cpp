#include "tcp_settings.h"

#include "base/net-buffers/packet.h"
#include "base/text/text.h"
#include "tcpip_state.h"

namespace tcpip_common {

namespace {

constexpr int k_default_values[setting_type_count] = {131072, 131072, 2147483647, 0, 0, 524288};

bool valid_type(int type) { return type >= 0 && type < setting_type_count; }

}  // namespace

void tcp_socket_apply_setting::apply_setting_cb(setting_type type, int value) {
  if (!valid_type(type)) return;
  std::optional<int>& stored = values_[static_cast<size_t>(type)];
  if (stored && *stored == value) return;
  stored = value;
  set_socket_option(type, value);
}

int tcp_socket_apply_setting::get_setting(int type) const {
  if (!valid_type(type)) return 0;
  const std::optional<int>& stored = values_[static_cast<size_t>(type)];
  return stored ? *stored : k_default_values[type];
}

void tcp_socket_global_settings::apply_setting(setting_type type, int value, bool apply_to_existing) {
  if (!valid_type(type)) return;
  defaults_[static_cast<size_t>(type)] = value;
  if (!apply_to_existing) return;
  for (i_tcp_socket_apply_setting* socket : sockets_) {
    try {
      socket->apply_setting_cb(type, value);
    } catch (...) {
    }
  }
}

void tcp_socket_global_settings::add(i_tcp_socket_apply_setting* socket) {
  sockets_.insert(socket);
  for (int type = 0; type < setting_type_count; ++type) {
    const std::optional<int>& stored = defaults_[static_cast<size_t>(type)];
    if (!stored) continue;
    try {
      socket->apply_setting_cb(static_cast<setting_type>(type), *stored);
    } catch (...) {
    }
  }
}

void tcp_socket_global_settings::remove(i_tcp_socket_apply_setting* socket) { sockets_.erase(socket); }

template <class Tag, bool apply_to_existing>
void global_tcp_settings<Tag, apply_to_existing>::change_setting(setting_type type, int value) {
  // Counted while on its way for a change that open connections take, so
  // that a send at once made after this call does not overtake it; counted
  // off once it has taken effect, or when it is dropped unrun.
  struct apply_task {
    vexa::tcpip_thread_context* context;
    setting_type type;
    int value;
    void run() { context->settings.apply_setting(type, value, apply_to_existing); }
    ~apply_task() {
      if constexpr (apply_to_existing) context->settings_on_the_way.fetch_sub(1);
    }
  };
  for (int i = 0; i < vexa::tcpip::thread_count(); ++i) {
    vexa::tcpip_thread_context& context = vexa::tcpip::connection_context(i);
    if constexpr (apply_to_existing) context.settings_on_the_way.fetch_add(1);
    try {
      context.listener->execute(vexa::runnable_f<apply_task>(new apply_task{&context, type, value}));
    } catch (...) {
    }
  }
}

template class global_tcp_settings<global_tcp_settings_set, false>;
template class global_tcp_settings<global_tcp_settings_set, true>;

namespace {

struct prefixed_request {
  const char* prefix;
  void (vexa::tcp_socket_settings::*setter)(int);
};

struct bool_request {
  const char* prefix;
  void (vexa::tcp_socket_settings::*setter)(bool);
};

bool starts_with(const std::string& name, const std::string& prefix) { return name.compare(0, prefix.size(), prefix) == 0; }

// The number that follows the prefix, read as a stream reads an int: 0
// when none is there.
int number_after(const std::string& name, const std::string& prefix) { return vexa::atoi(name.substr(prefix.size())); }

// flags: 1 address, 2 port, 4 address with port.
void answer_address(vexa::tcp_socket_interface& settings, bool local, int flags, std::string& value) {
  std::string address;
  int port = 0;
  std::string address_port;
  std::string* want_address = (flags & 1) ? &address : nullptr;
  int* want_port = (flags & 2) ? &port : nullptr;
  std::string* want_address_port = (flags & 4) ? &address_port : nullptr;
  if (local)
    settings.get_local_address(want_address, want_port, want_address_port);
  else
    settings.get_remote_address(want_address, want_port, want_address_port);
  if (want_address) vexa_packet<std::string>::push(value, address);
  if (want_port) vexa_packet<int>::push(value, port);
  if (want_address_port) vexa_packet<std::string>::push(value, address_port);
}

}  // namespace

bool tcp_implement_ioctl(vexa::tcp_socket_interface& settings, const std::string& name, std::string& value) {
  if (name == "tcpip::tcp") {
    value.assign(1, '1');
    return true;
  }
  static const prefixed_request int_requests[] = {
      {"tcpip::tcp::set_send_buffer::", &vexa::tcp_socket_settings::set_send_buffer},
      {"tcpip::tcp::set_receive_buffer::", &vexa::tcp_socket_settings::set_receive_buffer},
      {"tcpip::tcp::set_max_send::", &vexa::tcp_socket_settings::set_max_send},
      {"tcpip::tcp::set_max_unhandled::", &vexa::tcp_socket_settings::set_max_unhandled},
  };
  for (const prefixed_request& request : int_requests) {
    if (!starts_with(name, request.prefix)) continue;
    (settings.*request.setter)(number_after(name, request.prefix));
    value.assign(1, '1');
    return true;
  }
  static const bool_request bool_requests[] = {
      {"tcpip::tcp::set_no_delay::", &vexa::tcp_socket_settings::set_no_delay},
      {"tcpip::tcp::set_keep_alive::", &vexa::tcp_socket_settings::set_keep_alive},
  };
  for (const bool_request& request : bool_requests) {
    if (!starts_with(name, request.prefix)) continue;
    (settings.*request.setter)(number_after(name, request.prefix) != 0);
    value.assign(1, '1');
    return true;
  }
  static const std::string local_prefix = "tcpip::tcp::get_local_address::";
  static const std::string remote_prefix = "tcpip::tcp::get_remote_address::";
  if (starts_with(name, local_prefix)) {
    answer_address(settings, true, number_after(name, local_prefix), value);
    return true;
  }
  if (starts_with(name, remote_prefix)) {
    answer_address(settings, false, number_after(name, remote_prefix), value);
    return true;
  }
  return false;
}

}  // namespace tcpip_common

namespace vexa {
namespace {

// The settings of whatever TCP connection ends the chain, through its
// control requests.
class tcp_iface : public i_tcp_socket_interface_handle {
public:
  explicit tcp_iface(const refc_obj<i_netmt_transport>& transport) : transport_(transport) {}

  void set_send_buffer(int bytes) override { request("tcpip::tcp::set_send_buffer::", bytes, "set_send_buffer"); }
  void set_receive_buffer(int bytes) override {
    request("tcpip::tcp::set_receive_buffer::", bytes, "set_receive_buffer");
  }
  void set_no_delay(bool on) override { request("tcpip::tcp::set_no_delay::", on ? 1 : 0, "set_no_delay"); }
  void set_keep_alive(bool on) override { request("tcpip::tcp::set_keep_alive::", on ? 1 : 0, "set_keep_alive"); }
  void set_max_send(int bytes) override { request("tcpip::tcp::set_max_send::", bytes, "set_max_send"); }
  void set_max_unhandled(int bytes) override {
    request("tcpip::tcp::set_max_unhandled::", bytes, "set_max_unhandled");
  }
  void get_local_address(std::string* address, int* port, std::string* address_port) override {
    read_address("tcpip::tcp::get_local_address::", address, port, address_port);
  }
  void get_remote_address(std::string* address, int* port, std::string* address_port) override {
    read_address("tcpip::tcp::get_remote_address::", address, port, address_port);
  }

private:
  void request(const char* prefix, int argument, const char* refused) {
    std::string answer;
    transport_->ioctl(prefix + std::to_string(argument), answer);
    if (answer.empty()) throw exception::function(refused);
  }

  void read_address(const char* prefix, std::string* address, int* port, std::string* address_port) {
    const int flags = (address ? 1 : 0) | (port ? 2 : 0) | (address_port ? 4 : 0);
    std::string answer;
    transport_->ioctl(prefix + std::to_string(flags), answer);
    if (address_port) vexa_packet<std::string>::pop(answer, *address_port);
    if (port) vexa_packet<int>::pop(answer, *port);
    if (address) vexa_packet<std::string>::pop(answer, *address);
  }

  refc_obj<i_netmt_transport> transport_;
};

}  // namespace

refc_obj<i_tcp_socket_interface_handle> get_tcp_socket_interface(const refc_obj<i_netmt_transport>& transport) {
  std::string answer;
  transport->ioctl("tcpip::tcp", answer);
  if (answer.empty()) throw exception::function("get_tcp_socket_interface");
  return refc_obj<i_tcp_socket_interface_handle>(new tcp_iface(transport));
}

}  // namespace vexa
