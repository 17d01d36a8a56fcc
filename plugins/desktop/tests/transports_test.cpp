#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/net-buffers/packet.h"
#include "desktop/counters.h"
#include "desktop/transports.h"
#include "peer_fixture.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using peer_fakes::fields;
using peer_fixture::hex_of;
using rec_fwd = desktop_socket::vskr_transport_rec_fwd;
using rec_rev = desktop_socket::vskr_transport_rec_rev;

const char k_simple_view_rec[] = "2018-09-04 LIB-932 simplify view rec ifc";

// One "rec.data" invocation taken apart: the recorded bytes and the
// header's three fields.
struct recorded {
  std::string data;
  unsigned long number = 0;
  std::string kind;
  std::string side;
};
recorded parse_recording(const std::string& bytes) {
  netbuf packet = netbuf::from_string(bytes);
  recorded r;
  std::string number;
  vexa_packet<std::string>::pop(packet, r.side);
  vexa_packet<std::string>::pop(packet, r.kind);
  vexa_packet<std::string>::pop(packet, number);
  r.number = std::stoul(number);
  r.data = packet.to_string();
  return r;
}

// A plug-in socket whose channel takes nothing.
class refusing_transport final : public plugin_abi::socket_trans {
public:
  void add_ref() override { ++refs_; }
  void release() override {
    if (--refs_ == 0) delete this;
  }
  int32_t version() override { return 1; }
  int32_t send(void*) override { return 1; }
  void destroy() override {}

private:
  ~refusing_transport() = default;
  std::atomic<int32_t> refs_{0};
};

class transports_test : public peer_fixture::socket_test {};

TEST_F(transports_test, stream_bytes_are_tagged_by_the_channels) {
  struct Case {
    const char* description;
    int32_t peer_version;
    bool rfb_virtual;
    std::string packet;
  };
  const Case cases[] = {
      {"stream channel: id and r", 10, false, hex_of(fields().raw("abc").i(7).s("r"))},
      {"basic channel only: rfb", 5, false, hex_of(fields().raw("abc").s("rfb"))},
      {"basic channel switched to the stream channel by the peer", 5, true, hex_of(fields().raw("abc").i(7).s("r"))},
      {"neither: the bytes alone", 1, false, hex_of(fields().raw("abc"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    open(c.peer_version);
    if (c.rfb_virtual) session_->stream_channel() = true;
    const vexa::refc_obj<rec_rev> transport(new rec_rev(socket_, 7));
    transport->send(netbuf::from_string("abc"));
    EXPECT_EQ(sent("socket"), std::vector<std::string>{c.packet});
    transport->disconnect();
    socket_->stop();
  }
}

TEST_F(transports_test, a_refused_send_throws_and_sends_after_disconnect_do_nothing) {
  open(10, true, new refusing_transport);
  const vexa::refc_obj<rec_fwd> refused(new rec_fwd(socket_, 1));
  EXPECT_EQ(vexa_testing::thrown_text([&] { refused->send(netbuf::from_string("x")); }), ":Error in 'send'");

  open(10);
  const vexa::refc_obj<rec_fwd> transport(new rec_fwd(socket_, 1));
  transport->disconnect();
  clear_sent();
  recording_->packets.take();
  transport->send(netbuf::from_string("late"));
  transport->record(netbuf::from_string("late"));
  transport->disconnect();
  EXPECT_TRUE(wire_.sent().empty());
  EXPECT_TRUE(recording_->packets.take().empty());
}

TEST_F(transports_test, disconnect_takes_the_stream_out_and_tells_the_peer_once) {
  struct Case {
    const char* description;
    int32_t peer_version;
    bool ready;
    uint32_t id;
    std::vector<std::string> to_peer;   // on the plug-in socket, hex
    std::vector<std::string> reliable;  // on the session channel, raw
  };
  const Case cases[] = {
      {"stream channel, ready: the packet with c", 10, true, 3,
       {hex_of(fields().i(3).s("desk_connection_closed_0").s("c"))}, {}},
      {"stream channel before ready: forwarded", 10, false, 3, {},
       {"fwd_cmd " + fields().i(3).s("desk_connection_closed_0").s("desktop").get().to_string()}},
      {"basic channel, id other than 0", 5, true, 3, {}, {"desk_connection_closed_1"}},
      {"basic channel, id 0", 5, true, 0, {}, {"desk_connection_closed_0"}},
      {"first version, id 1", 1, true, 1, {}, {"desk_connection_closed_1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    open(c.peer_version);
    if (c.ready) session_->set_ready();
    add_stream(static_cast<int32_t>(c.id), true);
    const vexa::refc_obj<rec_fwd> transport(new rec_fwd(socket_, c.id));
    transport->disconnect();
    transport->disconnect();
    EXPECT_FALSE(socket_->get_stream(static_cast<int32_t>(c.id), false));
    EXPECT_EQ(sent("socket"), c.to_peer);
    EXPECT_EQ(sent("session"), c.reliable);
    socket_->stop();
  }
  // The dropped streams were not stopped by the transport.
  EXPECT_TRUE(streams_.take().empty());
}

TEST_F(transports_test, recordings_carry_the_header_with_numbers_rising_across_the_process) {
  open(10, /*desk=*/false);
  const vexa::refc_obj<rec_fwd> sharing(new rec_fwd(socket_, 1));
  const vexa::refc_obj<rec_rev> viewing(new rec_rev(socket_, 2));

  sharing->send(netbuf::from_string("server message"));
  sharing->record(netbuf::from_string("not recorded by the sharing side"));
  viewing->send(netbuf::from_string("not recorded either"));
  viewing->record(netbuf::from_string("engine's copy"));
  const std::vector<std::string> invoked = recording_->packets.take();
  ASSERT_EQ(invoked.size(), 2u);
  const recorded first = parse_recording(invoked[0]);
  const recorded second = parse_recording(invoked[1]);
  EXPECT_EQ(first.data, "server message");
  EXPECT_EQ(first.kind, "vnc");
  EXPECT_EQ(first.side, "client");
  EXPECT_EQ(second.data, "engine's copy");
  EXPECT_EQ(second.number, first.number + 1);

  // A recording part made later, in another socket, takes the next number.
  open(10, /*desk=*/true);
  const vexa::refc_obj<rec_fwd> later(new rec_fwd(socket_, 1));
  later->send(netbuf::from_string("x"));
  const recorded third = parse_recording(recording_->packets.take().at(0));
  EXPECT_EQ(third.number, second.number + 1);
  EXPECT_EQ(third.side, "desk");

  // Recording ends with the disconnect.
  viewing->disconnect();
  viewing->record(netbuf::from_string("after"));
  sharing->disconnect();
  EXPECT_TRUE(recording_->packets.take().empty());
}

TEST_F(transports_test, view_recording_sinks_take_the_transports_number_and_pass_calls_on) {
  for (const bool simple : {true, false}) {
    SCOPED_TRACE(simple ? "simple sink" : "deprecated sink");
    vexa_testing::flag_switch flag(k_simple_view_rec, simple);
    open(10);
    const vexa::refc_obj<rec_rev> transport(new rec_rev(socket_, 4));
    const vexa::refc_obj<desktop::sink> inner(new peer_fakes::stream(streams_, "view"));
    const vexa::refc_obj<desktop::sink> sink = desktop_socket::vskr_sink_rec_ifc::make(inner, session_, *transport);

    sink->start();
    EXPECT_EQ(sink->ioctl("quality", "best_quality"), "ok");
    sink->received(netbuf::from_string("frame"));
    transport->record(netbuf::from_string("engine"));
    const std::vector<std::string> invoked = recording_->packets.take();
    ASSERT_EQ(invoked.size(), 2u);
    EXPECT_EQ(parse_recording(invoked[0]).data, "frame");
    EXPECT_EQ(parse_recording(invoked[0]).number, parse_recording(invoked[1]).number);

    sink->stop();
    EXPECT_EQ(streams_.take(), (std::vector<std::string>{"view start", "view ioctl quality=best_quality",
                                                         "view received frame", "view stop"}));
    if (simple) {
      // The simple sink stays a window on the view runner.
      sink->received(netbuf::from_string("more"));
      EXPECT_EQ(streams_.take(), std::vector<std::string>{"view received more"});
      EXPECT_EQ(recording_->packets.take().size(), 1u);
    } else {
      // The deprecated one is an empty shell after its stop.
      for (const auto& call : std::vector<std::function<void()>>{
               [&] { sink->received(netbuf::from_string("more")); }, [&] { sink->ioctl("a", "b"); },
               [&] { sink->start(); }}) {
        EXPECT_EQ(vexa_testing::thrown_text(call), ":Error in 'get'");
      }
      sink->stop();
      EXPECT_TRUE(streams_.take().empty());
      EXPECT_TRUE(recording_->packets.take().empty());
    }
    transport->disconnect();
    socket_->stop();
  }
}

TEST_F(transports_test, tagged_data_reaches_its_stream_or_one_log_line) {
  open(10);
  add_stream(2, false);
  socket_->stream_received(2, netbuf::from_string("pixels"));
  EXPECT_EQ(streams_.take(), std::vector<std::string>{"2 received pixels"});

  vexa_testing::log_catcher log({"desktop: unknown"});
  socket_->stream_received(9, netbuf::from_string("abc"));
  EXPECT_EQ(log.lines, std::vector<std::string>{"desktop: unknown stream:9, size:3"});
  EXPECT_TRUE(streams_.take().empty());
}

TEST_F(transports_test, transports_and_sinks_are_counted_while_they_live) {
  open(10);
  const int32_t transports = desktop::counters::vskr_trans;
  const int32_t sinks = desktop::counters::vskr_sink;
  {
    const vexa::refc_obj<rec_rev> transport(new rec_rev(socket_, 1));
    const vexa::refc_obj<desktop::sink> sink = desktop_socket::vskr_sink_rec_ifc::make(
        vexa::refc_obj<desktop::sink>(new peer_fakes::stream(streams_, "v")), session_, *transport);
    EXPECT_EQ(desktop::counters::vskr_trans, transports + 1);
    EXPECT_EQ(desktop::counters::vskr_sink, sinks + 1);
  }
  EXPECT_EQ(desktop::counters::vskr_trans, transports);
  EXPECT_EQ(desktop::counters::vskr_sink, sinks);
}

}  // namespace
