#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/format.h"
#include "base/core/refc.h"

namespace brenlo {

// What get hands out.
enum class jitter_status : int32_t {
  // A packet, or, with span 0 and no data, nothing due yet.
  ok = 0,
  // Data is missing before the next held packet: timestamp and span say
  // where and how long (the speex kind gives timestamp 0 and empty data).
  gap = 1,
  // A packet or lost time was written off: its timestamp and span, no data.
  late = 2,
  // Nothing can be handed out now (filling up, or run dry); out untouched.
  wait = 3,
};

// Takes timed packets in arrival order and hands them out in timestamp
// order at playout time. Each kind describes its tuning knobs in an option
// table. The adaptive and order kinds take no lock (their stream calls them
// under its own); the speex kind locks itself.
class i_audio_jitter_buffer : public vexa::refc_obj_class {
public:
  virtual void put(uint16_t sequence, const jitter_packet& packet) = 0;
  // Fills out as the status says. delay, when given, receives how far the
  // held time is above the buffer's target (0 for kinds without one).
  // urgent says the consumer needs data now.
  virtual jitter_status get(jitter_packet& out, int32_t* delay, bool urgent) = 0;

  // Option names in byte order; with settable_only those with a setter.
  virtual void option_names(std::vector<std::string>& names, bool settable_only) = 0;
  // The look-ups throw vexa::exception "invalid_option" for a name that is
  // not in the table.
  virtual std::string option_description(const std::string& name) = 0;
  virtual int32_t option_min(const std::string& name) = 0;
  virtual int32_t option_max(const std::string& name) = 0;
  virtual uint32_t option_value(const std::string& name) = 0;
  virtual bool option_settable(const std::string& name) = 0;
  // Clamps value into the option's range in place (the caller sees the
  // value stored), then stores it and returns the setter's result. Throws
  // "invalid_option" for an unknown or read-only name, changing nothing.
  virtual int32_t set_option(const std::string& name, int32_t& value) = 0;
};

// Kinds of create_jitter_buffer.
enum jitter_buffer_kind : uint32_t {
  // Reorders only.
  jitter_order = 0,
  // Keeps a target delay that adapts to underruns and surplus.
  jitter_adaptive = 1,
  // The speex library's jitter algorithm with 20 ms steps.
  jitter_speex = 2,
};

// Any kind other than adaptive and speex gives the order buffer.
vexa::refc_obj<i_audio_jitter_buffer> create_jitter_buffer(uint32_t kind);

}  // namespace brenlo
