/*
 * Answers for one host device by asking the host, and keeps the last known volume for when the
 * host cannot tell. A host notification rereads that volume and passes a real change to the
 * attached sink.
 */
#include "device_info.h"

#include <cmath>
#include <limits>

namespace brenlo {

linux_device_info::linux_device_info(std::shared_ptr<audio_host::host> host, audio_host::direction dir,
                                     std::string id, std::string name)
    : host_(std::move(host)), dir_(dir), id_(std::move(id)), name_(std::move(name)) {}

linux_device_info::~linux_device_info() {
  // The listener holds a bare this, so it must go before the object does.
  if (listener_) host_->remove_listener(listener_);
}

void linux_device_info::watch_volume() {
  if (!listener_) {
    listener_ = host_->add_listener({audio_host::event::volume, dir_, id_}, [this] { on_volume_changed(); });
  }
}

uint32_t linux_device_info::default_mask() {
  std::string current;
  if (host_->default_device(dir_, current) != audio_host::ok) return 0;
  return current == id_ ? 7 : 0;
}

void linux_device_info::set_volume(int32_t percent) {
  // The server would take more than full scale; a device description does
  // not.
  if (percent < 0 || percent > 100) return;
  const float value = float(percent) / 100.0f;
  // Either call succeeding is enough to store the new percentage.
  if (host_->set_volume(dir_, id_, 1, value) == audio_host::ok) volume_ = percent;
  if (host_->set_volume(dir_, id_, 2, value) == audio_host::ok) volume_ = percent;
}

int32_t linux_device_info::volume() {
  float value = 0;
  if (host_->volume(dir_, id_, 0, value) == audio_host::ok) {
    // In 64 bits, so that a server's large or odd value never overflows.
    const double percent = std::trunc(double(value) * 100.0);
    // A value of 1.5 is kept as 150, while a negative or non-finite one leaves the last volume.
    if (std::isfinite(percent) && percent >= 0 && percent <= double(std::numeric_limits<int32_t>::max())) {
      volume_ = int32_t(int64_t(percent));
    }
  }
  return volume_;
}

void linux_device_info::on_volume_changed() {
  // Read first, because volume() overwrites the stored value.
  const int32_t old_volume = volume_;
  const int32_t new_volume = volume();
  if (new_volume != old_volume && sink_) sink_->volume_changed(old_volume, new_volume);
}

}  // namespace brenlo
