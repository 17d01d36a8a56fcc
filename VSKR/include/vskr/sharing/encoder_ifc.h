#pragma once

#include <cstdint>
#include <string>

#include "base/core/geometry.h"
#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "vskr/protocol/transport.h"
#include "vskr/protocol/vocabulary.h"

namespace vskr {

// The sharing side's encoder as its driver sees it: the stream runner of
// the desktop plug-in, or the proxy that carries the calls to the stream
// proxy process. Every operation but call_proxy_function only hands the
// work on and returns.
class encoder_ifc : public sink_i {
public:
  // The stream runner's side: what the encoder tells it.
  class transport : public transport_i {
  public:
    virtual void user_active(bool active) = 0;
    // A notice without arguments, which the encoder never sends.
    virtual void notice() = 0;
    virtual void black_screen_end(int64_t& value) = 0;
    virtual void desktop_driver_up(uint32_t kind) = 0;
    virtual void elevated() {}
    virtual void region(vexa_abi::Rect& rect) { (void)rect; }
    // -1 ends a pause; 0, 1 and 2 are the kinds of pause.
    virtual void pause(int32_t& type) { (void)type; }
  };

  virtual void set_settings(const encoder_settings& settings) = 0;
  virtual void start() = 0;
  virtual void freeze() = 0;
  virtual void set_local_whiteboard(uint8_t mode) = 0;
  // Runs the function named by the packet's last field and returns when it
  // succeeded; throws vexa::exception otherwise.
  virtual void call_proxy_function(const netbuf& packet) = 0;
};

}  // namespace vskr
