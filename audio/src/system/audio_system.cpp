/*
 * Keeps two maps of hardware devices in step with the host, tells the system sink what came and
 * went, and opens streams on hardware devices or on the voice device. Host listeners do no work
 * themselves: they post members of the core, so scans and the building and rebuilding of the voice
 * device run one after another on its executor. Callers on other threads reach the maps and the
 * voice device through short locked lookups that hand back references. The handle owns the
 * listeners, while queued tasks hold the core.
 */
#include "audio_system.h"

#include <set>

#include "base/tasks/task.h"
#include "base/tasks/timed_task.h"
#include "hardware_device.h"

namespace brenlo {

using audio_host::direction;

linux_audio_system_core::linux_audio_system_core(std::shared_ptr<audio_host::host> host,
                                                 const vexa::refc_obj<i_audio_system_sink>& sink)
    : host(std::move(host)), sink(sink), executor_(vexa::scheduler_pool()) {}

// The reference in the task keeps the core alive until the member has run, even when the system
// handle goes first.
void linux_audio_system_core::post(void (linux_audio_system_core::*member)()) {
  vexa::start_member_call(executor(), vexa::refc_obj<linux_audio_system_core>(this), member);
}

void linux_audio_system_core::refresh_devices() {
  refresh<linux_capture_device_info>(direction::capture, capture_devices_);
  refresh<linux_playback_device_info>(direction::playback, playback_devices_);
}

// Compares the host's list with the map. With a and b known and b and c listed, stale starts as
// {a, b}, b is struck off, c is added, and the leftover a is removed.
template <class Info>
void linux_audio_system_core::refresh(direction dir, std::map<std::string, vexa::refc_obj<linux_device_info>>& map) {
  std::set<std::string> stale;
  for (const auto& entry : map) stale.insert(entry.first);
  std::vector<audio_host::device_entry> devices;
  // Thrown before the map is touched, so a failed listing does not look like the loss of every
  // device.
  if (host->list_devices(dir, devices) != audio_host::ok) throw vexa::exception("AudioHardwareGetProperty");
  for (const auto& device : devices) {
    // A skipped entry stays in stale, so a known device that comes back without a name is removed.
    if (device.name.empty() || device.id.empty()) continue;
    stale.erase(device.id);
    // A known device keeps its info object and with it the attached sink and volume listener. This
    // also drops an id listed twice.
    if (map.count(device.id)) continue;
    vexa::refc_obj<linux_device_info> info(new Info(host, device.id, device.name));
    {
      // Held for the write alone. The sink is called unlocked, because it may ask for the default
      // device, which takes this same non-recursive mutex in find.
      const std::lock_guard<std::mutex> lock(lock_);
      map.emplace(device.id, info);
    }
    if (sink) sink->device_added(info, info->sink_handle());
    info->watch_volume();
  }
  for (const auto& id : stale) {
    const auto found = map.find(id);
    if (found == map.end()) continue;
    // Declared before the lock and so released after it: if this is the last reference, the info's
    // destructor removes its volume listener with the mutex already free.
    const vexa::refc_obj<i_audio_device_info> info = found->second;
    if (sink) sink->device_removed(info);
    const std::lock_guard<std::mutex> lock(lock_);
    map.erase(id);
  }
}

void linux_audio_system_core::create_duplex_device() {
  vexa::refc_obj<linux_duplex_device> device;
  try {
    // Shares the core's executor, so starting and stopping the units is queued behind scans and
    // rebuilds.
    device.reset(new linux_duplex_device(host, executor_));
  } catch (const vexa::exception&) {
    return;
  }
  vexa::refc_obj<linux_vpio_device_info> capture_side(new linux_vpio_device_info(device_capture));
  vexa::refc_obj<linux_vpio_device_info> playback_side(new linux_vpio_device_info(device_playback));
  {
    // Stored before the sides are announced, so a sink that opens one from within device_added
    // already finds the device.
    const std::lock_guard<std::mutex> lock(lock_);
    duplex_ = device;
    voice_capture_info_ = capture_side;
    voice_playback_info_ = playback_side;
  }
  if (sink) {
    sink->device_added(capture_side, capture_side->sink_handle());
    sink->device_added(playback_side, playback_side->sink_handle());
  }
}

void linux_audio_system_core::on_default_device_changed() {
  if (const auto device = duplex()) device->on_default_device_changed();
}

// The returned reference keeps the device alive after the lock is gone, so a long rebuild does not
// block lookups.
vexa::refc_obj<linux_duplex_device> linux_audio_system_core::duplex() {
  const std::lock_guard<std::mutex> lock(lock_);
  return duplex_;
}

// Empty for an id that is not in the map, as for a default device asked for before the first scan
// has run.
vexa::refc_obj<i_audio_device_info> linux_audio_system_core::find(direction dir, const std::string& id) {
  const std::lock_guard<std::mutex> lock(lock_);
  const auto& map = dir == direction::capture ? capture_devices_ : playback_devices_;
  const auto found = map.find(id);
  return found == map.end() ? vexa::refc_obj<i_audio_device_info>() : found->second;
}

linux_audio_system::linux_audio_system(std::shared_ptr<audio_host::host> host,
                                       const vexa::refc_obj<i_audio_system_sink>& sink)
    : core_(new linux_audio_system_core(std::move(host), sink)) {
  linux_audio_system_core* core = core_.raw();
  // The listeners reach the core only while they are registered, and the
  // handle holds it until it has removed them.
  listeners_.push_back(core->host->add_listener({audio_host::event::device_list, direction::capture, {}},
                                                [core] { core->post(&linux_audio_system_core::refresh_devices); }));
  try {
    if (sink) {
      for (const auto kind : {audio_host::event::default_capture, audio_host::event::default_playback}) {
        listeners_.push_back(core->host->add_listener(
            {kind, direction::capture, {}}, [core] { core->post(&linux_audio_system_core::on_default_device_changed); }));
      }
      sink->system_started(core->host->system_name());
    }
    // Queued in this order, so the first scan runs before the voice device is made and announced.
    core->post(&linux_audio_system_core::refresh_devices);
    core->post(&linux_audio_system_core::create_duplex_device);
  } catch (...) {
    // A constructor that throws gets no destructor call, so the listeners, which hold a bare
    // pointer to the core, are removed here.
    for (const uint64_t token : listeners_) core->host->remove_listener(token);
    throw;
  }
}

linux_audio_system::~linux_audio_system() {
  for (const uint64_t token : listeners_) core_->host->remove_listener(token);
}

vexa::refc_obj<i_audio_capture> linux_audio_system::open_capture(const vexa::refc_obj<i_audio_device_info>& info,
                                                                 const vexa::refc_obj<i_audio_capture_sink>& sink) {
  // Both voice sides share one info class, so the method called, not the info, decides which side
  // opens.
  if (dynamic_cast<linux_vpio_device_info*>(info.raw())) {
    const auto device = core_->duplex();
    return device ? device->open_capture(sink) : vexa::refc_obj<i_audio_capture>();
  }
  if (auto* hardware = dynamic_cast<linux_capture_device_info*>(info.raw())) {
    return linux_capture_device::open(*hardware, sink);
  }
  // Reached by an info of another kind, such as a playback device passed for capture.
  return {};
}

vexa::refc_obj<i_audio_playback> linux_audio_system::open_playback(
    const vexa::refc_obj<i_audio_device_info>& info, const vexa::refc_obj<i_audio_playback_sink>& sink) {
  if (dynamic_cast<linux_vpio_device_info*>(info.raw())) {
    const auto device = core_->duplex();
    return device ? device->open_playback(sink) : vexa::refc_obj<i_audio_playback>();
  }
  if (auto* hardware = dynamic_cast<linux_playback_device_info*>(info.raw())) {
    return linux_playback_device::open(*hardware, sink);
  }
  return {};
}

// Looks in the hardware map alone, so the voice device is not returned here.
vexa::refc_obj<i_audio_device_info> linux_audio_system::default_capture_device() {
  std::string id;
  if (core_->host->default_device(direction::capture, id) != audio_host::ok) return {};
  return core_->find(direction::capture, id);
}

vexa::refc_obj<i_audio_device_info> linux_audio_system::default_playback_device() {
  std::string id;
  if (core_->host->default_device(direction::playback, id) != audio_host::ok) return {};
  return core_->find(direction::playback, id);
}

vexa::refc_obj<i_audio_system> create_audio_system(const std::shared_ptr<audio_host::host>& host,
                                                   const vexa::refc_obj<i_audio_system_sink>& sink) {
  if (!host) return {};
  try {
    return vexa::refc_obj<i_audio_system>(new linux_audio_system(host, sink));
  } catch (...) {
    return {};
  }
}

// The outer catch covers open_host itself; a null host is turned away by the overload above.
vexa::refc_obj<i_audio_system> create_audio_system(const vexa::refc_obj<i_audio_system_sink>& sink) {
  try {
    return create_audio_system(audio_host::open_host(), sink);
  } catch (...) {
    return {};
  }
}

}  // namespace brenlo
