#pragma once

// A sound server of a test program's own: a private PulseAudio daemon in a
// folder of its own with two null sinks, "a" (48 kHz stereo) and "b"
// (mono), and a 440 Hz sine source "tone" at 16 kHz, "a" the default sink.
// Clients reach it through PULSE_SERVER; nothing of the user's own server
// is touched.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/support.h"
#include "x11_testing/x_servers.h"

namespace audio_testing {

class pulse_server {
public:
  // Throws std::runtime_error, with the reason, when the server does not
  // come up within a generous bound.
  pulse_server();
  ~pulse_server();
  pulse_server(const pulse_server&) = delete;
  pulse_server& operator=(const pulse_server&) = delete;

  // "unix:FOLDER/native".
  const std::string& address() const { return address_; }
  const std::string& folder() const { return folder_.path(); }
  // Runs a command line with PULSE_SERVER set to this server and returns
  // its standard output; throws when it fails.
  std::string run(const std::string& command) const;
  // Ends the server now.
  void stop();
  // The daemon's process, -1 once it has ended.
  pid_t pid() const { return daemon_ ? daemon_->pid() : -1; }

private:
  vexa_testing::temp_folder folder_;
  std::string address_;
  std::unique_ptr<x11_testing::child> daemon_;
};

// Starts one server for the whole test program and points the process's
// PULSE_SERVER at it.
class pulse_environment : public ::testing::Environment {
public:
  void SetUp() override;
  void TearDown() override;
  static pulse_server& server();

private:
  static std::unique_ptr<pulse_server> server_;
};

}  // namespace audio_testing
