#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/host/api_table.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_negotiation.h"
#include "common/plugin-host/plugin_startup.h"
#include "common/plugin-host/session_program.h"
#include "peer_link.h"
#include "support/socket_pair.h"
#include "testing/log_catcher.h"

// The desktop bundle in the sessions of two peers: the host's programs
// negotiate the desktop socket with the peer's plug-in, which is the
// bundle again or a "desktop" plug-in of older protocol versions, and the
// bundle's socket takes the forms that version allows.

namespace {

using quor_lumvar::session_program_ifc_imp;
namespace negotiation = quor_lumvar::negotiation;

constexpr char k_negotiation_prefix[] = "module_plugin_";

void start_host() {
  static const bool started = [] {
    static auto* const services = new vexa::init::api_table();  // handed to the bundle for good
    vexa::init::fill_api(*services);
    g_hinit = services;
    plugin::startup(services, false);
    plugin::load_static_path(VSKR_DESKTOP_PATH);
    return true;
  }();
  (void)started;
}

plugin_abi::session_plugin_factory bundle_factory() {
  auto* registry = static_cast<plugin::plugin_register_ifc*>(
      plugin_abi::g_init_ifc->query_api(plugin::k_plugin_register_api));
  return registry->plugin_find("desktop");
}

// An older peer's desktop plug-in: it speaks the given protocol version
// and takes its socket without a word.
class older_desktop final : public plugin_abi::session_plugin_ifc {
public:
  explicit older_desktop(int32_t version) : version_(version) {}
  void add_ref() override { ++refs_; }
  void release() override {
    if (--refs_ == 0) delete this;
  }
  int32_t version() override { return 2; }
  void release_session() override {}
  int32_t plugin_version() override { return version_; }
  bool remote_version(int32_t) override { return true; }
  plugin_abi::socket_sink* create_socket(plugin_abi::socket_trans*) override { return new quiet_sink; }
  void session_started() override {}

private:
  class quiet_sink final : public plugin_abi::socket_sink {
  public:
    void add_ref() override { ++refs_; }
    void release() override {
      if (--refs_ == 0) delete this;
    }
    int32_t version() override { return 1; }
    void stop() override {}
    void start() override {}
    void reserved() override {}
    int32_t received(void*) override { return 0; }
    int32_t local_message(void*) override { return 0; }

  private:
    ~quiet_sink() = default;
    std::atomic<int32_t> refs_{0};
  };

  ~older_desktop() = default;
  std::atomic<int32_t> refs_{0};
  const int32_t version_;
};

// One side of a session: its program over a reliable channel whose far end
// keeps what the side sends.
struct side {
  explicit side(bool client)
      : session(client ? quor_lumvar::session::SESSION_CLIENT : quor_lumvar::session::SESSION_DESK,
                std::string(client ? "desktop_peers_client_" : "desktop_peers_desk_") + std::to_string(++count)) {
    session.session->m_safe_channel = link.channel();
    program = vexa_abi::refc_obj<session_program_ifc_imp>(
        new session_program_ifc_imp(session.session.get(), session.config->get("this"), client));
  }
  ~side() {
    if (!program->closed()) program->clear();
    session.session->m_safe_channel = {};
  }

  void add_desktop(plugin_abi::session_plugin_ifc* plugin, bool request) {
    program->create_record("desktop");
    program->set_plugin("desktop", vexa_abi::refc_obj<plugin_abi::session_plugin_ifc>(plugin));
    program->with_negotiation([&](session_program_ifc_imp::negotiation_tables& t) {
      t.plugins["desktop"].request = request;
      t.run_map["desktop"] = true;
    });
    program->list_complete();
  }

  // What the side sent under the control code: the negotiation messages
  // ("module_plugin_" cut off) and, apart, everything else.
  void take_sent(std::vector<std::string>& negotiation_messages, std::vector<std::string>& others) {
    const std::vector<std::string> all = link.control_texts_so_far();
    for (size_t i = taken; i < all.size(); ++i) {
      if (all[i].rfind(k_negotiation_prefix, 0) == 0) {
        negotiation_messages.push_back(all[i].substr(sizeof(k_negotiation_prefix) - 1));
      } else {
        others.push_back(all[i]);
      }
    }
    taken = all.size();
  }

  plugin_abi::socket_sink* desktop_sink() {
    session_program_ifc_imp::plugin_record record;
    EXPECT_TRUE(program->record("desktop", record));
    return record.sink.raw();
  }

  static inline int count = 0;
  peer_link::linked_peer link{false};
  peer_link::test_session session;
  vexa_abi::refc_obj<session_program_ifc_imp> program;
  size_t taken = 0;
};

class desktop_peers : public ::testing::Test {
protected:
  desktop_peers() { start_host(); }

  // The desk with the bundle asks for the desktop socket; the client
  // answers with the bundle (version 10) or an older plug-in. Hands each
  // side's negotiation messages to the other until both are linked, and
  // keeps what the desk sent besides.
  void negotiate(int32_t client_version) {
    client_.reset();
    desk_.reset();
    desk_sent_.clear();
    desk_ = std::make_unique<side>(false);
    client_ = std::make_unique<side>(true);
    desk_->add_desktop(bundle_factory()(desk_->program.raw()), true);
    client_->add_desktop(client_version == 10 ? bundle_factory()(client_->program.raw())
                                              : new older_desktop(client_version),
                         true);
    negotiation::update_pin_table(*desk_->program.get());
    std::vector<std::string> client_other;
    for (int turn = 0; turn < 4; ++turn) {
      side& sender = turn % 2 == 0 ? *desk_ : *client_;
      side& receiver = turn % 2 == 0 ? *client_ : *desk_;
      std::vector<std::string> messages;
      sender.take_sent(messages, turn % 2 == 0 ? desk_sent_ : client_other);
      ASSERT_FALSE(messages.empty()) << "turn " << turn;
      for (const std::string& message : messages) negotiation::handle_message(*receiver.program.get(), message);
    }
    std::vector<std::string> rest;
    desk_->take_sent(rest, desk_sent_);
    session_program_ifc_imp::plugin_record record;
    ASSERT_TRUE(desk_->program->record("desktop", record));
    ASSERT_TRUE(record.linked);
  }

  vexa_testing::log_catcher log_{{"desktop: ", "handle_cmds: "}};
  std::unique_ptr<side> desk_;
  std::unique_ptr<side> client_;
  std::vector<std::string> desk_sent_;
};

TEST_F(desktop_peers, the_bundle_sends_its_start_up_data_in_order_once_the_socket_is_linked) {
  negotiate(10);
  std::vector<std::string> sent;
  for (const std::string& bytes : desk_sent_) {
    if (bytes.rfind("fwd_cmd ", 0) == 0 || bytes.find('\0') == std::string::npos) {
      sent.push_back(socket_pair::describe("session", bytes));
    }
  }
  // Only what the plug-in sent; the session's own texts come before.
  const auto first = std::find(sent.begin(), sent.end(), "session text module_whiteboard");
  ASSERT_NE(first, sent.end()) << testing::PrintToString(sent);
  EXPECT_EQ(std::vector<std::string>(first, sent.end()),
            (std::vector<std::string>{"session text module_whiteboard", "session text module_whiteboard_new",
                                      "session text module_whiteboard_new_2", "session handles rfb_virtual",
                                      "session handles req_control_f12", "session handles unicode_keyboard",
                                      "session handles admin_mode", "session handles elevated",
                                      "session handles is_elevated", "session handles can_handle_restart",
                                      "session handles req_show_control", "session handles req_show_hi_color",
                                      "session handles clipboard", "session handles pointer_image",
                                      "session handles desktop_driver", "session text remote_stream_play",
                                      "session ready"}));
}

// The version the negotiation hands over decides where the bundle's socket
// delivers what the peer sends on it.
TEST_F(desktop_peers, the_peer_version_from_the_negotiation_decides_the_socket_forms) {
  struct Case {
    int32_t version;
    const char* channels;
    std::vector<std::string> heard;
  };
  netbuf tagged_r = netbuf::from_string("R3");
  vexa_packet<int>::push(tagged_r, 3);
  vexa_packet<std::string>::push(tagged_r, "r");
  netbuf tagged_rfb = netbuf::from_string("RFB");
  vexa_packet<std::string>::push(tagged_rfb, "rfb");
  netbuf command;
  vexa_packet<std::string>::push(command, "no_such_command");
  vexa_packet<std::string>::push(command, "c");
  const std::vector<netbuf> messages{tagged_r, tagged_rfb, command};
  const std::string r_size = std::to_string(tagged_r.size());
  const std::string rfb_size = std::to_string(tagged_rfb.size());
  const std::string command_size = std::to_string(command.size());
  const Case cases[] = {
      {1, "basic=false CMD=false RFB=false",
       {"desktop: unknown stream:0, size:" + r_size, "desktop: unknown stream:0, size:" + rfb_size,
        "desktop: unknown stream:0, size:" + command_size}},
      {5, "basic=true CMD=false RFB=false", {"desktop: unknown stream:0, size:3"}},
      {10, "basic=true CMD=true RFB=true", {"desktop: unknown stream:3, size:2", "handle_cmds: cmd no_such_command"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    negotiate(c.version);
    const std::vector<std::string> before = log_.snapshot();
    EXPECT_NE(std::find(before.begin(), before.end(), "desktop: remote ver: " + std::to_string(c.version)),
              before.end());
    EXPECT_NE(std::find(before.begin(), before.end(), std::string("desktop: channel virtuals ") + c.channels),
              before.end());
    plugin_abi::socket_sink* sink = desk_->desktop_sink();
    ASSERT_NE(sink, nullptr);
    for (const netbuf& message : messages) {
      netbuf copy(message);
      EXPECT_EQ(sink->received(copy.get_ptr()), 0);
    }
    const std::vector<std::string> after = log_.snapshot();
    std::vector<std::string> heard;
    for (size_t i = before.size(); i < after.size(); ++i) {
      if (after[i].find("unknown stream") != std::string::npos || after[i].rfind("handle_cmds: ", 0) == 0) {
        heard.push_back(after[i]);
      }
    }
    EXPECT_EQ(heard, c.heard);
  }
}

}  // namespace

namespace {

// Administrator credentials from the peer, whole or cut short, on the
// socket or forwarded: the bundle's log lines, which the program's log
// receives with its own, never carry their bytes.
TEST_F(desktop_peers, no_log_line_of_the_process_carries_the_bytes_of_admin_credentials) {
  negotiate(10);
  const std::string secret = "pw-91c2-secret";
  netbuf admin;
  for (const char* field : {"admin_pwd", "", ""}) vexa_packet<std::string>::push(admin, field);
  vexa_packet<bool>::push(admin, false);
  for (const std::string& field : {secret, std::string("."), std::string("operator"), std::string("admin_pwd")}) {
    vexa_packet<std::string>::push(admin, field);
  }
  const std::string whole = admin.to_string();
  const std::string cut = whole.substr(0, whole.size() / 2);

  vexa_testing::log_catcher everything;
  plugin_abi::socket_sink* sink = desk_->desktop_sink();
  ASSERT_NE(sink, nullptr);
  for (const std::string& bytes : {whole, cut}) {
    netbuf on_socket = netbuf::from_string(bytes);
    vexa_packet<std::string>::push(on_socket, "c");
    sink->received(on_socket.get_ptr());
    netbuf forwarded = netbuf::from_string(bytes);
    sink->local_message(forwarded.get_ptr());
  }
  const std::vector<std::string> lines = everything.snapshot();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.rfind("fwd_cmd: err: ", 0) == 0; }))
      << "the cut forwarded packet fails, and only its error is logged";
  for (const std::string& line : lines) EXPECT_EQ(line.find("91c2"), std::string::npos) << line;
}

}  // namespace
