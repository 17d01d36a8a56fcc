#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "audio/system_mixer.h"
#include "audio/transform.h"
#include "base/tasks/queued_executor.h"

namespace brenlo {

// Blocks the playback sink has copied off the render thread, in the whole
// process; tests read it to see that no capture means no copy.
extern std::atomic<uint64_t> g_playback_block_copies;

class brenlo_system_mixer;

// Receives what the playback device reports through the playback mixer,
// and feeds what was played to every capture's DSP graph.
class brenlo_mixer_playback_sink final : public i_audio_playback_device_mixer_sink {
public:
  brenlo_mixer_playback_sink(const vexa::refc_obj<brenlo_system_mixer>& mixer, const audio_format& mixer_format,
                             const vexa::queued_executor& executor);

  void device_opened(const std::string& device_id, const shared_audio_format& format,
                     const vexa::executor& executor) override;
  void device_closed(const vexa::exception* error) override;
  void device_progress(uint32_t) override {}
  void device_data(const void* data, uint32_t frames) override;

  void on_playback_opened(std::string device_id, shared_audio_format format);
  void on_playback_closed();
  void on_playback_data(netbuf block);

  // Open capture devices, read on the render thread.
  std::atomic<int32_t> capture_count{0};
  // Held by the mixer's tasks only.
  vexa::refc_obj<i_audio_playback> playback_device;
  // Cleared when the mixer shuts down, which ends the cycle through it.
  vexa::refc_obj<brenlo_system_mixer> mixer;

private:
  const audio_format mixer_format_;
  vexa::queued_executor executor_;
  // Bytes per frame of the open device's blocks, set on the device's
  // thread in its opened report, which comes before its first render.
  std::atomic<uint32_t> block_frame_bytes_{0};
  audio_format device_format_;
  vexa::refc_obj<i_audio_transform> conversion_;
};

// One capture device shared by all its users: opened once, cleaned by one
// DSP graph.
class brenlo_mixer_capture_sink final : public i_audio_capture_sink {
public:
  brenlo_mixer_capture_sink(const vexa::refc_obj<brenlo_system_mixer>& mixer, const audio_frame_format& frame_format,
                            const vexa::queued_executor& executor);

  void device_opened(const std::string& device_id, const shared_audio_format& format,
                     const vexa::executor& executor) override;
  void device_closed(const vexa::exception* error) override;
  void device_packet(const audio_packet& packet) override;

  void on_capture_opened(std::string device_id, shared_audio_format format);
  void on_capture_closed();
  void on_capture_packet(netbuf data);
  // Hands every frame the graph has ready to every user.
  void deliver_frames();

  vexa::refc_obj<brenlo_system_mixer> mixer;
  const audio_frame_format frame_format;
  vexa::refc_obj<i_audio_capture> capture_device;
  vexa::refc_obj<i_audio_dsp_graph> graph;
  std::vector<vexa::refc_obj<i_audio_dsp_capture_sink>> users;
  std::string device_id;

private:
  vexa::queued_executor executor_;
  audio_format device_format_;
  vexa::refc_obj<i_audio_transform> conversion_;
};

class brenlo_mixer_capture_data final : public vexa::refc_obj_class {
public:
  brenlo_mixer_capture_data(const vexa::refc_obj<i_audio_device_info>& info, const vexa::queued_executor& executor,
                            const vexa::refc_obj<i_audio_dsp_capture_sink>& user_sink)
      : info(info), executor(executor), user_sink(user_sink) {}

  void remove_capture();

  const vexa::refc_obj<i_audio_device_info> info;
  vexa::queued_executor executor;
  vexa::refc_obj<brenlo_mixer_capture_sink> capture_sink;
  const vexa::refc_obj<i_audio_dsp_capture_sink> user_sink;
};

class brenlo_mixer_capture final : public i_audio_capture {
public:
  explicit brenlo_mixer_capture(const vexa::refc_obj<brenlo_mixer_capture_data>& data);
  ~brenlo_mixer_capture() override;

  vexa::executor executor() override { return data_->executor.as_executor(); }
  std::string device_id() override { return id_; }
  void close() override;

private:
  vexa::refc_obj<brenlo_mixer_capture_data> data_;
  const std::string id_;
};

class brenlo_system_mixer final : public vexa::refc_obj_class {
public:
  brenlo_system_mixer(const vexa::refc_obj<i_audio_system>& system, const vexa::refc_obj<i_audio_system_mixer_sink>& sink,
                      const audio_frame_format& frame_format);

  void do_set_playback_device(vexa::refc_obj<i_audio_device_info> info);
  void open_playback_device(vexa::refc_obj<i_audio_device_info> info);
  void do_set_echo_cancelation(bool value);
  void do_set_auto_gain(bool value);
  void add_capture(vexa::refc_obj<brenlo_mixer_capture_data> data);
  // The last handle went: closes every device and lets go of the sinks,
  // so that the mixer ends when this task lets go of it.
  void shut_down();

  // The options rule for one graph: automatic gain when given, the echo
  // flags when given (never for the voice device); then a reset.
  void apply_options(brenlo_mixer_capture_sink& capture, const bool* auto_gain_value, const bool* echo_value);
  bool echo_for_graphs() const { return echo_cancelation && playback_open; }

  const vexa::refc_obj<i_audio_system> system;
  const vexa::refc_obj<i_audio_system_mixer_sink> sink;
  const audio_frame_format frame_format;
  vexa::queued_executor executor;
  bool echo_cancelation = false;
  bool auto_gain = false;
  vexa::refc_obj<i_audio_playback_device_mixer> playback_device_mixer;
  vexa::refc_obj<brenlo_mixer_playback_sink> playback_sink;
  bool playback_open = false;
  std::map<std::string, vexa::refc_obj<brenlo_mixer_capture_sink>> capture_sinks;
};

}  // namespace brenlo
