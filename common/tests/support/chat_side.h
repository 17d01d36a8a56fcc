#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/fut.h"
#include "common/channels/chat_plugin.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "common/plugin-host/session_program.h"
#include "heard_callback.h"
#include "linked_program.h"

namespace chat_testing {

// One side of a session with the real chat plug-in running on channel 2 of
// its program, whose node is the session node named at construction, and
// the recording and live transcript callbacks heard. What it sends reaches
// the other side through sent() and that side's received_channel.
class chat_side {
public:
  chat_side(quor_lumvar::session::session_type type, const std::string& name)
      : side_(type, name, {}), recorded_(new heard::recorder), live_(new heard::recorder) {
    program().create_record("chat");
    plugin_ = vexa_abi::refc_obj<plugin_abi::session_plugin_ifc>(quor_lumvar::chat::create_session(&program()));
    program().set_plugin("chat", plugin_);
    EXPECT_EQ(plugin_->plugin_version(), 0);
    program().link("chat");
    for (auto [name, heard] : {std::pair{"rec.data", recorded_.get()}, std::pair{"chat.live", live_.get()}}) {
      const std::string callback = name;
      program().callback_manage(xapi_in<std::string>::local(), &callback, heard, true);
    }
  }

  quor_lumvar::session_program_ifc_imp& program() { return side_.program(); }
  linked_program::side& side() { return side_; }
  vexa::fut<quorjson::element> command(const std::string& name, const quorjson::element& argument) {
    const std::string empty;
    return plugin_abi::state_ref(program().state(xapi_in<std::string>::local(), &empty))
        .call("chat." + name, argument, false);
  }
  quorjson::element lines() { return side_.state("chat.lines"); }
  std::string line(size_t index, const std::string& member) {
    const quorjson::element all = lines();
    const quorjson::element* value = all.c_get("[" + std::to_string(index) + "]." + member);
    std::string text;
    long long number = 0;
    if (value && quorjson::simplify(value, text)) return text;
    if (value && quorjson::simplify(value, number)) return std::to_string(number);
    return "(none)";
  }
  size_t line_count() {
    const quorjson::element all = lines();
    return all.c_array() ? all.c_array()->size() : 0;
  }
  // The recording copies: the text, then origin, "chat", "QuorLumvar".
  std::vector<std::vector<std::string>> recorded() {
    std::vector<std::vector<std::string>> copies;
    for (const std::string& bytes : recorded_->packets) {
      netbuf packet = netbuf::from_string(bytes);
      std::vector<std::string> texts(3);
      for (int i = 2; i >= 0; --i) vexa_packet<std::string>::pop(packet, texts[static_cast<size_t>(i)]);
      texts.insert(texts.begin(), packet.to_string());
      copies.push_back(texts);
    }
    return copies;
  }
  std::vector<std::string> live() { return live_->packets; }
  // What this side's chat sent to the peer.
  std::vector<std::string> sent() { return side_.sent_so_far(2); }

private:
  linked_program::side side_;
  vexa_abi::refc_obj<heard::recorder> recorded_;
  vexa_abi::refc_obj<heard::recorder> live_;
  vexa_abi::refc_obj<plugin_abi::session_plugin_ifc> plugin_;
};

}  // namespace chat_testing
