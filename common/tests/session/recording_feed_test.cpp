// The recording data forwarder and the live chat transcript of a session:
// the records the plug-ins' streams become, their numbering, the header
// record, confirmation and resend, and which options install what.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "common/session/recording_feed.h"
#include "common/session/session.h"
#include "message_session.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"

namespace {

using quor_lumvar::session;

constexpr char k_direct_call[] = "2020-10-29 QUORLUMVAR-5569 use direct call - refactor";
constexpr char k_improve_locks[] = "2020-11-24 QUORLUMVAR-5593 improve locks in audit interface";

uint32_t u32_at(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

// One record as the server reads it.
struct record {
  char kind = 0;
  uint32_t number = 0, time = 0, stream = 0, zero = 0;
  std::string body;
  unsigned int trailing_number = 0;
};

record decode(const std::string& bytes) {
  netbuf packet = netbuf::from_string(bytes);
  record r;
  vexa_packet<unsigned int>::pop(packet, r.trailing_number);
  const std::string head = packet.to_string();
  EXPECT_GE(head.size(), 21u);
  if (head.size() < 21) return r;
  r.kind = head[0];
  r.number = u32_at(head, 1);
  r.time = u32_at(head, 5);
  r.stream = u32_at(head, 9);
  r.zero = u32_at(head, 13);
  const uint32_t length = u32_at(head, 17);
  r.body = head.substr(21);
  EXPECT_EQ(r.body.size(), length);
  return r;
}

// A plug-in's "rec.data" buffer: the data, then the stream's three texts.
netbuf stream_data(const std::string& data, const std::vector<std::string>& texts = {"screen", "desk", "v1"}) {
  netbuf buffer = netbuf::from_string(data);
  for (const std::string& text : texts) vexa_packet<std::string>::push(buffer, text);
  return buffer;
}

class recording_test : public testing::Test {
protected:
  recording_test() : on_session_(session::SESSION_DESK, "recording_" + std::to_string(++count_)) {
    on_session_.session().config->set_value("options.send_rec_data", number(1));
    on_session_.session().config->set_value("options.send_chat_live", number(1));
  }
  static quorjson::element number(long long n) {
    quorjson::element e;
    e.make_number() = n;
    return e;
  }
  quor_lumvar::session_program_ifc_imp& program() { return on_session_.program(); }
  void invoke(const std::string& name, const netbuf& data) {
    netbuf copy = data;
    program().callback_invoke(xapi_in<std::string>::local(), &name, copy.get_ptr());
  }
  std::vector<record> sent_records() {
    std::vector<record> records;
    for (const std::string& bytes : on_session_.records("rec")) records.push_back(decode(bytes));
    return records;
  }
  static netbuf number_packet(unsigned int n) {
    netbuf packet;
    vexa_packet<unsigned int>::push(packet, n);
    return packet;
  }

  static inline int count_ = 0;
  vexa_testing::manual_clock clock_;
  message_session::program_on_session on_session_;
};

TEST_F(recording_test, the_header_is_record_0_with_the_sessions_information) {
  on_session_.session().config->set("type", "desk");
  on_session_.session().config->set("session_params.code", "123456789");
  quor_lumvar::install_recording_hook(program());
  const std::vector<std::string> sent = on_session_.records("rec");
  ASSERT_EQ(sent.size(), 1u);
  netbuf header = netbuf::from_string(sent[0]);
  long long zero = -1;
  vexa_packet<long long>::pop(header, zero);
  EXPECT_EQ(zero, 0);
  const std::string text = header.to_string();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\0');
  EXPECT_EQ(text.rfind("QUORSR", 0), 0u);
  for (const char* line : {"CODE=123456789\n", "LOCATION=desk\n", "MAJOR_VERSION=1\n", "MINOR_VERSION=3\n",
                           "MODULE=QuorLumvar\n", "GRID=\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  ASSERT_TRUE(program().recording_hook());
  EXPECT_EQ(program().recording_hook()->pending(), 1u) << "with the newer locking the header waits for its ack";
}

TEST_F(recording_test, the_first_data_of_a_stream_makes_a_create_record_and_data_records_follow) {
  quor_lumvar::install_recording_hook(program());
  on_session_.forget_sent();
  clock_.advance(2500);
  invoke("rec.data", stream_data("hello"));
  invoke("rec.data", stream_data("again"));
  invoke("rec.data", stream_data("other", {"audio", "desk", "v1"}));

  const std::vector<record> records = sent_records();
  ASSERT_EQ(records.size(), 5u);
  const struct Expected {
    char kind;
    uint32_t number, stream;
  } expected[] = {{'C', 1, 1}, {'D', 2, 1}, {'D', 3, 1}, {'C', 4, 2}, {'D', 5, 2}};
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].kind, expected[i].kind);
    EXPECT_EQ(records[i].number, expected[i].number);
    EXPECT_EQ(records[i].trailing_number, expected[i].number);
    EXPECT_EQ(records[i].stream, expected[i].stream);
    EXPECT_EQ(records[i].zero, 0u);
    EXPECT_EQ(records[i].time, 2500u);
  }
  netbuf body = netbuf::from_string(records[0].body);
  std::vector<std::string> texts(3);
  for (int i = 2; i >= 0; --i) vexa_packet<std::string>::pop(body, texts[static_cast<size_t>(i)]);
  EXPECT_EQ(texts, (std::vector<std::string>{"screen", "desk", "v1"}));
  EXPECT_EQ(records[1].body, "hello");
  EXPECT_EQ(records[2].body, "again");
}

TEST_F(recording_test, data_is_cut_into_pieces_of_at_most_16384_bytes_and_empty_data_makes_none) {
  const struct Case {
    size_t size;
    std::vector<size_t> pieces;
  } cases[] = {{40000, {16384, 16384, 7232}}, {16384, {16384}}, {16385, {16384, 1}}, {0, {}}};
  quor_lumvar::install_recording_hook(program());
  invoke("rec.data", stream_data("x"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    on_session_.forget_sent();
    invoke("rec.data", stream_data(std::string(c.size, 'r')));
    std::vector<size_t> pieces;
    for (const record& r : sent_records()) {
      EXPECT_EQ(r.kind, 'D');
      pieces.push_back(r.body.size());
    }
    EXPECT_EQ(pieces, c.pieces);
  }
}

TEST_F(recording_test, a_buffer_without_the_streams_texts_is_logged_and_sends_nothing) {
  quor_lumvar::install_recording_hook(program());
  on_session_.forget_sent();
  vexa_testing::log_catcher log({program().log_id()});
  netbuf short_buffer = netbuf::from_string("data");
  vexa_packet<std::string>::push(short_buffer, "only one");
  invoke("rec.data", short_buffer);
  EXPECT_TRUE(on_session_.records("rec").empty());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].rfind(program().log_id() + "rec: failed to send rec: ", 0), 0u) << log.lines[0];
}

// The session's acknowledgement and resend reach the hook directly with
// the direct call, and through the callback names without it.
TEST_F(recording_test, a_confirmed_record_is_not_resent_and_the_rest_go_in_number_order) {
  const struct Case {
    bool direct;
    bool improved_locks;
    std::vector<uint32_t> resent;
  } cases[] = {{true, true, {0, 1, 3}}, {false, true, {0, 1, 3}}, {true, false, {1, 3}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.direct << c.improved_locks);
    const vexa_testing::flag_switch direct(k_direct_call, c.direct);
    const vexa_testing::flag_switch locks(k_improve_locks, c.improved_locks);
    message_session::program_on_session fresh(session::SESSION_DESK, "recording_resend_" + std::to_string(++count_));
    fresh.session().config->set_value("options.send_rec_data", number(1));
    quor_lumvar::install_recording_hook(fresh.program());
    const std::string data = "rec.data";
    netbuf buffer = stream_data("payload");
    fresh.program().callback_invoke(xapi_in<std::string>::local(), &data, buffer.get_ptr());
    buffer = stream_data("more");
    fresh.program().callback_invoke(xapi_in<std::string>::local(), &data, buffer.get_ptr());
    fresh.forget_sent();

    netbuf ack = number_packet(2);
    if (c.direct) {
      quor_lumvar::recording_acknowledged(fresh.program(), ack);
      quor_lumvar::recording_resend(fresh.program());
    } else {
      const std::string clear = "rec.clear", resend = "rec.resend";
      fresh.program().callback_invoke(xapi_in<std::string>::local(), &clear, ack.get_ptr());
      netbuf empty;
      fresh.program().callback_invoke(xapi_in<std::string>::local(), &resend, empty.get_ptr());
    }

    std::vector<uint32_t> resent;
    for (message_session::message& m : fresh.sent()) {
      ASSERT_EQ(m.name, "rec");
      netbuf bytes;
      vexa_packet<netbuf>::pop(m.payload, bytes);
      // The header carries no record head: it is record 0.
      const std::string text = bytes.to_string();
      const uint32_t number = text.rfind("QUORSR", 0) == 0 ? 0 : decode(text).number;
      if (!c.improved_locks) {
        unsigned int leading = 0;
        vexa_packet<unsigned int>::pop(m.payload, leading);
        EXPECT_EQ(leading, number);
      }
      EXPECT_TRUE(m.payload.empty());
      resent.push_back(number);
    }
    EXPECT_EQ(resent, c.resent);
  }
}

TEST_F(recording_test, with_the_direct_call_the_callback_names_do_not_confirm_or_resend) {
  const vexa_testing::flag_switch direct(k_direct_call, true);
  quor_lumvar::install_recording_hook(program());
  invoke("rec.data", stream_data("payload"));
  const size_t pending = program().recording_hook()->pending();
  invoke("rec.clear", number_packet(1));
  EXPECT_EQ(program().recording_hook()->pending(), pending);
  on_session_.forget_sent();
  invoke("rec.resend", netbuf());
  EXPECT_TRUE(on_session_.sent().empty());
}

TEST_F(recording_test, only_the_option_1_installs_a_forwarder) {
  quorjson::element text;
  text.make_string() = "yes";
  const struct Case {
    const char* what;
    std::optional<quorjson::element> value;
    bool installed;
  } cases[] = {{"1", number(1), true}, {"2", number(2), false}, {"missing", std::nullopt, false},
               {"a text", text, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    message_session::program_on_session fresh(session::SESSION_DESK, "recording_option_" + std::to_string(++count_));
    for (const char* option : {"options.send_rec_data", "options.send_chat_live"}) {
      if (c.value) {
        fresh.session().config->set_value(option, *c.value);
      } else {
        fresh.session().config->erase_value(option);
      }
    }
    quor_lumvar::install_recording_hook(fresh.program());
    quor_lumvar::install_chat_transcript_hook(fresh.program());
    EXPECT_EQ(static_cast<bool>(fresh.program().recording_hook()), c.installed);
    EXPECT_EQ(fresh.program().has_chat_transcript_hook(), c.installed);
    EXPECT_EQ(fresh.records("rec").size(), c.installed ? 1u : 0u);
  }
}

TEST_F(recording_test, a_new_connection_replaces_the_hook_and_dropping_it_removes_its_names) {
  quor_lumvar::install_recording_hook(program());
  const auto first = program().recording_hook();
  quor_lumvar::install_recording_hook(program());
  EXPECT_NE(program().recording_hook().get(), first.get());
  quor_lumvar::drop_recording_hook(program());
  EXPECT_FALSE(program().recording_hook());
  on_session_.forget_sent();
  invoke("rec.data", stream_data("nobody listens"));
  EXPECT_TRUE(on_session_.sent().empty());
}

TEST_F(recording_test, the_live_transcript_sends_each_text_as_a_one_element_list) {
  quor_lumvar::install_chat_transcript_hook(program());
  quor_lumvar::install_chat_transcript_hook(program());
  invoke("chat.live", netbuf::from_string("<b>Desk</b> : hi"));
  std::vector<message_session::message> sent = on_session_.sent();
  ASSERT_EQ(sent.size(), 1u) << "a second install adds no second hook";
  EXPECT_EQ(sent[0].name, "chat_live");
  unsigned int count = 0;
  std::string text;
  vexa_packet<unsigned int>::pop(sent[0].payload, count);
  vexa_packet<std::string>::pop(sent[0].payload, text);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(text, "<b>Desk</b> : hi");
  EXPECT_TRUE(sent[0].payload.empty());

  on_session_.drop_channel();
  EXPECT_NO_THROW(invoke("chat.live", netbuf::from_string("lost")));
}

TEST_F(recording_test, clearing_the_program_lets_both_forwarders_go) {
  quor_lumvar::install_recording_hook(program());
  quor_lumvar::install_chat_transcript_hook(program());
  const auto hook = program().recording_hook();
  program().clear();
  on_session_.forget_sent();
  invoke("chat.live", netbuf::from_string("after"));
  netbuf data = stream_data("after");
  const std::string name = "rec.data";
  hook->callback(xapi_in<std::string>::local(), &name, data.get_ptr());
  EXPECT_TRUE(on_session_.sent().empty()) << "the reset hook has no session to send through";
  EXPECT_FALSE(program().has_chat_transcript_hook());
  netbuf ack = number_packet(0);
  hook->confirm(ack);
  for (unsigned int n = 1; n <= 2; ++n) {
    netbuf more = number_packet(n);
    hook->confirm(more);
  }
}

}  // namespace
