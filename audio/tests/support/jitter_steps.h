#pragma once

// Scenarios for jitter buffers: a list of puts, gets with the packet and
// delay report they must give, and option settings, run against one buffer.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "audio/jitter_buffer.h"

namespace jitter_steps {

using brenlo::jitter_packet;
using brenlo::jitter_status;

// One step of a scenario against a buffer.
struct step {
  enum kind_t { put, get, set, value } kind = put;
  uint32_t timestamp = 0;  // put
  uint32_t span = 0;       // put
  std::string data;        // put: the bytes; get: the bytes expected
  bool urgent = false;     // get
  jitter_status status = jitter_status::ok;
  uint32_t out_timestamp = 0;
  uint32_t out_span = 0;
  std::optional<int32_t> delay;  // get: the delay report, when checked
  const char* option = nullptr;  // set, value
  int32_t argument = 0;          // set: the value passed
  int32_t stored = 0;            // set: what the caller's variable reads after; value: the option's value
};

inline step of(step::kind_t kind) {
  step s;
  s.kind = kind;
  return s;
}
inline step put(uint32_t timestamp, uint32_t span, std::string data) {
  step s = of(step::put);
  s.timestamp = timestamp;
  s.span = span;
  s.data = std::move(data);
  return s;
}
// What get leaves in a packet it does not touch.
inline const char* const untouched = "untouched";
inline step get(jitter_status status, uint32_t timestamp, uint32_t span, std::string data,
         std::optional<int32_t> delay = std::nullopt) {
  step s = of(step::get);
  s.status = status;
  s.out_timestamp = timestamp;
  s.out_span = span;
  s.data = std::move(data);
  s.delay = delay;
  return s;
}
inline step urgent(step s) {
  s.urgent = true;
  return s;
}
inline step wait() { return get(jitter_status::wait, 999, 999, untouched); }
inline step set(const char* option, int32_t argument, int32_t stored) {
  step s = of(step::set);
  s.option = option;
  s.argument = argument;
  s.stored = stored;
  return s;
}
inline step value(const char* option, int32_t expected) {
  step s = of(step::value);
  s.option = option;
  s.stored = expected;
  return s;
}

struct scenario {
  const char* name;
  uint32_t kind;
  std::vector<step> steps;
};

inline void run(const scenario& c) {
  auto buffer = brenlo::create_jitter_buffer(c.kind);
  int index = 0;
  for (const step& s : c.steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    switch (s.kind) {
      case step::put:
        buffer->put(0, jitter_packet{s.timestamp, s.span, netbuf::from_string(s.data)});
        break;
      case step::get: {
        jitter_packet out{999, 999, netbuf::from_string(untouched)};
        int32_t delay = -12345;
        EXPECT_EQ(buffer->get(out, &delay, s.urgent), s.status);
        EXPECT_EQ(out.timestamp, s.out_timestamp);
        EXPECT_EQ(out.span, s.out_span);
        EXPECT_EQ(out.data.to_string(), s.data);
        if (s.delay) {
          EXPECT_EQ(delay, *s.delay);
        }
        break;
      }
      case step::set: {
        int32_t v = s.argument;
        buffer->set_option(s.option, v);
        EXPECT_EQ(v, s.stored);
        break;
      }
      case step::value:
        EXPECT_EQ(buffer->option_value(s.option), static_cast<uint32_t>(s.stored));
        break;
    }
  }
}

}  // namespace jitter_steps
