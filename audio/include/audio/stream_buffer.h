#pragma once

#include <cstdint>

#include "audio/format.h"
#include "audio/jitter_buffer.h"
#include "base/core/refc.h"

namespace brenlo {

// The format changes of both streams build the new converter first: when
// the new pair cannot be converted they throw (the transform's text) and
// keep their formats, converter and held data as they were. Both lock
// every operation, so a writer's thread and the render thread may meet.

// A first-in first-out buffer that converts what is written from its input
// format to its output format. read sets its flag to the end mark: set by
// mark_end and at creation, cleared by every write.
class i_audio_stream_buffer : public i_audio_stream {
public:
  virtual audio_format input_format() = 0;
  // Always empties the held data, also for the same format.
  virtual void set_input_format(const audio_format& format) = 0;
  // Throws what the converter throws ("unaligned_netbuf"); the buffer is
  // then unchanged.
  virtual void write(const netbuf& in) = 0;
  virtual void mark_end() = 0;
};

// A stream over a jitter buffer: timed packets go in, converted mono
// samples come out as the jitter buffer hands the packets over. read takes
// its flag as "urgent" and leaves it; a read gives fewer samples than
// asked whenever nothing more is due (the stream conceals nothing).
class i_audio_stream_jitter_buffer : public i_audio_stream {
public:
  // The format of the packets put. A change of the frame length alone is
  // ignored; any other change empties what is pending.
  virtual void set_frame_format(const audio_frame_format& format) = 0;
  virtual void put(uint16_t sequence, const jitter_packet& packet) = 0;
  // For its options.
  virtual vexa::refc_obj<i_audio_jitter_buffer> jitter_buffer() = 0;
};

// Input format as given (a frame format's length is ignored), output the
// placeholder, no data, end mark set. Throws "unsupported_transform" when
// the input format cannot be converted to the placeholder.
vexa::refc_obj<i_audio_stream_buffer> create_audio_buffer(const audio_format& format);

// A jitter buffer of the given kind (create_jitter_buffer), packets of the
// given frame format, output the placeholder. The output is always mono:
// set_output_format keeps the sample type and rate asked for.
vexa::refc_obj<i_audio_stream_jitter_buffer> create_speex_jitter_buffer(uint32_t kind,
                                                                        const audio_frame_format& format);

}  // namespace brenlo
