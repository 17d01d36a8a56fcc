#include "audio/transform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../support/signals.h"
#include "testing/support.h"

namespace {

using brenlo::audio_format;

template <class T>
std::string bytes(std::initializer_list<T> values) {
  std::string out(values.size() * sizeof(T), '\0');
  std::memcpy(out.data(), values.begin(), out.size());
  return out;
}

std::string convert(const audio_format& source, const audio_format& target, const netbuf& in) {
  auto transform = brenlo::create_transform(source, target);
  netbuf out = netbuf::from_string("kept");
  const uint32_t appended = transform->process(in, out);
  EXPECT_EQ(appended + 4, static_cast<uint32_t>(out.size()));
  return out.to_string().substr(4);
}

constexpr uint32_t u8 = brenlo::sample_u8;
constexpr uint32_t s8 = brenlo::sample_s8;
constexpr uint32_t s16 = brenlo::sample_s16;
constexpr uint32_t s32 = brenlo::sample_s32;
constexpr uint32_t f32 = brenlo::sample_float;

TEST(Transform, EveryMemberOfTheTableConvertsAsListed) {
  struct Case {
    const char* name;
    audio_format source;
    audio_format target;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      // One sample, equal channel counts.
      {"u8 to s16", {u8, 8000, 1}, {s16, 8000, 1}, bytes<uint8_t>({0, 128, 255}), bytes<int16_t>({-32768, 0, 32512})},
      {"s8 to s16", {s8, 8000, 1}, {s16, 8000, 1}, bytes<int8_t>({-128, 0, 127}), bytes<int16_t>({-32768, 0, 32512})},
      {"s32 to s16 truncates toward zero", {s32, 8000, 1}, {s16, 8000, 1},
       bytes<int32_t>({65536 * 3 + 5, -65536 * 3 - 5, -1, -2147483647 - 1, 2147483647}),
       bytes<int16_t>({3, -3, 0, -32768, 32767})},
      {"float to s16 clamps, scales and truncates", {f32, 8000, 1}, {s16, 8000, 1},
       bytes<float>({1.5f, -0.5f, -2.0f, 0.25f}), bytes<int16_t>({32767, -16383, -32767, 8191})},
      {"u8 to float", {u8, 8000, 1}, {f32, 8000, 1}, bytes<uint8_t>({0, 192}), bytes<float>({-1.0f, 0.5f})},
      {"s8 to float", {s8, 8000, 1}, {f32, 8000, 1}, bytes<int8_t>({-128, 64}), bytes<float>({-1.0f, 0.5f})},
      {"s16 to float", {s16, 8000, 1}, {f32, 8000, 1}, bytes<int16_t>({32767, -32767}), bytes<float>({1.0f, -1.0f})},
      // Channel counts differ: one sum per input frame, to every output channel.
      {"u8 stereo to s16 mono sums and clamps", {u8, 8000, 2}, {s16, 8000, 1}, bytes<uint8_t>({192, 192, 0, 0, 255, 0}),
       bytes<int16_t>({32767, -32767, -256})},
      {"s8 stereo to s16 mono", {s8, 8000, 2}, {s16, 8000, 1}, bytes<int8_t>({10, 20, -128, -128}),
       bytes<int16_t>({7680, -32767})},
      {"s16 stereo to s16 mono sums and clamps", {s16, 8000, 2}, {s16, 8000, 1},
       bytes<int16_t>({100, 200, 20000, 20000, -20000, -20000}), bytes<int16_t>({300, 32767, -32767})},
      {"s16 mono to s16 stereo duplicates, clamped", {s16, 8000, 1}, {s16, 8000, 2}, bytes<int16_t>({-32768, 5}),
       bytes<int16_t>({-32767, -32767, 5, 5})},
      {"s32 stereo: a sum above 2147483647 gives 32767", {s32, 8000, 2}, {s16, 8000, 1},
       bytes<int32_t>({2147483647, 1}), bytes<int16_t>({32767})},
      {"s32 stereo: a sum below -2147483647 gives -32767", {s32, 8000, 2}, {s16, 8000, 1},
       bytes<int32_t>({-2147483647 - 1, -1}), bytes<int16_t>({-32767})},
      {"s32 stereo: the edges themselves divide", {s32, 8000, 2}, {s16, 8000, 1},
       bytes<int32_t>({2147483647, 0, -2147483647, 0, 65536 * 2, -1}), bytes<int16_t>({32767, -32767, 1})},
      {"float stereo to s16 mono", {f32, 8000, 2}, {s16, 8000, 1}, bytes<float>({0.75f, 0.75f, 0.25f, -0.5f}),
       bytes<int16_t>({32767, -8191})},
      {"u8 stereo to float: sum clamped to -128..128", {u8, 8000, 2}, {f32, 8000, 1},
       bytes<uint8_t>({255, 255, 0, 0, 160, 128}), bytes<float>({1.0f, -1.0f, 0.25f})},
      {"s8 stereo to float: sum clamped to -127..128", {s8, 8000, 2}, {f32, 8000, 1},
       bytes<int8_t>({127, 127, -128, -128}), bytes<float>({1.0f, -127.0f / 128.0f})},
      {"s16 mono to float stereo", {s16, 16000, 1}, {f32, 16000, 2}, bytes<int16_t>({32767, -40}),
       bytes<float>({1.0f, 1.0f, -40.0f / 32767.0f, -40.0f / 32767.0f})},
      {"s16 stereo to float mono: sum clamped", {s16, 8000, 2}, {f32, 8000, 1}, bytes<int16_t>({30000, 30000}),
       bytes<float>({1.0f})},
      // Incomplete frames at the end of a chunk are dropped.
      {"a 6-byte chunk of s16 stereo converts one frame", {s16, 8000, 2}, {s16, 8000, 1},
       bytes<int16_t>({1, 2, 3}), bytes<int16_t>({3})},
      {"NaN is silence", {f32, 8000, 1}, {s16, 8000, 1}, bytes<float>({std::nanf("")}), bytes<int16_t>({0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vexa_testing::hex(convert(c.source, c.target, netbuf::from_string(c.in))), vexa_testing::hex(c.out));
  }
}

TEST(Transform, TheFactoryRefusesWhatItCannotConvert) {
  struct Case {
    const char* name;
    audio_format source;
    audio_format target;
    const char* outcome;
  };
  const Case cases[] = {
      {"equal formats", {s16, 16000, 1}, {s16, 16000, 1}, "no_transform"},
      {"u8 to u8 at another rate", {u8, 8000, 1}, {u8, 16000, 1}, "unsupported_transform"},
      {"s32 rate only", {s32, 8000, 1}, {s32, 16000, 1}, "unsupported_transform"},
      {"float to float with other channels", {f32, 16000, 1}, {f32, 16000, 2}, "unsupported_transform"},
      {"s32 to float", {s32, 16000, 1}, {f32, 16000, 1}, "unsupported_transform"},
      {"to u8", {s16, 16000, 1}, {u8, 16000, 1}, "unsupported_transform"},
      {"unknown source sample type", {5, 16000, 1}, {s16, 16000, 1}, "unsupported_transform"},
      {"unknown target sample type", {s16, 16000, 1}, {7, 16000, 1}, "unsupported_transform"},
      {"equal formats of an unknown type", {5, 16000, 1}, {5, 16000, 1}, "unsupported_transform"},
      {"source rate 0", {s16, 0, 1}, {s16, 16000, 1}, "unsupported_transform"},
      {"target rate 0", {s16, 16000, 1}, {s16, 0, 1}, "unsupported_transform"},
      {"no channels", {s16, 16000, 0}, {s16, 16000, 1}, "unsupported_transform"},
      {"s16 rate only", {s16, 48000, 2}, {s16, 16000, 2}, "no exception"},
      {"float rate only", {f32, 48000, 1}, {f32, 44100, 1}, "no exception"},
      {"format and rate", {s16, 48000, 2}, {s16, 16000, 1}, "no exception"},
      {"s32 to s16 with a rate", {s32, 44100, 2}, {s16, 16000, 1}, "no exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vexa_testing::thrown_text_or_none([&] { brenlo::create_transform(c.source, c.target); }), c.outcome);
  }
}

TEST(Transform, ProcessRefusesUnalignedChunksAndOversizedOutput) {
  struct Case {
    const char* name;
    audio_format source;
    audio_format target;
    int chunk;  // bytes of the second chunk; the first is a whole s16 stereo frame
    const char* outcome;
    int kept;  // output bytes left by the first chunk
  };
  const Case cases[] = {
      {"3-byte chunk of s16", {s16, 8000, 2}, {s16, 8000, 1}, 3, "unaligned_netbuf", 2},
      {"3-byte chunk into the resampler", {s16, 48000, 2}, {s16, 16000, 2}, 3, "unaligned_netbuf", -1},
      {"3-byte chunk through format and rate", {s16, 48000, 2}, {s16, 16000, 1}, 3, "unaligned_netbuf", 0},
      {"odd but whole u8 chunk", {u8, 8000, 1}, {s16, 8000, 1}, 3, "no exception", 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto transform = brenlo::create_transform(c.source, c.target);
    netbuf in = netbuf::from_string(std::string(4, '\x01'));
    in.append(netbuf::from_string(std::string(c.chunk, '\x01')));
    netbuf out;
    EXPECT_EQ(vexa_testing::thrown_text_or_none([&] { transform->process(in, out); }), c.outcome);
    if (c.kept >= 0) {
      EXPECT_EQ(out.size(), c.kept);
    }
    // Still usable.
    netbuf again;
    transform->process(netbuf::from_string(std::string(4, '\0')), again);
  }

  // 1 MiB of mono bytes to eight float channels would be 32 MiB.
  auto widening = brenlo::create_transform({u8, 8000, 1}, {f32, 8000, 8});
  netbuf out;
  EXPECT_EQ(vexa_testing::thrown_text_or_none(
                [&] { widening->process(netbuf::from_string(std::string(1 << 20, '\x80')), out); }),
            "too_much_data");
  EXPECT_EQ(out.size(), 0);
  // A rate whose ratio would reserve beyond the cap.
  auto stretching = brenlo::create_transform({s16, 1, 1}, {s16, 200000000, 1});
  EXPECT_EQ(vexa_testing::thrown_text_or_none([&] { stretching->process(netbuf::from_string("abcd"), out); }),
            "too_much_data");
}

}  // namespace
