// The audio chain beside the libraries it wraps, on fixtures that sox and
// espeak-ng make at start: the transform of s16 stereo 48 kHz to s16 mono
// 16 kHz in 20 ms device blocks beside speex's resampler called on each
// block summed by a plain loop (and sox rate on the same file), speex encoding and
// decoding of 60 s of speech beside the bare libspeex calls with the same
// settings, the mixer of 8 channels into s16 stereo beside a plain
// clamped-sum loop over the same buffers, and the DSP graph per 20 ms frame
// beside the stock canceller with one stock preprocessor.

#include <benchmark/benchmark.h>
#include <speex/speex.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <speex/speex_resampler.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audio/dsp_graph.h"
#include "audio/mixer.h"
#include "audio/speex_codec.h"
#include "audio/transform.h"
#include "bench_peer.h"
#include "bench_runtime.h"

namespace {

// Returns the command's whole standard output as raw bytes, so binary audio survives. A pipe that
// can't be opened or a non-zero exit status aborts the process, so no row is timed on fixtures
// that failed to build.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) std::abort();
  char chunk[65536];
  size_t n = 0;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  // pclose waits for the child and yields its status. The loop above has already read to end of
  // file, so the child can't be stuck on a full pipe here.
  if (pclose(pipe) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::abort();
  }
  return out;
}

// Takes the bytes as 16-bit samples in host order, which fits the little-endian output asked of
// sox with -L. An odd last byte is dropped: 5 bytes give 2 samples.
std::vector<int16_t> samples(const std::string& bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// The fixtures, made once in a folder of the run's own.
struct fixtures {
  fixtures() {
    bench::start_runtime();
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/audio_chain_bench.XXXXXX";
    folder = mkdtemp(pattern);
    tone_48k = folder + "/tone48k.wav";
    // Ten seconds give 480000 frames, or 500 device blocks. The gain of -12 dB leaves each channel
    // at about a quarter of full scale, so the sum of both stays near half and the peer's clamp
    // doesn't come into play.
    run("sox -n -r 48000 -c 2 -b 16 -e signed-integer '" + tone_48k + "' synth 10 sine 1000 sine 300 gain -12");
    stereo_48k = samples(run("sox '" + tone_48k + "' -t raw -e signed-integer -b 16 -L -"));
    run("espeak-ng -w '" + folder + "/phrase.wav' 'The audio chain carries speech from one side to the other'");
    // 60 s of speech: the phrase over and over.
    speech_16k = samples(run("sox '" + folder + "/phrase.wav' -r 16000 -c 1 -b 16 -e signed-integer -t raw -L - repeat 30 trim 0 60"));
    // Cuts to at most 960000 samples and then down to a multiple of 320: 959999 samples would
    // become 2999 frames, or 959680 samples. The encoding loops step by 320 with no check for a
    // short tail, so they would read past the end without this.
    speech_16k.resize(std::min<size_t>(speech_16k.size(), 16000 * 60) / 320 * 320);
  }
  // Runs at program exit, when the static in data() is destroyed. The folder has to last that long
  // because the sox row reads the tone file from it in each iteration.
  ~fixtures() { run("rm -rf '" + folder + "'"); }

  std::string folder;
  std::string tone_48k;
  std::vector<int16_t> stereo_48k;
  std::vector<int16_t> speech_16k;
};

// The fixtures are built on the first call and shared afterwards. Benchmarks call this ahead of
// their timed loop, so running sox and espeak-ng is not part of a measured time.
const fixtures& data() {
  static const fixtures made;
  return made;
}

constexpr size_t k_block = 960;  // frames of a 20 ms device block at 48 kHz

void BM_TransformStereo48kToMono16k(benchmark::State& state) {
  const auto& input = data().stereo_48k;
  std::vector<netbuf> blocks;
  // The index counts samples, not frames: a block is 1920 samples or 3840 bytes. A tail shorter
  // than a block is left out, as in the peer's loop.
  for (size_t at = 0; at + k_block * 2 <= input.size(); at += k_block * 2) {
    blocks.push_back(netbuf::from_buffer(reinterpret_cast<const char*>(input.data() + at), k_block * 4));
  }
  for (auto _ : state) {
    // A new transform per iteration keeps filter history from leaking from one pass over the input
    // to the next. Its construction is timed, and so is the peer's resampler set-up.
    auto transform = brenlo::create_transform(brenlo::audio_format(brenlo::sample_s16, 48000, 2),
                                              brenlo::audio_format(brenlo::sample_s16, 16000, 1));
    netbuf out;
    for (const netbuf& block : blocks) transform->process(block, out);
    benchmark::DoNotOptimize(out.size());
  }
  // An item is one 20 ms block, in this row and in its peer, so the two rates compare directly.
  state.SetItemsProcessed(state.iterations() * blocks.size());
}
BENCHMARK(BM_TransformStereo48kToMono16k)->Unit(benchmark::kMillisecond);

// Both rows sum stereo to mono and resample: the peer sums each block with
// a plain clamped loop just before resampling it, since reading the stereo
// input is part of the work.
void BM_BareResamplerOnPresummedSamples(benchmark::State& state) {
  const auto& input = data().stereo_48k;
  std::vector<int16_t> mono(k_block);
  // 960 input samples make 320 at a third of the rate. The 32 spare places leave room for a call
  // that yields a few samples more than that.
  std::vector<int16_t> out(k_block / 3 + 32);
  size_t blocks = 0;
  for (auto _ : state) {
    int error = 0;
    SpeexResamplerState* resampler = speex_resampler_init(1, 48000, 16000, 3, &error);
    // Reset per iteration, so that after the timed loop it holds the blocks of a single pass,
    // which the item count multiplies by the iterations.
    blocks = 0;
    for (size_t at = 0; at + k_block * 2 <= input.size(); at += k_block * 2, ++blocks) {
      for (size_t i = 0; i < k_block; ++i) {
        // Both samples are promoted to int before the addition, so the sum can't wrap: 30000 +
        // 10000 is 40000 and is then clamped to 32767.
        mono[i] = static_cast<int16_t>(std::clamp(input[at + 2 * i] + input[at + 2 * i + 1], -32767, 32767));
      }
      // The resampler overwrites both lengths with what it consumed and produced, so they must be
      // set again for each block.
      spx_uint32_t in_length = k_block;
      spx_uint32_t out_length = static_cast<spx_uint32_t>(out.size());
      speex_resampler_process_interleaved_int(resampler, mono.data(), &in_length, out.data(), &out_length);
      benchmark::DoNotOptimize(out.data());
    }
    speex_resampler_destroy(resampler);
  }
  state.SetItemsProcessed(state.iterations() * blocks);
}
BENCHMARK(BM_BareResamplerOnPresummedSamples)->Unit(benchmark::kMillisecond);

void BM_SoxRateOnTheSameFile(benchmark::State& state) {
  const std::string command = "sox '" + data().tone_48k + "' -t raw -r 16000 -c 1 -";
  for (auto _ : state) benchmark::DoNotOptimize(run(command).size());
}
// The work happens in a child process, whose CPU time is not charged to this thread. Wall time is
// what counts here, and it includes starting the shell and sox.
BENCHMARK(BM_SoxRateOnTheSameFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpeexEncode60s(benchmark::State& state) {
  const auto& speech = data().speech_16k;
  for (auto _ : state) {
    // An encoder carries history from frame to frame, so a new one per iteration makes the passes
    // equal. Frames are 320 samples or 640 bytes, and their output collects in one buffer.
    auto encoder = brenlo::create_speex_encoder();
    netbuf out;
    for (size_t at = 0; at < speech.size(); at += 320) {
      encoder->process(netbuf::from_buffer(reinterpret_cast<const char*>(speech.data() + at), 640), out);
    }
    benchmark::DoNotOptimize(out.size());
  }
}
BENCHMARK(BM_SpeexEncode60s)->Unit(benchmark::kMillisecond);

void BM_BareSpeexEncode60s(benchmark::State& state) {
  const auto& speech = data().speech_16k;
  std::vector<float> frame(320);
  char bytes[1500];
  for (auto _ : state) {
    void* encoder = speex_encoder_init(&speex_wb_mode);
    spx_int32_t rate = 16000;
    spx_int32_t bitrate = 16000;
    speex_encoder_ctl(encoder, SPEEX_SET_SAMPLING_RATE, &rate);
    // 16000 bit/s comes to 320 bits, or 40 bytes, per 20 ms frame, so the 1500-byte buffer is
    // ample.
    speex_encoder_ctl(encoder, SPEEX_SET_BITRATE, &bitrate);
    SpeexBits bits;
    speex_bits_init(&bits);
    size_t total = 0;
    for (size_t at = 0; at < speech.size(); at += 320) {
      // libspeex expects floats on the 16-bit scale, so nothing is divided by 32768. The frame is
      // refilled each time because speex_encode may overwrite its input.
      for (size_t k = 0; k < 320; ++k) frame[k] = speech[at + k];
      // Without this reset the bits of earlier frames would stay in the buffer and be written out
      // again with the next one.
      speex_bits_reset(&bits);
      speex_encode(encoder, frame.data(), &bits);
      total += speex_bits_write(&bits, bytes, sizeof bytes);
    }
    benchmark::DoNotOptimize(total);
    speex_bits_destroy(&bits);
    speex_encoder_destroy(encoder);
  }
}
BENCHMARK(BM_BareSpeexEncode60s)->Unit(benchmark::kMillisecond);

// The coded speech, one length-prefixed frame per element.
const std::vector<netbuf>& coded_speech() {
  // Encoded once, in order and by a single encoder, because the decoder's state has to follow the
  // encoder's from frame to frame. Both decoding rows read this same list, and they fetch it
  // before their timing starts.
  static const std::vector<netbuf> frames = [] {
    std::vector<netbuf> out;
    auto encoder = brenlo::create_speex_encoder();
    const auto& speech = data().speech_16k;
    for (size_t at = 0; at < speech.size(); at += 320) {
      // A new buffer per frame keeps the frames apart, since process is given the buffer to add
      // its output to.
      netbuf frame;
      encoder->process(netbuf::from_buffer(reinterpret_cast<const char*>(speech.data() + at), 640), frame);
      out.push_back(frame);
    }
    return out;
  }();
  return frames;
}

void BM_SpeexDecode60s(benchmark::State& state) {
  const auto& frames = coded_speech();
  for (auto _ : state) {
    auto decoder = brenlo::create_speex_decoder();
    netbuf out;
    for (const netbuf& frame : frames) decoder->process(frame, out);
    benchmark::DoNotOptimize(out.size());
  }
}
BENCHMARK(BM_SpeexDecode60s)->Unit(benchmark::kMillisecond);

void BM_BareSpeexDecode60s(benchmark::State& state) {
  const auto& frames = coded_speech();
  std::vector<std::string> payloads;
  // Drops the 4-byte length prefix, which bare libspeex knows nothing of. It is done outside the
  // timed loop; a frame shorter than 4 bytes would make substr throw.
  for (const netbuf& frame : frames) payloads.push_back(frame.to_string().substr(4));
  std::vector<float> decoded(320);
  std::vector<int16_t> pcm(320);
  for (auto _ : state) {
    void* decoder = speex_decoder_init(&speex_wb_mode);
    spx_int32_t rate = 16000;
    speex_decoder_ctl(decoder, SPEEX_SET_SAMPLING_RATE, &rate);
    SpeexBits bits;
    speex_bits_init(&bits);
    for (std::string& payload : payloads) {
      // Reading replaces the previous contents of the bit buffer, so no reset is needed between
      // frames as there is when encoding.
      speex_bits_read_from(&bits, payload.data(), static_cast<int>(payload.size()));
      speex_decode(decoder, &bits, decoded.data());
      for (size_t k = 0; k < 320; ++k) {
        // Clamping comes first so that the cast always fits 16 bits: 40000 becomes 32000. Adding a
        // half and taking the floor rounds to the nearest integer, with halves going up, so -2.5
        // gives -2.
        pcm[k] = static_cast<int16_t>(std::floor(std::clamp(decoded[k], -32000.0f, 32000.0f) + 0.5f));
      }
      benchmark::DoNotOptimize(pcm.data());
    }
    speex_bits_destroy(&bits);
    speex_decoder_destroy(decoder);
  }
}
BENCHMARK(BM_BareSpeexDecode60s)->Unit(benchmark::kMillisecond);

// A stream that hands out the same prepared block on every read.
class block_stream final : public brenlo::i_audio_stream {
public:
  explicit block_stream(netbuf block) : block_(std::move(block)) {}
  // Appends the whole block whatever the count, so the returned number matches the data only if
  // count is at least the block's length. With 1920 bytes stored and 960 asked for, both are 960.
  uint32_t read(uint32_t count, netbuf& out, bool&) override {
    out.append(block_);
    return std::min<uint32_t>(count, static_cast<uint32_t>(block_.size() / 2));
  }
  brenlo::audio_format output_format() override { return {}; }
  void set_output_format(const brenlo::audio_format&) override {}

private:
  netbuf block_;
};

constexpr int k_channels = 8;

// Channel c starts 4000 samples after the one before, so the channels carry different stretches of
// speech. The last one ends at 7 * 4000 + 960 = 28960, and the speech fixture must be at least
// that long.
std::vector<std::vector<int16_t>> channel_blocks() {
  std::vector<std::vector<int16_t>> blocks;
  const auto& speech = data().speech_16k;
  for (int c = 0; c < k_channels; ++c) {
    blocks.emplace_back(speech.begin() + c * 4000, speech.begin() + c * 4000 + k_block);
  }
  return blocks;
}

void BM_MixerEightChannelsIntoStereo(benchmark::State& state) {
  auto mixer = brenlo::create_mixer(brenlo::audio_format(brenlo::sample_s16, 48000, 2));
  for (const auto& block : channel_blocks()) {
    mixer->add_channel(vexa::refc_obj<brenlo::i_audio_stream>(new block_stream(netbuf::from_buffer(
                           reinterpret_cast<const char*>(block.data()), static_cast<int>(block.size() * 2)))),
                       {});
  }
  std::vector<int16_t> out(k_block * 2);
  for (auto _ : state) {
    // The buffer holds 1920 interleaved samples for 960 frames. mix and advance must be given the
    // same frame count, so that what was mixed is also what is moved past.
    mixer->mix(out.data(), k_block);
    mixer->advance(k_block);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * k_block);
}
BENCHMARK(BM_MixerEightChannelsIntoStereo)->Unit(benchmark::kMicrosecond);

void BM_PlainClampedSumEightChannels(benchmark::State& state) {
  const auto blocks = channel_blocks();
  std::vector<int16_t> out(k_block * 2);
  for (auto _ : state) {
    // The output doubles as the accumulator, so it has to start from zero in each iteration.
    std::fill(out.begin(), out.end(), 0);
    for (const auto& block : blocks) {
      for (size_t i = 0; i < k_block; ++i) {
        // Clamps after each channel and not once at the end, so order can matter: 31000 + 5000
        // stops at 32000, and adding -4000 then gives 28000, where a single final clamp would give
        // 32000.
        const auto sum = static_cast<int16_t>(std::clamp(out[2 * i] + block[i], -32000, 32000));
        out[2 * i] = sum;
        out[2 * i + 1] = sum;
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * k_block);
}
BENCHMARK(BM_PlainClampedSumEightChannels)->Unit(benchmark::kMicrosecond);

// The DSP graph per 20 ms frame with echo cancellation, gain control and
// ducking on, over 60 s of speech heard back 40 ms late at -6 dB; beside it
// the stock libspeexdsp canceller and one stock preprocessor on the same
// frames (ours runs three preprocessors). Each reports the mean and the
// 99th percentile of one frame's time and the mean's share of the frame's
// 20 ms.
struct echo_frames {
  std::vector<int16_t> far;
  std::vector<int16_t> near;
};

// The near signal is nothing but echo: 640 zeros, then the far signal at half size, so a far
// sample of 1000 at index 0 returns as 500 at index 640. With no local talker, whatever the
// canceller leaves is residue.
const echo_frames& echo_scene() {
  static const echo_frames frames = [] {
    echo_frames f;
    f.far = data().speech_16k;
    f.near.assign(f.far.size(), 0);
    for (size_t i = 640; i < f.far.size(); ++i) f.near[i] = static_cast<int16_t>(f.far[i - 640] / 2);
    return f;
  }();
  return frames;
}

// Sorts the caller's vector in place and sets no counters if it is empty. For 3000 frames the 99th
// percentile is element 2970; the integer division keeps the index below the size. A mean of 100
// us is a share of 0.5 %.
void report_frame_times(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  double sum = 0;
  for (double m : micros) sum += m;
  const double mean = sum / static_cast<double>(micros.size());
  state.counters["mean_us"] = mean;
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["share_of_20ms_%"] = mean / 20000.0 * 100.0;
}

void BM_DspGraphPerFrame(benchmark::State& state) {
  const echo_frames& scene = echo_scene();
  std::vector<double> micros;
  for (auto _ : state) {
    // The canceller adapts as it runs, so a new graph per iteration starts untrained again. Frame
    // times from all iterations go into one list.
    auto graph = brenlo::create_speex_dsp();
    brenlo::audio_dsp_options options;
    options.auto_gain = true;
    options.echo_cancelation = true;
    options.echo_ducking = true;
    graph->set_options(options);
    brenlo::audio_dsp_packet packet;
    packet.format = brenlo::shared_audio_format::make();
    for (size_t at = 0; at + 320 <= scene.near.size(); at += 320) {
      const auto started = std::chrono::steady_clock::now();
      // The far frame goes in before the near frame of the same instant, so the reference is there
      // when the capture is handled. Wrapping the samples and draining the finished frames fall
      // inside the timed span.
      graph->put_playback(netbuf::from_buffer(reinterpret_cast<const char*>(scene.far.data() + at), 640));
      graph->put_capture(netbuf::from_buffer(reinterpret_cast<const char*>(scene.near.data() + at), 640));
      while (graph->get_frame(packet)) benchmark::DoNotOptimize(packet.data.size());
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
    }
  }
  report_frame_times(state, micros);
}
BENCHMARK(BM_DspGraphPerFrame)->Unit(benchmark::kMillisecond);

void BM_StockCancellerAndPreprocessorPerFrame(benchmark::State& state) {
  const echo_frames& scene = echo_scene();
  std::vector<double> micros;
  std::vector<int16_t> out(320);
  for (auto _ : state) {
    // The filter tail is 12 * 320 = 3840 samples, or 240 ms at 16 kHz, which covers the 40 ms
    // echo.
    SpeexEchoState* canceller = speex_echo_state_init(320, 12 * 320);
    SpeexPreprocessState* preprocessor = speex_preprocess_state_init(320, 16000);
    spx_int32_t rate = 16000, on = 1;
    speex_echo_ctl(canceller, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    // The preprocessor keeps this pointer to suppress residual echo, so the canceller must be
    // created before it and destroyed after it.
    speex_preprocess_ctl(preprocessor, SPEEX_PREPROCESS_SET_ECHO_STATE, canceller);
    speex_preprocess_ctl(preprocessor, SPEEX_PREPROCESS_SET_AGC, &on);
    speex_preprocess_ctl(preprocessor, SPEEX_PREPROCESS_SET_VAD, &on);
    for (size_t at = 0; at + 320 <= scene.near.size(); at += 320) {
      const auto started = std::chrono::steady_clock::now();
      // Playback is queued first, as speex_echo_capture takes its reference from that queue. The
      // preprocessor then works in place on the cancelled frame.
      speex_echo_playback(canceller, scene.far.data() + at);
      speex_echo_capture(canceller, scene.near.data() + at, out.data());
      benchmark::DoNotOptimize(speex_preprocess_run(preprocessor, out.data()));
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
    }
    speex_preprocess_state_destroy(preprocessor);
    speex_echo_state_destroy(canceller);
  }
  report_frame_times(state, micros);
}
BENCHMARK(BM_StockCancellerAndPreprocessorPerFrame)->Unit(benchmark::kMillisecond);

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"BM_TransformStereo48kToMono16k", "BM_BareResamplerOnPresummedSamples"},
    {"BM_SpeexEncode60s", "BM_BareSpeexEncode60s"},
    {"BM_SpeexDecode60s", "BM_BareSpeexDecode60s"},
    {"BM_MixerEightChannelsIntoStereo", "BM_PlainClampedSumEightChannels"},
    {"BM_DspGraphPerFrame", "BM_StockCancellerAndPreprocessorPerFrame"},
});

}  // namespace
