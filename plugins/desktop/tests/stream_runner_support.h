#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/core/refc.h"
#include "desktop/stream_runner.h"
#include "peer_fixture.h"
#include "support/socket_pair.h"
#include "vskr/sharing/encoder_ifc.h"

// A stream runner over a desktop socket's session, with an encoder and a
// peer transport that note what the runner tells them.

namespace stream_runner_testing {

// Calls of one kind, in order, from any thread.
class call_list {
public:
  void add(const std::string& call) {
    const std::lock_guard<std::mutex> hold(mutex_);
    calls_.push_back(call);
  }
  std::vector<std::string> take() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return std::exchange(calls_, {});
  }

private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The peer transport: what the runner hands on to the peer.
class recording_peer final : public vskr::transport_i {
public:
  explicit recording_peer(call_list& calls) : calls_(calls) {}
  void send(const netbuf& data) override { calls_.add("peer send " + data.to_string()); }
  void disconnect() override { calls_.add("peer disconnect"); }
  void message(const std::string& text) override { calls_.add("peer message " + text); }

private:
  call_list& calls_;
};

// The encoder: notes what the runner tells it and keeps the runner as its
// transport, as the stream proxy does until its link ends.
class recording_encoder final : public vskr::encoder_ifc {
public:
  recording_encoder(call_list& calls, vexa::refc_obj<vskr::encoder_ifc::transport> runner)
      : calls_(calls), runner_(std::move(runner)) {}
  void stop() override { calls_.add("stop"); }
  void received(const netbuf& data) override { calls_.add("received " + data.to_string()); }
  void set_settings(const vskr::encoder_settings& settings) override {
    calls_.add("set_settings");
    last_settings = settings;
  }
  void start() override { calls_.add("start"); }
  void freeze() override { calls_.add("freeze"); }
  void set_local_whiteboard(uint8_t mode) override { calls_.add("local_whiteboard " + std::to_string(mode)); }
  void call_proxy_function(const netbuf& packet) override { calls_.add("call " + packet.to_string()); }

  vskr::encoder_ifc::transport& runner() { return *runner_; }
  // The link ends: the proxy lets go of the runner after telling it.
  void end_link() {
    if (!runner_) return;
    runner_->disconnect();
    runner_.reset();
  }
  vskr::encoder_settings last_settings;

private:
  call_list& calls_;
  vexa::refc_obj<vskr::encoder_ifc::transport> runner_;
};

// Encoders for the streams of sockets that the fixture below does not
// hold: each notes into calls and keeps its runner until end_links.
class encoder_set {
public:
  desktop::stream_runner::encoder_factory factory() {
    return [this](const vexa::refc_obj<vskr::encoder_ifc::transport>& runner) {
      made.emplace_back(new recording_encoder(calls, runner));
      return vexa::refc_obj<vskr::encoder_ifc>(made.back());
    };
  }
  void end_links() {
    for (const vexa::refc_obj<recording_encoder>& encoder : made) encoder->end_link();
  }

  call_list calls;
  std::vector<vexa::refc_obj<recording_encoder>> made;
};

class stream_runner_test : public peer_fixture::socket_test {
protected:
  stream_runner_test() {
    open(11);
    session_->set_ready();
    program_notes();
  }

  vexa::refc_obj<desktop::sink> make_runner() {
    return desktop::create_stream_runner(session_, vexa::refc_obj<vskr::transport_i>(new recording_peer(calls_)),
                                         recording_encoders());
  }
  // Encoders that note into calls_, each kept in made_ and the last in
  // encoder_.
  desktop::stream_runner::encoder_factory recording_encoders() {
    return [this](const vexa::refc_obj<vskr::encoder_ifc::transport>& transport) {
      encoder_ = vexa::refc_obj<recording_encoder>(new recording_encoder(calls_, transport));
      made_.push_back(encoder_);
      return vexa::refc_obj<vskr::encoder_ifc>(encoder_);
    };
  }
  desktop::stream_runner& runner_of(const vexa::refc_obj<desktop::sink>& sink) {
    return *dynamic_cast<desktop::stream_runner*>(sink.raw());
  }
  quorjson::element node_value(const std::string& path) { return session_->desktop_node().get(path); }
  std::string node_text(const std::string& path) { return node_value(path).to_javascript(); }
  // What went to the peer on the plug-in socket and the program's notes
  // (chat lines, statuses) since the last call.
  std::vector<std::string> peer_commands() {
    std::vector<std::string> out = socket_pair::described(wire_);
    wire_.clear();
    return out;
  }
  std::vector<std::string> program_notes() {
    std::vector<std::string> all = program_->notes();
    std::vector<std::string> out(all.begin() + static_cast<long>(seen_notes_), all.end());
    seen_notes_ = all.size();
    return out;
  }
  void TearDown() override {
    for (const vexa::refc_obj<recording_encoder>& encoder : made_) encoder->end_link();
    made_.clear();
    encoder_.reset();
    peer_fixture::socket_test::TearDown();
  }

  call_list calls_;
  // The encoder of the runner made last, and every one made.
  vexa::refc_obj<recording_encoder> encoder_;
  std::vector<vexa::refc_obj<recording_encoder>> made_;
  size_t seen_notes_ = 0;
};

}  // namespace stream_runner_testing
