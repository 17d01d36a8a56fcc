#include "talk/audio_engine.h"

#include <utility>
#include <vector>

#include "audio/speex_codec.h"
#include "audio/jitter_buffer.h"
#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/task.h"
#include "talk/media_packet.h"

namespace talk {

namespace {

// Two seconds of samples.
constexpr uint32_t k_max_decoded_bytes = 2 * 16000 * 2;

// The jitter buffer's options on every new one.
const std::pair<const char*, int32_t> k_jitter_options[] = {{"delay_size", 80}, {"concealment_size", 80}, {"margin", 120}};

}  // namespace

audio_engine_playback::playback::playback(vexa::refc_obj<audio_system> system) : system_(std::move(system)) {}

audio_engine_playback::playback::~playback() { stop(); }

void audio_engine_playback::playback::on_device_format(const brenlo::audio_format& format) {
  const vexa::refc_obj<playback> self(this);
  vexa::start_call(system_->worker(), [self, format] {
    if (self->jitter_buffer_) self->jitter_buffer_->set_output_format(format);
  });
}

bool audio_engine_playback::playback::start() {
  if (!decoder_) decoder_ = brenlo::create_speex_decoder();
  if (!jitter_buffer_) {
    try {
      if (channel_) channel_->stop();
    } catch (...) {
    }
    channel_.reset();
    jitter_buffer_ = brenlo::create_speex_jitter_buffer(brenlo::jitter_speex,
                                                        brenlo::audio_frame_format(audio_system::format(), 2));
    const std::string device = system_->select_playback_device();
    brenlo::audio_format device_format = audio_system::format();
    if (!device.empty() && system_->playback_device_format(device, device_format)) {
      jitter_buffer_->set_output_format(device_format);
    }
    if (const vexa::refc_obj<brenlo::i_audio_jitter_buffer> options = jitter_buffer_->jitter_buffer()) {
      for (const auto& [name, value] : k_jitter_options) {
        try {
          int32_t set = value;
          options->set_option(name, set);
        } catch (...) {
        }
      }
      std::vector<std::string> names;
      options->option_names(names, false);
      std::string read_back;
      for (const std::string& name : names) {
        try {
          const std::string pair = name + "=" + std::to_string(options->option_value(name));
          read_back += (read_back.empty() ? "" : "&") + pair;
        } catch (...) {
        }
      }
      audio_log().log(vexa::fmt("jitter: %1%").add(read_back).str());
    }
  }
  if (!channel_) channel_ = system_->mixer()->create_playback_channel(jitter_buffer_, {});
  return jitter_buffer_ && channel_;
}

void audio_engine_playback::playback::stop() {
  try {
    if (channel_) channel_->stop();
  } catch (...) {
  }
  channel_.reset();
  jitter_buffer_.reset();
  decoder_.reset();
}

void audio_engine_playback::playback::feed(const netbuf& frame) {
  if (!started()) return;
  netbuf samples;
  decoder_->process(frame, samples);
  // A peer's packet carries a few frames; one that decodes to more than
  // the jitter buffer could ever hold is not a stream.
  if (samples.size() > static_cast<int>(k_max_decoded_bytes)) {
    audio_log().log(vexa::fmt("dropped a packet of %1% decoded bytes").add(std::to_string(samples.size())).str());
    return;
  }
  queue(samples);
}

void audio_engine_playback::playback::queue(const netbuf& samples) {
  auto put = [this](netbuf data) {
    brenlo::jitter_packet packet;
    packet.timestamp = uint32_t{sequence_} * 20;
    packet.span = 20;
    packet.data = std::move(data);
    jitter_buffer_->put(sequence_, packet);
    ++sequence_;
  };
  if (samples.empty()) {
    put(netbuf());
    return;
  }
  pending_.append(samples);
  // Every whole frame goes at once, so a stream's last frame plays too.
  while (pending_.size() >= static_cast<int>(frame_bytes)) {
    char frame[frame_bytes];
    pending_.take_front(frame, frame_bytes);
    put(netbuf::from_buffer(frame, frame_bytes));
  }
}

audio_engine_playback::audio_engine_playback()
    : system(audio_system::instance()),
      voip_playback(new playback(system)),
      computer_playback(new playback(system)) {
  system->add_playback_listener(voip_playback);
  system->add_playback_listener(computer_playback);
}

audio_engine_playback::~audio_engine_playback() {
  for (const vexa::refc_obj<playback>& player : {voip_playback, computer_playback}) {
    vexa::start_call(system->worker(), [player] { player->stop(); });
    system->remove_playback_listener(player);
  }
}

void audio_engine_playback::received(netbuf packet) {
  const media_frame read = read_media(std::move(packet));
  player(read.voip)->feed(read.frame);
  on_remote_frame(read.frame, read.voip);
}

void audio_engine_playback::on_remote_frame(const netbuf&, bool) {}

vexa::fut<bool> audio_engine_playback::start_playback(bool voip) {
  const vexa::refc_obj<playback> player = this->player(voip);
  return vexa::start_call(system->worker(), [player] { return player->start(); });
}

void audio_engine_playback::stop_playback(bool voip) {
  const vexa::refc_obj<playback> player = this->player(voip);
  vexa::start_call(system->worker(), [player] { player->stop(); });
}

audio_engine::audio_engine(plugin_abi::socket_trans* socket, plugin_abi::session_program_ifc* session)
    : session_(session), socket_(socket) {}

void audio_engine::on_captured_frame(const netbuf& frame, bool voip) {
  if (!voip && !desktop_streaming) return;
  if (socket_) {
    netbuf packet = media_packet(frame, voip);
    socket_.raw()->send(packet.get_ptr());
  }
  record(frame, voip ? recording_source::local : recording_source::local_comp);
}

void audio_engine::on_remote_frame(const netbuf& frame, bool voip) {
  record(frame, voip ? recording_source::remote : recording_source::remote_comp);
}

void audio_engine::record(const netbuf& frame, recording_source source) {
  if (!session_) return;
  netbuf copy = recording_copy(frame, source);
  static const std::string name("rec.data");
  session_.raw()->callback_invoke(xapi_in<std::string>::local(), &name, copy.get_ptr());
}

}  // namespace talk
