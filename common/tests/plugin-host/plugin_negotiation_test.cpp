#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "common/config/configuration.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/plugin_negotiation.h"
#include "common/plugin-host/plugin_records.h"
#include "common/plugin-host/session_program.h"
#include "peer_link.h"
#include "probe_plugin.h"
#include "testing/log_catcher.h"

namespace {

using quor_lumvar::session_program_ifc_imp;
namespace negotiation = quor_lumvar::negotiation;

constexpr char k_prefix[] = "module_plugin_";

void start_host() {
  static const bool started = [] {
    plugin::init_base(nullptr);
    return true;
  }();
  (void)started;
}

// A probe that can refuse the peer's version.
class picky_probe final : public plugin_abi::session_plugin_ifc {
public:
  explicit picky_probe(bool accepts) : accepts_(accepts) {}
  void add_ref() override { ++refs_; }
  void release() override {
    if (--refs_ == 0) delete this;
  }
  int32_t version() override { return 2; }
  void release_session() override {}
  int32_t plugin_version() override { return 3; }
  bool remote_version(int32_t) override { return accepts_; }
  plugin_abi::socket_sink* create_socket(plugin_abi::socket_trans*) override { return nullptr; }
  void session_started() override {}

private:
  ~picky_probe() = default;
  std::atomic<int32_t> refs_{0};
  const bool accepts_;
};

// Two plug-ins in the process's registry whose factories count their calls.
std::atomic<int> g_kept_made{0};
std::atomic<int> g_left_made{0};

void register_counted_plugins() {
  static const bool registered = [] {
    plugin_abi::g_init_ifc->register_plugin(
        "allowed_kept",
        [](plugin_abi::session_program_ifc*) -> plugin_abi::session_plugin_ifc* {
          ++g_kept_made;
          return new picky_probe(true);
        },
        nullptr);
    plugin_abi::g_init_ifc->register_plugin(
        "allowed_left",
        [](plugin_abi::session_program_ifc*) -> plugin_abi::session_plugin_ifc* {
          ++g_left_made;
          return new picky_probe(true);
        },
        nullptr);
    return true;
  }();
  (void)registered;
}

// One side of a session: its program over a reliable channel whose far end
// keeps what the side sends.
struct side {
  explicit side(bool client)
      : session(client ? quor_lumvar::session::SESSION_CLIENT : quor_lumvar::session::SESSION_DESK,
                std::string(client ? "nego_client_" : "nego_desk_") + std::to_string(++count)) {
    session.session->m_safe_channel = link.channel();
    program = vexa_abi::refc_obj<session_program_ifc_imp>(
        new session_program_ifc_imp(session.session.get(), session.config->get("this"), client));
  }
  ~side() {
    if (!program->closed()) program->clear();
    session.session->m_safe_channel = {};
  }

  // A plug-in session object under name, asking for a socket when request.
  void add_plugin(const std::string& name, const vexa_abi::refc_obj<plugin_abi::session_plugin_ifc>& plugin,
                  bool request) {
    program->create_record(name);
    program->set_plugin(name, plugin);
    program->with_negotiation([&](session_program_ifc_imp::negotiation_tables& t) {
      t.plugins[name].request = request;
      t.run_map[name] = true;
    });
  }

  // The negotiation messages sent since the last call, "module_plugin_"
  // cut off, once at least so many are there; other texts on the code are
  // the session's own.
  std::vector<std::string> sent(size_t at_least) {
    std::vector<std::string> fresh;
    for (;;) {
      // The count is read first, so that a packet arriving meanwhile ends the wait below.
      const size_t seen = link.peer_stub().packet_count();
      const std::vector<std::string> all = link.peer_stub().packets()[-1];
      fresh.clear();
      for (size_t i = taken; i < all.size(); ++i) {
        if (all[i].rfind(k_prefix, 0) == 0) fresh.push_back(all[i].substr(sizeof(k_prefix) - 1));
      }
      if (fresh.size() >= at_least || !link.peer_stub().wait_for_packets(seen + 1)) {
        taken = all.size();
        return fresh;
      }
    }
  }

  std::string status(const std::string& name) {
    return quor_lumvar::configuration_simple(program->state_path())->get("plugins." + name + ".status");
  }

  static inline int count = 0;
  peer_link::linked_peer link{false};
  peer_link::test_session session;
  vexa_abi::refc_obj<session_program_ifc_imp> program;
  size_t taken = 0;
};

std::string name_of(const std::string& message) { return message.substr(0, message.find(' ')); }

class negotiation_test : public ::testing::Test {
protected:
  negotiation_test() { start_host(); }

  // Hands what one side sends to the other, turn by turn, for so many
  // turns (the desk first), each waiting for at least one message.
  std::vector<std::string> exchange(int turns) {
    std::vector<std::string> order;
    for (int turn = 0; turn < turns; ++turn) {
      const bool from_desk = turn % 2 == 0;
      side& sender = from_desk ? desk_ : client_;
      side& receiver = from_desk ? client_ : desk_;
      for (const std::string& message : sender.sent(1)) {
        order.push_back(std::string(from_desk ? "desk " : "client ") + name_of(message));
        negotiation::handle_message(*receiver.program.get(), message);
      }
    }
    return order;
  }

  // The probes' events outlive the programs, whose clearing reports to them.
  probe_plugin::events desk_events_;
  probe_plugin::events client_events_;
  vexa_testing::log_catcher log_{{"QUORI."}};
  side desk_{false};
  side client_{true};
};

TEST_F(negotiation_test, both_sides_agree_on_one_channel_and_link_their_sockets) {
  desk_.add_plugin("probe", vexa_abi::refc_obj<plugin_abi::session_plugin_ifc>(
                                new probe_plugin::session_object(desk_events_)), true);
  client_.add_plugin("probe", vexa_abi::refc_obj<plugin_abi::session_plugin_ifc>(
                                  new probe_plugin::session_object(client_events_)), true);
  desk_.program->list_complete();
  client_.program->list_complete();

  negotiation::update_pin_table(*desk_.program.get());
  EXPECT_EQ(desk_.status("probe"), "requested");
  const std::vector<std::string> order = exchange(4);
  EXPECT_EQ(order, (std::vector<std::string>{"desk req", "client accept", "desk channels", "client init_ok"}));

  session_program_ifc_imp::plugin_record desk_record, client_record;
  ASSERT_TRUE(desk_.program->record("probe", desk_record));
  ASSERT_TRUE(client_.program->record("probe", client_record));
  EXPECT_NE(desk_record.channel, -1);
  EXPECT_EQ(desk_record.channel, client_record.channel);
  EXPECT_EQ(desk_record.channel % 2, 0) << "the desk allocates the channel";
  EXPECT_TRUE(desk_record.linked);
  EXPECT_TRUE(client_record.linked);
  EXPECT_EQ(desk_.status("probe"), "connected");
  EXPECT_EQ(client_.status("probe"), "connected");
  EXPECT_EQ(desk_events_.with("session_started").size(), 1u);
  EXPECT_EQ(client_events_.with("session_started").size(), 1u);
  const std::vector<std::string> lines = log_.snapshot();
  for (const char* end : {"requesting: probe", "sending requesting", "==> req", "accepting: probe (rver:1 ok: 1)",
                          "sending accept", "==> accept", "<== channels", "==> channels", "==> init_ok",
                          "starting: probe"}) {
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(end) != l.npos; }))
        << end;
  }
}

TEST_F(negotiation_test, messages_before_the_server_list_wait_and_are_answered_once_it_is_in) {
  client_.add_plugin("probe", vexa_abi::refc_obj<plugin_abi::session_plugin_ifc>(
                                  new probe_plugin::session_object(client_events_)), false);
  netbuf request;
  vexa_packet<quor_lumvar::plugin_req_struct>::push(request, {"probe", 7});
  vexa_packet<unsigned int>::push(request, 1u);
  negotiation::handle_message(*client_.program.get(), "req " + request.to_string());
  const std::vector<std::string> lines = log_.snapshot();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("plugins not ready - delaying") != l.npos; }));
  EXPECT_TRUE(client_.sent(0).empty());
  client_.program->list_complete();
  negotiation::handle_waiting_messages(*client_.program.get());
  const std::vector<std::string> answers = client_.sent(1);
  ASSERT_EQ(answers.size(), 1u);
  netbuf payload = netbuf::from_string(answers[0].substr(answers[0].find(' ') + 1));
  unsigned int count = 0;
  quor_lumvar::plugin_accept_struct answer;
  vexa_packet<unsigned int>::pop(payload, count);
  vexa_packet<quor_lumvar::plugin_accept_struct>::pop(payload, answer);
  EXPECT_EQ(name_of(answers[0]), "accept");
  EXPECT_EQ(count, 1u);
  EXPECT_EQ((std::tuple(answer.name, answer.version, answer.ok)), (std::tuple(std::string("probe"), 1, true)));
  EXPECT_EQ(client_.status("probe"), "accepted");

  // A call with nothing waiting leaves the queue free for the next message.
  negotiation::handle_waiting_messages(*client_.program.get());
  client_.add_plugin("later", vexa_abi::refc_obj<plugin_abi::session_plugin_ifc>(
                                  new probe_plugin::session_object(client_events_)), false);
  netbuf later;
  vexa_packet<quor_lumvar::plugin_req_struct>::push(later, {"later", 2});
  vexa_packet<unsigned int>::push(later, 1u);
  negotiation::handle_message(*client_.program.get(), "req " + later.to_string());
  const std::vector<std::string> second = client_.sent(1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(name_of(second[0]), "accept");
  EXPECT_EQ(client_.status("later"), "accepted");
}

TEST_F(negotiation_test, the_version_check_decides_the_channel_unless_the_answer_says_ok) {
  struct Case {
    const char* label;
    bool requester_accepts;
    bool answer_ok;
    bool connected;
  };
  const Case cases[] = {
      {"both agree", true, true, true},
      {"requester refuses, answer ok", false, true, true},
      {"requester accepts a refusing answer", true, false, true},
      {"both refuse", false, false, false},
  };
  int round = 0;
  long allocations = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "picky" + std::to_string(++round);
    desk_.add_plugin(name, vexa_abi::refc_obj<plugin_abi::session_plugin_ifc>(new picky_probe(c.requester_accepts)),
                     false);
    desk_.program->list_complete();
    netbuf accept;
    vexa_packet<quor_lumvar::plugin_accept_struct>::push(accept, {name, 3, c.answer_ok});
    vexa_packet<unsigned int>::push(accept, 1u);
    negotiation::handle_message(*desk_.program.get(), "accept " + accept.to_string());
    const std::vector<std::string> sent = desk_.sent(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(name_of(sent[0]), "channels");
    netbuf payload = netbuf::from_string(sent[0].substr(sent[0].find(' ') + 1));
    unsigned int count = 0;
    int channel = 0;
    std::string listed;
    vexa_packet<unsigned int>::pop(payload, count);
    vexa_packet<int>::pop(payload, channel);
    vexa_packet<std::string>::pop(payload, listed);
    EXPECT_EQ(listed, name);
    EXPECT_EQ(channel != -1, c.connected) << channel;
    if (c.connected) allocations += 1;
    const std::vector<std::string> lines = log_.snapshot();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("using chan (") != l.npos; }),
              allocations);
  }
}

TEST_F(negotiation_test, a_session_that_names_its_plug_ins_creates_no_others_and_keeps_their_empty_records) {
  register_counted_plugins();
  struct Case {
    const char* label;
    std::vector<std::string> allowed;
    bool left_made;
  };
  const Case cases[] = {
      {"none named: every plug-in", {}, true},
      {"named: only those", {"allowed_kept", "sysinfo"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    side desk(false);
    for (const std::string& name : c.allowed) desk.program->allow_plugin(name);
    g_kept_made = 0;
    g_left_made = 0;
    const size_t before = log_.snapshot().size();
    negotiation::plugin_init(*desk.program.get());
    negotiation::plugin_init(*desk.program.get());
    EXPECT_EQ(g_kept_made, 1);
    EXPECT_EQ(g_left_made, c.left_made ? 1 : 0) << "a second pass asks no factory again";
    session_program_ifc_imp::plugin_record kept, left;
    ASSERT_TRUE(desk.program->record("allowed_kept", kept));
    ASSERT_TRUE(desk.program->record("allowed_left", left));
    EXPECT_TRUE(kept.plugin);
    EXPECT_EQ(static_cast<bool>(left.plugin), c.left_made);

    const std::vector<std::string> lines = log_.snapshot();
    const auto logged = [&](const std::string& text) {
      return std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(),
                           [&](const std::string& l) { return l.find(desk.program->log_id()) != l.npos &&
                                                              l.find(text) != l.npos; });
    };
    EXPECT_EQ(logged("plugin allowed_left not allowed in this session"), c.left_made ? 0 : 1);
    EXPECT_EQ(logged("plugin allowed_left already registered"), 1) << "the empty record stays";
  }
}

TEST_F(negotiation_test, check_disables_the_plug_ins_the_peer_does_not_list_by_name_or_channel) {
  for (const quor_lumvar::plugin_def::definition& listed :
       {quor_lumvar::plugin_def::definition{{"name", "kept"}, {"version", "1"}},
        quor_lumvar::plugin_def::definition{{"name", "by_channel"}, {"version", "2"}, {"channels", "bc_a,bc_b"}},
        quor_lumvar::plugin_def::definition{{"name", "gone"}, {"version", "3.1"}}}) {
    desk_.program->add_definition(session_program_ifc_imp::definition_ref(new quor_lumvar::plugin_def(listed)));
  }
  desk_.program->list_complete();
  netbuf names;
  for (const char* name : {"kept", "bc_b", "unknown"}) vexa_packet<std::string>::push(names, name);
  vexa_packet<unsigned int>::push(names, 3u);
  negotiation::handle_message(*desk_.program.get(), "check " + names.to_string());
  std::map<std::string, int32_t> statuses;
  for (const auto& [index, definition] : desk_.program->definitions()) {
    statuses[definition->m_def.at("name")] = definition->m_status;
    EXPECT_EQ(definition->m_def.count("_r_missing_"), definition->m_def.at("name") == "gone" ? 1u : 0u);
  }
  EXPECT_EQ(statuses, (std::map<std::string, int32_t>{{"kept", 0}, {"by_channel", 0}, {"gone", 7}}));
  EXPECT_EQ(quor_lumvar::configuration_simple(desk_.program->state_path())->get_vector("plugins_invalid"),
            std::vector<std::string>{"gone"});
  const std::vector<std::string> lines = log_.snapshot();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("disabling plugin gone_3_1") != l.npos; }));
}

}  // namespace
