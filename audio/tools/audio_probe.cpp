// Lists the audio devices of this machine's sound server (or of the
// virtual host that QUOR_AUDIO_HOST names), plays a WAV file to one of them
// and records one to a WAV file:
//   audio_probe list
//   audio_probe play DEVICE FILE.wav
//   audio_probe record DEVICE SECONDS FILE.wav
// Devices are named by their id, as list prints it.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../src/system/audio_system.h"
#include "audio/transform.h"
#include "audio/wav_decoder.h"
#include "audio_host/host.h"
#include "base/core/xstd.h"
#include "base/host/init.h"

namespace {

// Collects the devices the audio system announces, so that main can print or search them
// afterwards. Adding happens under the mutex because the system calls in from its executor while
// main reads on its own thread. Removals are ignored, so a device stays in the list once it has
// been announced.
class listing final : public brenlo::i_audio_system_sink {
public:
  void system_started(const std::string& name) override { std::printf("system %s\n", name.c_str()); }
  void device_added(const vexa::refc_obj<brenlo::i_audio_device_info>& info,
                    vexa::refc_obj<brenlo::i_audio_device_info_sink>*) override {
    const std::lock_guard<std::mutex> lock(mutex);
    devices.push_back(info);
  }
  void device_removed(const vexa::refc_obj<brenlo::i_audio_device_info>&) override {}
  std::mutex mutex;
  std::vector<vexa::refc_obj<brenlo::i_audio_device_info>> devices;
};

// Gathers the bytes of all packets into one string, which main writes out once the device is
// closed. Everything downstream counts two bytes per sample and one channel.
class recorder final : public brenlo::i_audio_capture_sink {
public:
  void device_opened(const std::string&, const brenlo::shared_audio_format& format, const vexa::executor&) override {
    rate = format->rate;
  }
  void device_closed(const vexa::exception*) override {}
  void device_packet(const brenlo::audio_packet& packet) override {
    const std::lock_guard<std::mutex> lock(mutex);
    data += packet.data.to_string();
  }
  std::mutex mutex;
  std::string data;
  // Stands until device_opened reports the rate the device really delivers. The WAV header is
  // written from this value, so the two must agree or the file plays at the wrong speed.
  uint32_t rate = 16000;
};

// Hands out a fixed string of 16-bit mono samples piece by piece as the device asks for them. The
// position has no lock of its own, so done() has to be asked on the device's executor, where it
// can't overlap a render call.
class player final : public brenlo::i_audio_playback_sink {
public:
  explicit player(std::string samples) : samples_(std::move(samples)) {}
  void device_opened(const std::string&, const brenlo::shared_audio_format&, const vexa::executor&) override {}
  void device_closed(const vexa::exception*) override {}
  void device_progress(uint32_t) override {}
  uint32_t render(void* buffer, uint32_t frames) override {
    const size_t bytes = size_t{frames} * 2;
    // With 500 bytes left and 320 frames asked for, 640 bytes are wanted, 500 are copied, 140 are
    // zeroed and 250 is returned. Once the samples run out, the whole buffer is silence and the
    // result is 0.
    const size_t take = std::min(bytes, samples_.size() - at_);
    std::memcpy(buffer, samples_.data() + at_, take);
    std::memset(static_cast<char*>(buffer) + take, 0, bytes - take);
    at_ += take;
    return uint32_t(take / 2);
  }
  bool done() const { return at_ == samples_.size(); }

private:
  const std::string samples_;
  size_t at_ = 0;
};

// Appends the lowest byte first, as RIFF requires, whatever the byte order of the machine: 16000
// (0x3E80) becomes 80 3E 00 00.
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char(v >> (8 * i));
}
void put16(std::string& out, uint16_t v) {
  out += char(v);
  out += char(v >> 8);
}

// Puts a 44-byte PCM header before the samples. The RIFF size leaves out its own first 8 bytes,
// hence 36 plus the data: one second at 16000 Hz is 32000 data bytes, a RIFF size of 32036 and a
// byte rate of 32000.
std::string wav_of(const std::string& samples, uint32_t rate) {
  std::string out = "RIFF";
  put32(out, uint32_t(36 + samples.size()));
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);
  put16(out, 1);
  put32(out, rate);
  put32(out, rate * 2);
  put16(out, 2);
  put16(out, 16);
  out += "data";
  put32(out, uint32_t(samples.size()));
  return out + samples;
}

int usage() {
  std::fprintf(stderr,
               "usage: audio_probe list | play DEVICE FILE.wav | record DEVICE SECONDS FILE.wav\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  vexa::init::install_tool_api();
  static const xstd::init* companion = new xstd::init;  // never released, as in any program
  (void)companion;
  const auto host = audio_host::open_host();
  if (!host) {
    std::fprintf(stderr, "audio_probe: no sound server\n");
    return 1;
  }
  vexa::refc_obj<listing> sink(new listing);
  vexa::refc_obj<brenlo::linux_audio_system> system(new brenlo::linux_audio_system(host, sink));
  // The lists are made on the system's executor; an empty task behind them
  // marks their end.
  {
    std::mutex mutex;
    bool done = false;
    // The task refers to locals of this block, so the block must not be left before the task has
    // run; the loop below sees to that.
    system->executor().execute(vexa::runnable_of([&] {
      const std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }));
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Taken after the sleep and released at the end of each round, so the task can get the mutex
      // while this thread sleeps.
      const std::lock_guard<std::mutex> lock(mutex);
      if (done) break;
    }
  }
  // Type 0 is capture and 1 is playback. Both type and id must match, the first match wins, and an
  // empty reference means there is none.
  const auto find = [&](uint32_t type, const std::string& id) {
    const std::lock_guard<std::mutex> lock(sink->mutex);
    for (const auto& info : sink->devices) {
      if (info->type() == type && info->id() == id) return info;
    }
    return vexa::refc_obj<brenlo::i_audio_device_info>();
  };

  try {
    if (args[0] == "list" && args.size() == 1) {
      const std::lock_guard<std::mutex> lock(sink->mutex);
      for (const auto& info : sink->devices) {
        std::printf("%s %s%s\t%s\n", info->type() == 0 ? "capture" : "playback", info->id().c_str(),
                    info->default_mask() ? " (default)" : "", info->name().c_str());
      }
      return 0;
    }
    if (args[0] == "record" && args.size() == 4) {
      const auto info = find(0, args[1]);
      if (!info) throw vexa::exception("no capture device " + args[1]);
      vexa::refc_obj<recorder> into(new recorder);
      auto device = system->open_capture(info, into);
      // Fractions of a second work: 1.5 waits 1500 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(int(std::stod(args[2]) * 1000)));
      // Closed before the lock is taken; holding the lock first would keep device_packet waiting
      // during the close.
      device->close();
      const std::lock_guard<std::mutex> lock(into->mutex);
      std::ofstream(args[3], std::ios::binary) << wav_of(into->data, into->rate);
      std::printf("recorded %zu samples at %u Hz\n", into->data.size() / 2, into->rate);
      return 0;
    }
    if (args[0] == "play" && args.size() == 3) {
      const auto info = find(1, args[1]);
      if (!info) throw vexa::exception("no playback device " + args[1]);
      std::ifstream file(args[2], std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      auto decoder = brenlo::create_wav_decoder();
      netbuf pcm;
      decoder->process(netbuf::from_buffer(bytes.data(), int(bytes.size())), pcm);
      if (!decoder->ready()) throw vexa::exception("not a WAV file the decoder reads: " + args[2]);
      const brenlo::audio_format mono16k(brenlo::sample_s16, 16000, 1);
      // The player counts two bytes per frame, so any other rate, width or channel count is
      // converted before playback.
      if (decoder->format() != mono16k) {
        netbuf converted;
        brenlo::create_transform(decoder->format(), mono16k)->process(pcm, converted);
        pcm = converted;
      }
      vexa::refc_obj<player> from(new player(pcm.to_string()));
      auto device = system->open_playback(info, from);
      while (true) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Under the device's lock, apart from its render calls.
        bool done = false;
        device->executor().execute(vexa::runnable_of([&] { done = from->done(); }));
        if (done) break;
      }
      // What the server holds still plays.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      device->close();
      return 0;
    }
  } catch (const vexa::exception& error) {
    std::fprintf(stderr, "audio_probe: %s\n", error.description().c_str());
    return 1;
  }
  // Reached by an unknown command or a wrong number of arguments.
  return usage();
}
