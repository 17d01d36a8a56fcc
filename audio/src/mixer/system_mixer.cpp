#include <algorithm>

#include "base/tasks/task.h"
#include "base/tasks/timed_task.h"
#include "system_mixer_parts.h"

namespace brenlo {

std::atomic<uint64_t> g_playback_block_copies{0};

namespace {

// Posts a member call holding a counted reference to its object; the
// future is dropped, so what it throws reaches nobody.
template <class T, class M, class... A>
void post(vexa::queued_executor& executor, T* object, M member, A... args) {
  (void)vexa::start_member_call(executor.as_executor(), vexa::refc_obj<T>(object), member, std::move(args)...);
}

// A conversion from one format to the other while they differ, none when
// they are equal; a pair without a conversion leaves current as it was.
void update_conversion(vexa::refc_obj<i_audio_transform>& current, const audio_format& from, const audio_format& to) {
  if (from == to) {
    current.reset();
    return;
  }
  try {
    current = create_transform(from, to);
  } catch (const vexa::exception&) {
  }
}

netbuf converted(const vexa::refc_obj<i_audio_transform>& conversion, const netbuf& data) {
  if (!conversion) return data;
  netbuf out;
  conversion->process(data, out);
  return out;
}

void deliver(i_audio_dsp_graph& graph, const std::vector<vexa::refc_obj<i_audio_dsp_capture_sink>>& users) {
  audio_dsp_packet packet{shared_audio_format::make(sample_s16, 16000, 1), netbuf(),
                          vexa::refc_obj<audio_dsp_metrics>(new audio_dsp_metrics)};
  while (graph.get_frame(packet)) {
    for (const auto& user : users) user->dsp_frame(packet);
  }
}

class brenlo_system_mixer_impl final : public i_audio_system_mixer {
public:
  explicit brenlo_system_mixer_impl(const vexa::refc_obj<brenlo_system_mixer>& mixer) : mixer_(mixer) {}
  ~brenlo_system_mixer_impl() override {
    if (mixer_) post(mixer_->executor, mixer_.raw(), &brenlo_system_mixer::shut_down);
  }

  vexa::executor executor() override { return mixer_->executor.as_executor(); }
  void set_playback_device(const vexa::refc_obj<i_audio_device_info>& info) override {
    post(mixer_->executor, mixer_.get(), &brenlo_system_mixer::do_set_playback_device, info);
  }
  vexa::refc_obj<i_audio_playback_device_mixer_channel> create_playback_channel(
      const vexa::refc_obj<i_audio_stream>& stream, const vexa::refc_obj<i_audio_mixer_channel_sink>& sink) override {
    return mixer_->playback_device_mixer->create_channel(stream, sink);
  }
  vexa::refc_obj<i_audio_capture> create_capture(const vexa::refc_obj<i_audio_device_info>& info,
                                                 const vexa::refc_obj<i_audio_dsp_capture_sink>& sink) override {
    if (!info) return {};
    vexa::refc_obj<brenlo_mixer_capture_data> data(new brenlo_mixer_capture_data(info, mixer_->executor, sink));
    vexa::refc_obj<i_audio_capture> capture(new brenlo_mixer_capture(data));
    post(mixer_->executor, mixer_.get(), &brenlo_system_mixer::add_capture, data);
    return capture;
  }
  void set_echo_cancelation(bool value) override {
    post(mixer_->executor, mixer_.get(), &brenlo_system_mixer::do_set_echo_cancelation, value);
  }
  void set_auto_gain(bool value) override {
    post(mixer_->executor, mixer_.get(), &brenlo_system_mixer::do_set_auto_gain, value);
  }

private:
  const vexa::refc_obj<brenlo_system_mixer> mixer_;
};

}  // namespace

brenlo_system_mixer::brenlo_system_mixer(const vexa::refc_obj<i_audio_system>& system,
                                         const vexa::refc_obj<i_audio_system_mixer_sink>& sink,
                                         const audio_frame_format& frame_format)
    : system(system), sink(sink), frame_format(frame_format), executor(vexa::scheduler_pool()) {}

void brenlo_system_mixer::apply_options(brenlo_mixer_capture_sink& capture, const bool* auto_gain_value,
                                        const bool* echo_value) {
  if (!capture.graph) return;
  audio_dsp_options options = capture.graph->get_options();
  if (auto_gain_value) options.auto_gain = *auto_gain_value;
  if (echo_value) {
    // The voice device cancels the echo itself; a second canceller on its
    // output would only distort it.
    const bool echo = *echo_value && capture.device_id != "system";
    options.echo_cancelation = echo;
    options.echo_ducking = echo;
  }
  capture.graph->set_options(options);
  capture.graph->reset();
}

void brenlo_system_mixer::do_set_playback_device(vexa::refc_obj<i_audio_device_info> info) {
  if (!playback_sink) return;
  if (playback_sink->playback_device) {
    if (info && playback_sink->playback_device->device_id() == info->id()) return;
    const vexa::refc_obj<i_audio_playback> device = std::move(playback_sink->playback_device);
    device->close();
  }
  if (info) post(executor, this, &brenlo_system_mixer::open_playback_device, info);
}

void brenlo_system_mixer::open_playback_device(vexa::refc_obj<i_audio_device_info> info) {
  if (!playback_sink || playback_sink->playback_device) return;
  playback_sink->playback_device = system->open_playback(info, playback_device_mixer->device_sink());
}

void brenlo_system_mixer::do_set_echo_cancelation(bool value) {
  if (value == echo_cancelation) return;
  echo_cancelation = value;
  const bool echo = echo_for_graphs();
  for (auto& [id, capture] : capture_sinks) apply_options(*capture, nullptr, &echo);
}

void brenlo_system_mixer::do_set_auto_gain(bool value) {
  if (value == auto_gain) return;
  auto_gain = value;
  for (auto& [id, capture] : capture_sinks) apply_options(*capture, &auto_gain, nullptr);
}

void brenlo_system_mixer::add_capture(vexa::refc_obj<brenlo_mixer_capture_data> data) {
  if (!data->user_sink || !playback_sink) return;
  const std::string id = data->info->id();
  auto found = capture_sinks.find(id);
  if (found == capture_sinks.end()) {
    vexa::refc_obj<brenlo_mixer_capture_sink> capture(
        new brenlo_mixer_capture_sink(vexa::refc_obj<brenlo_system_mixer>(this), frame_format, executor));
    capture->device_id = id;
    capture->graph = create_speex_dsp();
    audio_dsp_options options;
    options.format = frame_format;
    capture->graph->set_options(options);
    capture->capture_device = system->open_capture(data->info, capture);
    found = capture_sinks.emplace(id, capture).first;
    playback_sink->capture_count.fetch_add(1);
    const bool echo = echo_for_graphs();
    apply_options(*capture, &auto_gain, &echo);
  }
  data->capture_sink = found->second;
  found->second->users.push_back(data->user_sink);
}

void brenlo_system_mixer::shut_down() {
  if (!playback_sink) return;
  if (playback_sink->playback_device) {
    const vexa::refc_obj<i_audio_playback> device = std::move(playback_sink->playback_device);
    device->close();
  }
  for (auto& [id, capture] : capture_sinks) {
    if (capture->capture_device) {
      const vexa::refc_obj<i_audio_capture> device = std::move(capture->capture_device);
      device->close();
    }
    capture->mixer.reset();
  }
  capture_sinks.clear();
  playback_sink->capture_count = 0;
  playback_device_mixer->close();
  playback_sink->mixer.reset();
  playback_device_mixer.reset();
  playback_sink.reset();
}

brenlo_mixer_playback_sink::brenlo_mixer_playback_sink(const vexa::refc_obj<brenlo_system_mixer>& mixer,
                                                       const audio_format& mixer_format,
                                                       const vexa::queued_executor& executor)
    : mixer(mixer), mixer_format_(mixer_format), executor_(executor) {}

void brenlo_mixer_playback_sink::device_opened(const std::string& device_id, const shared_audio_format& format,
                                               const vexa::executor&) {
  block_frame_bytes_ = format->bytes_per_sample() * format->channels;
  post(executor_, this, &brenlo_mixer_playback_sink::on_playback_opened, device_id, format);
}

void brenlo_mixer_playback_sink::device_closed(const vexa::exception*) {
  post(executor_, this, &brenlo_mixer_playback_sink::on_playback_closed);
}

void brenlo_mixer_playback_sink::device_data(const void* data, uint32_t frames) {
  if (capture_count.load() == 0) return;
  const uint64_t bytes = uint64_t{frames} * block_frame_bytes_.load();
  if (bytes == 0 || bytes > uint64_t{1} << 24) return;
  netbuf block = netbuf::from_buffer(static_cast<const char*>(data), int(bytes));
  g_playback_block_copies.fetch_add(1);
  post(executor_, this, &brenlo_mixer_playback_sink::on_playback_data, std::move(block));
}

void brenlo_mixer_playback_sink::on_playback_opened(std::string device_id, shared_audio_format format) {
  device_format_ = audio_format(format->sample_type, format->rate, format->channels);
  update_conversion(conversion_, device_format_, mixer_format_);
  if (!mixer) return;
  mixer->playback_open = true;
  for (auto& [id, capture] : mixer->capture_sinks) {
    const bool echo = mixer->echo_cancelation;
    mixer->apply_options(*capture, &mixer->auto_gain, &echo);
  }
  if (mixer->sink) mixer->sink->playback_device_opened(device_id, format);
}

void brenlo_mixer_playback_sink::on_playback_closed() {
  if (!mixer) return;
  const bool off = false;
  for (auto& [id, capture] : mixer->capture_sinks) mixer->apply_options(*capture, &mixer->auto_gain, &off);
  mixer->playback_open = false;
  playback_device.reset();
  if (mixer->sink) mixer->sink->playback_device_closed(nullptr);
}

void brenlo_mixer_playback_sink::on_playback_data(netbuf block) {
  if (!mixer) return;
  const netbuf played = converted(conversion_, block);
  for (auto& [id, capture] : mixer->capture_sinks) {
    if (capture->graph) capture->graph->put_playback(netbuf(played));
  }
  for (auto& [id, capture] : mixer->capture_sinks) {
    if (capture->graph && !capture->users.empty()) deliver(*capture->graph, capture->users);
  }
}

brenlo_mixer_capture_sink::brenlo_mixer_capture_sink(const vexa::refc_obj<brenlo_system_mixer>& mixer,
                                                     const audio_frame_format& frame_format,
                                                     const vexa::queued_executor& executor)
    : mixer(mixer), frame_format(frame_format), executor_(executor) {}

void brenlo_mixer_capture_sink::device_opened(const std::string& id, const shared_audio_format& format,
                                              const vexa::executor&) {
  post(executor_, this, &brenlo_mixer_capture_sink::on_capture_opened, id, format);
}

void brenlo_mixer_capture_sink::device_closed(const vexa::exception*) {
  post(executor_, this, &brenlo_mixer_capture_sink::on_capture_closed);
}

void brenlo_mixer_capture_sink::device_packet(const audio_packet& packet) {
  post(executor_, this, &brenlo_mixer_capture_sink::on_capture_packet, netbuf(packet.data));
}

void brenlo_mixer_capture_sink::on_capture_opened(std::string id, shared_audio_format format) {
  device_format_ = audio_format(format->sample_type, format->rate, format->channels);
  update_conversion(conversion_, device_format_, frame_format);
  if (graph) graph->reset();
  if (!mixer) return;
  for (const auto& user : users) user->device_opened(id, format, mixer->executor.as_executor());
}

void brenlo_mixer_capture_sink::on_capture_closed() {
  if (graph) graph->reset();
  conversion_.reset();
  for (const auto& user : users) user->device_closed(nullptr);
}

void brenlo_mixer_capture_sink::on_capture_packet(netbuf data) {
  if (!graph || users.empty()) return;
  graph->put_capture(converted(conversion_, data));
  deliver(*graph, users);
}

void brenlo_mixer_capture_data::remove_capture() {
  if (!capture_sink) return;
  const vexa::refc_obj<brenlo_mixer_capture_sink> capture = std::move(capture_sink);
  brenlo_system_mixer* mixer = capture->mixer.raw();
  if (!mixer) return;
  const auto found = mixer->capture_sinks.find(info->id());
  if (found == mixer->capture_sinks.end()) return;
  auto& users = found->second->users;
  const auto first = std::find_if(users.begin(), users.end(),
                                  [&](const vexa::refc_obj<i_audio_dsp_capture_sink>& u) { return u.raw() == user_sink.raw(); });
  if (first != users.end()) users.erase(first);
  if (!users.empty()) return;
  const vexa::refc_obj<brenlo_mixer_capture_sink> emptied = found->second;
  mixer->capture_sinks.erase(found);
  mixer->playback_sink->capture_count.fetch_sub(1);
  if (emptied->capture_device) {
    const vexa::refc_obj<i_audio_capture> device = std::move(emptied->capture_device);
    device->close();
  }
  // Its reports still to come find no mixer; whoever holds it on does not
  // hold the mixer.
  emptied->mixer.reset();
}

brenlo_mixer_capture::brenlo_mixer_capture(const vexa::refc_obj<brenlo_mixer_capture_data>& data)
    : data_(data), id_(data->info->id()) {}

brenlo_mixer_capture::~brenlo_mixer_capture() { close(); }

void brenlo_mixer_capture::close() {
  post(data_->executor, data_.raw(), &brenlo_mixer_capture_data::remove_capture);
}

vexa::refc_obj<i_audio_system_mixer> create_system_mixer(const vexa::refc_obj<i_audio_system>& system,
                                                         const audio_frame_format& frame_format,
                                                         const vexa::refc_obj<i_audio_system_mixer_sink>& sink) {
  vexa::refc_obj<brenlo_system_mixer> mixer(new brenlo_system_mixer(system, sink, frame_format));
  mixer->playback_sink.reset(new brenlo_mixer_playback_sink(
      mixer, audio_format(frame_format.sample_type, frame_format.rate, frame_format.channels), mixer->executor));
  mixer->playback_device_mixer = create_playback_mixer(mixer->playback_sink);
  return vexa::refc_obj<i_audio_system_mixer>(new brenlo_system_mixer_impl(mixer));
}

}  // namespace brenlo
