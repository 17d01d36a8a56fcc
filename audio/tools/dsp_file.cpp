// dsp_file [--auto-gain] [--no-echo-cancelation] [--no-ducking] FAR.wav NEAR.wav OUT.wav
//
// Runs a recording through the DSP graph as a call would: FAR.wav is what
// the speaker played, NEAR.wav what the microphone heard at the same time.
// Both are converted to 16-bit mono 16 kHz when they are not, and fed 20 ms
// at a time (the far end first, as the playback device hands it over); a
// far end that ends early is followed by silence. OUT.wav gets the
// processed frames, standard output one line of measurements per frame.
// Exit 1 with the fault on standard error, 2 for wrong arguments.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audio/dsp_graph.h"
#include "audio/transform.h"
#include "audio/wav_decoder.h"
#include "base/core/exception.h"
#include "base/core/xstd.h"
#include "base/files/xfile.h"
#include "base/host/init.h"

namespace {

const brenlo::audio_format k_graph_format(brenlo::sample_s16, 16000, 1);

// The file's samples in the graph's format.
std::vector<int16_t> read_wav(const char* path) {
  std::string bytes;
  vexa::get_file(bytes, path);
  auto decoder = brenlo::create_wav_decoder();
  netbuf pcm;
  decoder->process(netbuf::from_string(bytes), pcm);
  if (!decoder->ready()) {
    vexa::exception e("not a WAVE file of 8-bit or 16-bit PCM: ");
    e.stream() << path;
    throw e;
  }
  if (decoder->format() != k_graph_format) {
    netbuf converted;
    brenlo::create_transform(decoder->format(), k_graph_format)->process(pcm, converted);
    pcm = converted;
  }
  std::vector<int16_t> samples(static_cast<size_t>(pcm.size() / 2));
  pcm.copy_front(reinterpret_cast<char*>(samples.data()), static_cast<int>(samples.size() * 2));
  return samples;
}

std::string le(uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

void write_wav(const char* path, const netbuf& pcm) {
  const uint32_t size = static_cast<uint32_t>(pcm.size());
  netbuf file = netbuf::from_string("RIFF" + le(36 + size, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
                                    le(16000, 4) + le(32000, 4) + le(2, 2) + le(16, 2) + "data" + le(size, 4));
  file.append(pcm);
  vexa::put_file(path, file);
}

void print_metrics(int frame, const brenlo::audio_dsp_metrics& m) {
  std::printf(
      "frame=%d near_speech=%d near_level=%.1f near_noise_floor=%.1f near_snr=%.2f near_threshold=%.2f "
      "near_clipping=%d far_speech=%d far_level=%.1f agc_gain_db=%d residual_echo_ratio=%.4f echo_score=%.1f "
      "echo_detected=%d capture_backlog=%u playback_backlog=%u lag_scores=%zu\n",
      frame, m.near_speech, m.near_level, m.near_noise_floor, m.near_snr, m.near_threshold, m.near_clipping,
      m.far_speech, m.far_level, m.agc_gain_db, m.residual_echo_ratio, m.echo_score, m.echo_detected ? 1 : 0,
      m.capture_backlog, m.playback_backlog, m.lag_scores.size());
}

int usage() {
  std::fprintf(stderr, "usage: dsp_file [--auto-gain] [--no-echo-cancelation] [--no-ducking] FAR.wav NEAR.wav OUT.wav\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  brenlo::audio_dsp_options options;
  options.echo_cancelation = true;
  options.echo_ducking = true;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--auto-gain") == 0) {
      options.auto_gain = true;
    } else if (std::strcmp(argv[i], "--no-echo-cancelation") == 0) {
      options.echo_cancelation = false;
    } else if (std::strcmp(argv[i], "--no-ducking") == 0) {
      options.echo_ducking = false;
    } else if (argv[i][0] == '-') {
      return usage();
    } else {
      files.push_back(argv[i]);
    }
  }
  if (files.size() != 3) return usage();
  try {
    vexa::init::install_tool_api();
    static const xstd::init* companion = new xstd::init;  // never released, as in any program
    (void)companion;
    const std::vector<int16_t> far = read_wav(files[0]);
    const std::vector<int16_t> near = read_wav(files[1]);
    auto graph = brenlo::create_speex_dsp();
    graph->set_options(options);
    const size_t frame = options.format.frame_length;
    netbuf processed;
    int handed_out = 0;
    for (size_t at = 0; at + frame <= near.size(); at += frame) {
      std::vector<int16_t> played(frame, 0);
      if (at < far.size()) std::copy(far.begin() + at, far.begin() + std::min(far.size(), at + frame), played.begin());
      graph->put_playback(netbuf::from_buffer(reinterpret_cast<const char*>(played.data()), static_cast<int>(frame * 2)));
      graph->put_capture(netbuf::from_buffer(reinterpret_cast<const char*>(near.data() + at), static_cast<int>(frame * 2)));
      brenlo::audio_dsp_packet packet;
      packet.format = brenlo::shared_audio_format::make();
      while (graph->get_frame(packet)) {
        processed.append(packet.data);
        print_metrics(handed_out++, *packet.metrics);
      }
    }
    write_wav(files[2], processed);
  } catch (const vexa::exception& e) {
    std::fprintf(stderr, "dsp_file: %s\n", e.description().c_str());
    return 1;
  }
  return 0;
}
