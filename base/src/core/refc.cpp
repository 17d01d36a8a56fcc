#include "base/core/refc.h"

namespace vexa {

std::atomic<int32_t> g_ptask_counter{0};
std::atomic<int32_t> g_fut_queue_counter{0};
std::atomic<int32_t> g_pnetstream_counter{0};
std::atomic<int32_t> g_pnetmtstream_counter{0};
std::atomic<int32_t> g_psemaphore_counter{0};
std::atomic<int32_t> g_pevent_counter{0};

void refc_obj_class::destroy_base_(refc_obj_class* obj) noexcept {
  bool handled = false;
  try {
    handled = obj->destroy_hook();
  } catch (...) {
  }
  if (!handled) delete obj;
}

void refc_voidp_raw::reset() {
  if (!object) return;
  refc_voidp_raw old = *this;
  *this = refc_voidp_raw{};
  old.release(&old);
}

void refc_voidp_raw::swap(refc_voidp_raw& other) noexcept { std::swap(*this, other); }

refc_voidp::refc_voidp(const refc_voidp& other) : raw_(other.raw_) {
  if (raw_.object) raw_.add_ref(raw_.object);
}

refc_voidp& refc_voidp::operator=(const refc_voidp& other) {
  refc_voidp copy(other);
  swap(copy);
  return *this;
}

refc_voidp::~refc_voidp() {
  try {
    raw_.reset();
  } catch (...) {
  }
}

void refc_voidp::adopt(refc_voidp_raw& raw) {
  raw_.reset();
  raw_ = raw;
  raw = refc_voidp_raw{};
}

void refc_voidp::move_into(refc_voidp_raw& raw) {
  raw.reset();
  raw = raw_;
  raw_ = refc_voidp_raw{};
}

void refc_voidp::add_ref_refc(void* object) { static_cast<refc_obj_class*>(object)->refc_add(); }

void refc_voidp::release_refc(refc_voidp_raw* holder) {
  static_cast<refc_obj_class*>(holder->object)->refc_release();
}

}  // namespace vexa
