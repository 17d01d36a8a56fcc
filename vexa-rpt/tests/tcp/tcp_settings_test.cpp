/*
 * Checks how TCP socket settings are stored, applied to sockets and requested by text through a
 * transport's control call. The first tests use a fake socket that records each value reaching the
 * descriptor, alone and registered with the global settings. The middle ones feed request strings
 * to tcp_implement_ioctl and read the packed answers back. The last ones put a scripted transport
 * under the client handle, and one joins it to tcp_implement_ioctl, so both ends of the text
 * protocol meet without a network. Settings appear as numbers here, for instance 0 for the send
 * buffer and 3 for no-delay.
 */
#include "../../src/tcp/tcp_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/net-buffers/packet.h"
#include "testing/support.h"

namespace {

using tcpip_common::setting_type;
using vexa_testing::thrown_text;

// Records what reaches the descriptor; can be told to fail for one type.
class recording_socket : public tcpip_common::tcp_socket_apply_setting {
public:
  std::vector<std::pair<int, int>> applied;
  // No setting has the type -1, so nothing fails until a test names a type.
  int failing_type = -1;

  void set_socket_option(setting_type type, int value) override {
    // Recorded before the throw, so applied counts attempts, failed ones included.
    applied.emplace_back(type, value);
    if (type == failing_type) throw vexa::exception("refused");
  }
};

TEST(tcp_socket_apply_setting, reports_defaults_until_a_value_is_stored) {
  recording_socket socket;
  struct Case {
    int type;
    int expected;
  };
  // Pairs of type and default. Types outside the known range, here 6 and -1, give 0 instead of
  // failing.
  const Case cases[] = {{0, 131072}, {1, 131072}, {2, 2147483647}, {3, 0}, {4, 0}, {5, 524288}, {6, 0}, {-1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(c.expected, socket.get_setting(c.type));
  }
  // The default for this type is 524288. A stored 0 has to win over it, so 0 can't be used to mean
  // "nothing stored".
  socket.apply_setting_cb(tcpip_common::max_unhandled, 0);
  EXPECT_EQ(0, socket.get_setting(tcpip_common::max_unhandled));
  socket.apply_setting_cb(tcpip_common::send_buffer, 65536);
  EXPECT_EQ(65536, socket.get_setting(tcpip_common::send_buffer));
}

TEST(tcp_socket_apply_setting, applies_a_value_once_even_when_its_application_failed) {
  recording_socket socket;
  socket.apply_setting_cb(tcpip_common::no_delay, 1);
  socket.apply_setting_cb(tcpip_common::no_delay, 1);
  socket.apply_setting_cb(tcpip_common::no_delay, 0);
  // Three calls with 1, 1 and 0 give two entries: the repeated 1 equals the stored value and never
  // reaches the descriptor.
  EXPECT_EQ((std::vector<std::pair<int, int>>{{3, 1}, {3, 0}}), socket.applied);

  socket.failing_type = tcpip_common::send_buffer;
  EXPECT_EQ("refused", thrown_text([&] { socket.apply_setting_cb(tcpip_common::send_buffer, 4096); }));
  // The failed call above had already stored 4096, so this one counts as a repeat. The total is
  // three: two for no-delay and one failed attempt for the send buffer.
  socket.apply_setting_cb(tcpip_common::send_buffer, 4096);
  EXPECT_EQ(3u, socket.applied.size());
  EXPECT_EQ(4096, socket.get_setting(tcpip_common::send_buffer));
}

TEST(tcp_socket_global_settings, new_sockets_get_the_stored_defaults_and_failures_are_ignored) {
  tcpip_common::tcp_socket_global_settings registry;
  // With false as the last argument the value is only kept as a default for sockets added later.
  registry.apply_setting(tcpip_common::send_buffer, 8192, false);
  registry.apply_setting(tcpip_common::keep_alive, 1, false);

  recording_socket socket;
  socket.failing_type = tcpip_common::send_buffer;
  registry.add(&socket);
  // The send buffer is tried first and throws inside add. The exception doesn't come out,
  // keep-alive is still applied, and the socket reports 8192 as its setting all the same.
  EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 8192}, {4, 1}}), socket.applied);
  EXPECT_EQ(8192, socket.get_setting(tcpip_common::send_buffer));
  // The registry is given the address of a local object, so each test removes its sockets before
  // they are destroyed.
  registry.remove(&socket);
}

TEST(tcp_socket_global_settings, only_changes_for_all_sockets_reach_registered_ones) {
  tcpip_common::tcp_socket_global_settings registry;
  recording_socket first, second;
  second.failing_type = tcpip_common::no_delay;
  registry.add(&first);
  registry.add(&second);

  registry.apply_setting(tcpip_common::max_send, 1000, false);
  EXPECT_TRUE(first.applied.empty());
  // The second socket refuses this type. The call still returns normally, and both sockets show
  // the attempt.
  registry.apply_setting(tcpip_common::no_delay, 1, true);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{3, 1}}), first.applied);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{3, 1}}), second.applied);

  registry.remove(&second);
  registry.apply_setting(tcpip_common::keep_alive, 1, true);
  // The first socket has now seen no-delay and keep-alive. The removed one stays at its single
  // entry.
  EXPECT_EQ(2u, first.applied.size());
  EXPECT_EQ(1u, second.applied.size());

  recording_socket late;
  registry.add(&late);
  // A late socket gets all three stored values, both the one kept as a default only and the two
  // that were sent to every registered socket.
  EXPECT_EQ((std::vector<std::pair<int, int>>{{2, 1000}, {3, 1}, {4, 1}}), late.applied);
  registry.remove(&late);
  registry.remove(&first);
}

// A settings interface that records the setter calls and knows two fixed
// addresses.
class recording_interface : public tcpip_common::tcp_socket_settings<vexa::tcp_socket_interface> {
public:
  std::vector<std::pair<int, int>> changes;
  void change_setting(setting_type type, int value) override { changes.emplace_back(type, value); }
  void get_local_address(std::string* address, int* port, std::string* address_port) override {
    fill(address, port, address_port, "10.0.0.1", 443, "10.0.0.1:443");
  }
  void get_remote_address(std::string* address, int* port, std::string* address_port) override {
    fill(address, port, address_port, "2001:db8::1", 8443, "[2001:db8::1]:8443");
  }

private:
  // Fills only the outputs that were asked for. A null pointer means the caller doesn't want that
  // field.
  static void fill(std::string* address, int* port, std::string* address_port, const char* a, int p,
                   const char* ap) {
    if (address) *address = a;
    if (port) *port = p;
    if (address_port) *address_port = ap;
  }
};

TEST(tcp_implement_ioctl, answers_its_requests_and_reads_numbers_as_a_stream_does) {
  struct Case {
    const char* name;
    bool answered;
    std::vector<std::pair<int, int>> changes;
  };
  // A number is read up to the first character that doesn't fit: " 77x" gives 77, while "abc" and
  // an empty value give 0. For no-delay any non-zero number becomes 1. A name needs the exact
  // "tcpip::tcp" prefix and, for a setter, the "::" before its value, so "tcpip::tcpx" and a bare
  // set_send_buffer go unanswered.
  const Case cases[] = {
      {"tcpip::tcp", true, {}},
      {"tcpip::tcp::set_send_buffer::65536", true, {{0, 65536}}},
      {"tcpip::tcp::set_receive_buffer::-5", true, {{1, -5}}},
      {"tcpip::tcp::set_no_delay::2", true, {{3, 1}}},
      {"tcpip::tcp::set_no_delay::0", true, {{3, 0}}},
      {"tcpip::tcp::set_keep_alive::1", true, {{4, 1}}},
      {"tcpip::tcp::set_max_send::1000", true, {{2, 1000}}},
      {"tcpip::tcp::set_max_send:: 77x", true, {{2, 77}}},
      {"tcpip::tcp::set_max_unhandled::abc", true, {{5, 0}}},
      {"tcpip::tcp::set_max_unhandled::", true, {{5, 0}}},
      {"tcpip::tcp::close_write", false, {}},
      {"tcpip::tcp_settings_string", false, {}},
      {"tcpip::tcpx", false, {}},
      {"tcpip::tcp::set_send_buffer", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recording_interface settings;
    // A marker that shows whether the call wrote to the value: an answered request replaces it
    // with "1", and an unanswered one must leave it alone.
    std::string value = "before";
    EXPECT_EQ(c.answered, tcpip_common::tcp_implement_ioctl(settings, c.name, value));
    EXPECT_EQ(c.answered ? "1" : "before", value);
    EXPECT_EQ(c.changes, settings.changes);
  }
}

// The fields of an address answer, last pushed first.
struct address_fields {
  std::string address_port = "-";
  int port = -1;
  std::string address = "-";
};

// The flag bits are 1 for the address, 2 for the port and 4 for the combined text. Fields are
// pushed in that order, and pop takes from the end, so they come off in reverse. A field that
// wasn't asked for keeps its "-" or -1, and anything left over fails the test.
address_fields pop_fields(std::string answer, int flags) {
  address_fields fields;
  if (flags & 4) vexa_packet<std::string>::pop(answer, fields.address_port);
  if (flags & 2) vexa_packet<int>::pop(answer, fields.port);
  if (flags & 1) vexa_packet<std::string>::pop(answer, fields.address);
  EXPECT_EQ("", answer) << "fields left over";
  return fields;
}

TEST(tcp_implement_ioctl, address_requests_push_the_fields_that_the_flags_ask_for) {
  struct Case {
    const char* name;
    int flags;
    address_fields expected;
  };
  // Flags that aren't a number read as 0 and give an empty answer that still counts as answered.
  // Bits above 4 are ignored: 15 is 8 + 4 + 2 + 1 and yields the same three fields as 7.
  const Case cases[] = {
      {"tcpip::tcp::get_local_address::2", 2, {"-", 443, "-"}},
      {"tcpip::tcp::get_local_address::7", 7, {"10.0.0.1:443", 443, "10.0.0.1"}},
      {"tcpip::tcp::get_local_address::0", 0, {}},
      {"tcpip::tcp::get_local_address::x", 0, {}},
      {"tcpip::tcp::get_remote_address::5", 5, {"[2001:db8::1]:8443", -1, "2001:db8::1"}},
      {"tcpip::tcp::get_remote_address::1", 1, {"-", -1, "2001:db8::1"}},
      {"tcpip::tcp::get_remote_address::15", 7, {"[2001:db8::1]:8443", 8443, "2001:db8::1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recording_interface settings;
    std::string value;
    ASSERT_TRUE(tcpip_common::tcp_implement_ioctl(settings, c.name, value));
    const address_fields got = pop_fields(value, c.flags);
    EXPECT_EQ(c.expected.address_port, got.address_port);
    EXPECT_EQ(c.expected.port, got.port);
    EXPECT_EQ(c.expected.address, got.address);
  }
}

// A transport whose control requests the test answers.
class scripted_transport : public vexa::i_netmt_transport {
public:
  // Has to be set before the first ioctl, since calling an empty std::function throws.
  std::function<void(const std::string&, std::string&)> answer;
  std::vector<std::string> requests;

  void ioctl(const std::string& name, std::string& value) override {
    // Stored before the answer runs, so a request whose answer throws is on record too.
    requests.push_back(name);
    answer(name, value);
  }
  void send(netbuf&, vexa::netmt_packet_handled&) override {}
  void disconnect() override {}
  vexa::executor executor() override { return {}; }
};

vexa::refc_obj<scripted_transport> transport_answering(std::function<void(const std::string&, std::string&)> fn) {
  vexa::refc_obj<scripted_transport> transport(new scripted_transport);
  transport->answer = std::move(fn);
  return transport;
}

TEST(get_tcp_socket_interface, refuses_a_chain_that_does_not_end_in_tcp) {
  // Leaves the value untouched, as a chain without a TCP end might. The handle's creation takes
  // that as a refusal and fails under its own name, after exactly one request.
  auto silent = transport_answering([](const std::string&, std::string&) {});
  EXPECT_EQ(":Error in 'get_tcp_socket_interface'",
            thrown_text([&] { vexa::get_tcp_socket_interface(vexa::refc_obj<vexa::i_netmt_transport>(silent)); }));
  EXPECT_EQ((std::vector<std::string>{"tcpip::tcp"}), silent->requests);

  // When the transport itself throws, its exception comes through unchanged.
  auto refusing =
      transport_answering([](const std::string&, std::string&) { throw vexa::exception::function("ioctl"); });
  EXPECT_EQ(":Error in 'ioctl'",
            thrown_text([&] { vexa::get_tcp_socket_interface(vexa::refc_obj<vexa::i_netmt_transport>(refusing)); }));
}

// Every request goes to tcp_implement_ioctl on a recording interface, so
// the handle's requests and the answers' reading are checked together.
TEST(get_tcp_socket_interface, handle_speaks_the_control_requests_end_to_end) {
  // Declared before the transport, because the answering function holds a reference to it and must
  // not outlive it.
  recording_interface settings;
  auto transport = transport_answering([&](const std::string& name, std::string& value) {
    if (!tcpip_common::tcp_implement_ioctl(settings, name, value)) throw vexa::exception::function("ioctl");
  });
  auto handle = vexa::get_tcp_socket_interface(vexa::refc_obj<vexa::i_netmt_transport>(transport));

  handle->set_send_buffer(65536);
  handle->set_receive_buffer(32768);
  handle->set_no_delay(true);
  handle->set_keep_alive(false);
  handle->set_max_send(1000);
  handle->set_max_unhandled(-1);
  // The entries follow the order of the calls, so type 2 comes after 3 and 4. Booleans arrive as 1
  // or 0, and the negative number passes through the text form unchanged.
  EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 65536}, {1, 32768}, {3, 1}, {4, 0}, {2, 1000}, {5, -1}}),
            settings.changes);

  std::string address, address_port;
  int port = 0;
  handle->get_remote_address(&address, &port, &address_port);
  EXPECT_EQ("2001:db8::1", address);
  EXPECT_EQ(8443, port);
  EXPECT_EQ("[2001:db8::1]:8443", address_port);
  port = 0;
  // The handle builds the flags from the pointers that aren't null. The port alone gives 2, and
  // the combined text alone, requested further down, gives 4.
  handle->get_local_address(nullptr, &port, nullptr);
  EXPECT_EQ(443, port);
  EXPECT_EQ("tcpip::tcp::get_local_address::2", transport->requests.back());
  handle->get_local_address(nullptr, nullptr, &address_port);
  EXPECT_EQ("10.0.0.1:443", address_port);
  EXPECT_EQ("tcpip::tcp::get_local_address::4", transport->requests.back());
}

TEST(get_tcp_socket_interface, setters_report_an_unanswered_request_by_their_own_name) {
  auto transport = transport_answering([](const std::string& name, std::string& value) {
    // Answers only the opening check, so the handle can be created while each later request comes
    // back with its value untouched.
    if (name == "tcpip::tcp") value = "1";
  });
  auto handle = vexa::get_tcp_socket_interface(vexa::refc_obj<vexa::i_netmt_transport>(transport));
  struct Case {
    std::function<void()> call;
    const char* request;
    const char* error;
  };
  const Case cases[] = {
      {[&] { handle->set_send_buffer(100); }, "tcpip::tcp::set_send_buffer::100", ":Error in 'set_send_buffer'"},
      {[&] { handle->set_receive_buffer(-3); }, "tcpip::tcp::set_receive_buffer::-3",
       ":Error in 'set_receive_buffer'"},
      {[&] { handle->set_no_delay(true); }, "tcpip::tcp::set_no_delay::1", ":Error in 'set_no_delay'"},
      {[&] { handle->set_keep_alive(false); }, "tcpip::tcp::set_keep_alive::0", ":Error in 'set_keep_alive'"},
      {[&] { handle->set_max_send(7); }, "tcpip::tcp::set_max_send::7", ":Error in 'set_max_send'"},
      {[&] { handle->set_max_unhandled(0); }, "tcpip::tcp::set_max_unhandled::0", ":Error in 'set_max_unhandled'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(c.error, thrown_text(c.call));
    // The request had already gone out in full when the setter threw, so the error reflects the
    // missing answer and not a check made beforehand.
    EXPECT_EQ(c.request, transport->requests.back());
  }
}

}  // namespace
