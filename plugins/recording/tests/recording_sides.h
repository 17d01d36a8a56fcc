#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/fut.h"
#include "builtin_packets.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "recording/recording_plugin.h"
#include "recording/recording_reader.h"
#include "recording/recording_session.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "two_sides.h"

// The recording plug-in on both sides of one session, for the session's
// and the consent protocol's tests.

namespace recording_testing {

constexpr char k_improved_recorder[] = "2019-08-08 QUORLUMVAR-5365 improve recording implementation";

inline const char* recorder_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "current" : "legacy";
}

// "rec.init" of one side: each call as "<path> <begin>".
class init_probe final : public plugin_abi::callback_ifc {
public:
  void add_ref() override { refs_.fetch_add(1); }
  void release() override {
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  int32_t callback(const xapi_in<std::string>*, const void*, void* data) override {
    netbuf message(data, true);
    long begin = 0;
    std::string path;
    vexa_packet<long>::pop(message, begin);
    vexa_packet<std::string>::pop(message, path);
    const std::lock_guard<std::mutex> hold(mutex_);
    calls_.push_back(path + " " + std::to_string(begin));
    return 0;
  }
  std::vector<std::string> calls() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }

private:
  ~init_probe() = default;
  std::atomic<int32_t> refs_{0};
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The GUI's consent question "recording.remote_recording_request": answers
// with a fixed value, or fails.
class consent_stub final : public plugin::state_callback_proxy {
public:
  explicit consent_stub(const std::string& answer) : answer_(answer) {}
  quorjson::element handle_callback(const std::string&, const quorjson::element&) override {
    ++asked;
    if (answer_ == "error") throw vexa::exception("dialog closed");
    quorjson::element value;
    quorjson::element::parse_json(value, answer_.data(), static_cast<int32_t>(answer_.size()));
    return value;
  }
  std::atomic<int> asked{0};

private:
  const std::string answer_;
};

// The question on node, registered; the test clears it before it ends.
inline vexa::refc_obj<consent_stub> make_consent_stub(const plugin_abi::state_ref& node, const std::string& answer) {
  vexa::refc_obj<consent_stub> stub(new consent_stub(answer));
  stub->m_node = node;
  stub->state_callback_add("remote_recording_request");
  return stub;
}

// A "rec.data" packet as the plug-ins send it: the payload, then the
// stream's channel, kind and source.
inline netbuf rec_data(const std::string& payload, const std::string& kind, const std::string& source,
                       const std::string& channel = "_") {
  netbuf packet = netbuf::from_string(payload);
  vexa_packet<std::string>::push(packet, channel);
  vexa_packet<std::string>::push(packet, kind);
  vexa_packet<std::string>::push(packet, source);
  return packet;
}

inline void feed(two_sides::side& side, netbuf packet) {
  const std::string name = "rec.data";
  side.program().callback_invoke(xapi_in<std::string>::local(), &name, packet.get_ptr());
}

// The result of a call of the node once it completed (a generous bound),
// as json text, or "failed: <text>", or "pending".
inline std::string outcome_of(const vexa::fut<quorjson::element>& result) {
  if (!two_sides::eventually([&] { return result.status() != vexa::fut_pending; })) return "pending";
  if (const vexa::exception* e = result.exception()) return std::string("failed: ") + e->what();
  return result.get().to_javascript();
}

inline std::string text_at(const plugin_abi::state_ref& node, const std::string& key) {
  std::string text;
  const quorjson::element value = node.get(key);
  quorjson::simplify(&value, text);
  return text;
}

// The file once the recorder wrote at least count data records; the
// recorder writes on its own thread. Throws the reader's error when the
// file never gets there.
inline quor_recording::recording_contents read_when(const std::string& path, size_t count) {
  quor_recording::recording_contents contents;
  const bool complete = two_sides::eventually([&] {
    try {
      contents = quor_recording::read_recording_file(path);
      return contents.data.size() >= count;
    } catch (const vexa::exception&) {
      return false;
    }
  });
  if (!complete) contents = quor_recording::read_recording_file(path);
  return contents;
}

inline bool has_line(const std::vector<std::string>& lines, const std::string& wanted) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(wanted) != std::string::npos; });
}

// Both sides with the recording plug-in, the current or the legacy
// recorder by the test's parameter; settings that the sessions read at
// construction are set before add().
class recording_sides : public ::testing::TestWithParam<bool> {
protected:
  two_sides::side& desk() { return sides_.desk; }
  two_sides::side& client() { return sides_.client; }

  void setting(two_sides::side& side, const std::string& key, const std::string& value) {
    ASSERT_TRUE(side.set_setting(key, two_sides::text(value)));
  }
  void consent_mode(two_sides::side& side) { setting(side, "customization.ask_for_recording_consent", "true"); }

  void add() {
    sides_.add("recording", quor_recording::create_session);
    for (two_sides::side* side : {&desk(), &client()}) setting(*side, "recording.file_template", "rec");
    const std::string name = "rec.init";
    desk().program().callback_manage(xapi_in<std::string>::local(), &name, probe_.raw(), true);
  }
  ~recording_sides() override {
    const std::string name = "rec.init";
    desk().program().callback_manage(xapi_in<std::string>::local(), &name, probe_.raw(), false);
  }

  vexa::fut<quorjson::element> call(two_sides::side& side, const std::string& action,
                                    const quorjson::element& argument = {}) {
    return side.node("recording").call(action, argument);
  }
  // The action's result once it completed.
  std::string run(two_sides::side& side, const std::string& action, const quorjson::element& argument = {}) {
    return outcome_of(call(side, action, argument));
  }
  // Every job that was posted to the side's session before has run.
  void flush(two_sides::side& side) { EXPECT_EQ(run(side, "destination.select", two_sides::text("")), "null"); }
  std::string destination(two_sides::side& side) { return text_at(side.node("recording"), "destination"); }
  std::string select(two_sides::side& side, const std::string& folder) {
    EXPECT_EQ(run(side, "destination.select", two_sides::text(folder)), "null");
    return destination(side);
  }

  const bool schema_ = [] {
    two_sides::add_schema("recording", quor_recording::info_packet);
    // Consent mode is one of the program's customisations.
    quor_lumvar::settings::schema_add("customization", popped(plugin_customization::info_packet));
    return true;
  }();
  const vexa_testing::flag_switch recorder_flag_{k_improved_recorder, GetParam()};
  vexa_testing::temp_folder folder_;
  const vexa_abi::refc_obj<init_probe> probe_{new init_probe};
  two_sides::pair sides_;
};

}  // namespace recording_testing
