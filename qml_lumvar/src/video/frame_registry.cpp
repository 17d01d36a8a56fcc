#include "qml_lumvar/video/frame_registry.h"

#include <exception>
#include <new>
#include <utility>

#include "base/log/errlog.h"
#include "qml_lumvar/video/tiled_frame.h"

namespace {

const vexa::errlog& frame_log() {
  static const vexa::errlog log("frame");
  return log;
}

// The owner's shown and focus operations exist from version 2 on.
constexpr int32_t k_owner_notices_version = 2;
// The owner's mouse command that lets go of every button.
constexpr int32_t k_release_mouse_buttons = 1200;

}  // namespace

namespace {
std::atomic<frame_registry*> g_instance{nullptr};
}  // namespace

frame_registry* frame_registry::instance() { return g_instance.load(std::memory_order_acquire); }

frame_registry& frame_registry::make_instance(frame_registry_kind kind) {
  // Never destroyed: plug-ins' frames may outlive every static.
  static frame_registry* const registry = new frame_registry(kind);
  g_instance.store(registry, std::memory_order_release);
  return *registry;
}

frame_registry* frame_registry::instance_of(frame_registry_kind kind) {
  frame_registry* registry = instance();
  return registry && registry->kind() == kind ? registry : nullptr;
}

vexa_abi::image_frame_ifc* frame_registry::allocate_hook(const xapi_in<std::string>* name_t, const void* name,
                                                         const int32_t* size, void* owner) {
  frame_registry* registry = instance();
  if (!registry || !name_t || !name || !size) return nullptr;
  try {
    return registry->allocate(xapi_in<std::string>::str(name_t, name), size[0], size[1],
                              static_cast<vexa_abi::input_event_ifc*>(owner));
  } catch (const std::exception& e) {
    frame_log().log_fmt_s("allocation failed: %1%", e.what());
    return nullptr;
  }
}

vexa_abi::image_frame_ifc* frame_registry::allocate(const std::string& name, int32_t width, int32_t height,
                                                    vexa_abi::input_event_ifc* owner) {
  if (width < 1 || height < 1 || width > image_ref::k_max_side || height > image_ref::k_max_side) {
    frame_log().log_fmt_s("refused frame size of: %1%", name + " " + std::to_string(width) + "x" +
                                                            std::to_string(height));
    return nullptr;
  }
  vexa::refc_obj<image_ref> image;
  try {
    const uint64_t owned_tile = kind_ == frame_registry_kind::single_view ? image_ref::tile_size_for_single_view()
                                                                          : image_ref::tile_size_for_owner();
    image = image_ref::make(width, height, owner ? owned_tile : image_ref::k_untiled);
  } catch (const std::bad_alloc&) {
    frame_log().log_fmt_s("out of memory for frame: %1%", name);
    return nullptr;
  }
  const vexa_abi::refc_obj<vexa_abi::input_event_ifc> held_owner(owner);
  auto* frame = new qml_video_tiled_frame(*this, name, image, held_owner);
  // The allocation's own reference: a frame that is not entered ends with it.
  const vexa_abi::refc_obj<vexa_abi::image_frame_ifc> held(frame);
  if (owner) {
    const vexa_abi::Point origin{0, 0};
    owner->qt_mouse_event(k_release_mouse_buttons, &origin, 0);
  }
  frame_log().log_fmt_sb("adding: %1% native:%2%", name, false);

  vexa_abi::refc_obj<vexa_abi::input_event_ifc> replaced_owner;
  {
    vexa::rec_lock lock(mutex_);
    if (images_by_name_.count(name)) {
      lock.unlock();
      frame_log().log_fmt_s("name has a frame already: %1%", name);
      return nullptr;
    }
    images_by_name_[name] = image;
    frames_by_name_[name] = held;
    if (owner) replaced_owner = std::exchange(owners_by_name_[name], held_owner);
  }
  notify_changed(name);
  return frame;
}

vexa::refc_obj<image_ref> frame_registry::attach_view(const std::string& name, QObject* view) {
  vexa::rec_lock lock(mutex_);
  views_by_name_[name].push_back(view);
  const auto found = images_by_name_.find(name);
  return found == images_by_name_.end() ? vexa::refc_obj<image_ref>() : found->second;
}

void frame_registry::detach_view(const std::string& name, QObject* view) {
  notice shown, focused;
  {
    vexa::rec_lock lock(mutex_);
    const auto found = views_by_name_.find(name);
    if (found != views_by_name_.end()) {
      std::erase(found->second, view);
      if (found->second.empty()) views_by_name_.erase(found);
    }
    if (change_set(showing_by_name_, name, view, false)) shown.owner = owner(name);
    if (change_set(focused_by_name_, name, view, false)) focused.owner = owner(name);
  }
  tell("show: %1% on: %2%", name, shown, false);
  tell("focus: %1% on: %2%", name, focused, true);
}

void frame_registry::set_showing(const std::string& name, QObject* view, bool on) {
  if (kind_ == frame_registry_kind::single_view) return;
  notice n{{}, on};
  {
    vexa::rec_lock lock(mutex_);
    if (change_set(showing_by_name_, name, view, on)) n.owner = owner(name);
  }
  tell("show: %1% on: %2%", name, n, false);
}

void frame_registry::set_focused(const std::string& name, QObject* view, bool on) {
  if (kind_ == frame_registry_kind::single_view) return;
  notice n{{}, on};
  {
    vexa::rec_lock lock(mutex_);
    if (change_set(focused_by_name_, name, view, on)) n.owner = owner(name);
  }
  tell("focus: %1% on: %2%", name, n, true);
}

bool frame_registry::change_set(view_sets& sets, const std::string& name, QObject* view, bool on) {
  if (on) {
    std::set<QObject*>& views = sets[name];
    return views.insert(view).second && views.size() == 1;
  }
  const auto found = sets.find(name);
  if (found == sets.end() || !found->second.erase(view)) return false;
  if (!found->second.empty()) return false;
  sets.erase(found);
  return true;
}

void frame_registry::tell(const char* what, const std::string& name, const notice& n, bool focus) {
  if (!n.owner || n.owner->version() < k_owner_notices_version) return;
  frame_log().log_fmt_sb(what, name, n.on);
  if (focus)
    n.owner->set_focused(n.on);
  else
    n.owner->set_visible(n.on);
}

vexa_abi::refc_obj<vexa_abi::input_event_ifc> frame_registry::owner(const std::string& name) {
  vexa::rec_lock lock(mutex_);
  const auto found = owners_by_name_.find(name);
  return found == owners_by_name_.end() ? vexa_abi::refc_obj<vexa_abi::input_event_ifc>() : found->second;
}

size_t frame_registry::showing_count(const std::string& name) {
  vexa::rec_lock lock(mutex_);
  const auto found = showing_by_name_.find(name);
  return found == showing_by_name_.end() ? 0 : found->second.size();
}

void frame_registry::unregister(const std::string& name, const qml_video_tiled_frame* frame) {
  // Released after the mutex: the frame's end and the owner's release may
  // run plug-in code.
  vexa_abi::refc_obj<vexa_abi::image_frame_ifc> old_frame;
  vexa_abi::refc_obj<vexa_abi::input_event_ifc> old_owner;
  vexa::refc_obj<image_ref> old_image;
  vexa::rec_lock lock(mutex_);
  const auto found = frames_by_name_.find(name);
  // A frame unregistered before, whose name a newer frame took, leaves the
  // newer one alone.
  if (found == frames_by_name_.end() || found->second.raw() != frame) return;
  old_frame = std::move(found->second);
  frames_by_name_.erase(found);
  if (const auto image = images_by_name_.find(name); image != images_by_name_.end()) {
    old_image = std::move(image->second);
    images_by_name_.erase(image);
  }
  if (const auto owner = owners_by_name_.find(name); owner != owners_by_name_.end()) {
    old_owner = std::move(owner->second);
    owners_by_name_.erase(owner);
  }
  notify_changed(name);
  lock.unlock();
}

template <class Make>
void frame_registry::post_each(const std::string& name, Make make) {
  vexa::rec_lock lock(mutex_);
  const auto found = views_by_name_.find(name);
  if (found == views_by_name_.end()) return;
  for (QObject* view : found->second) lumvar_qml::post_published(view, make());
}

void frame_registry::notify_changed(const std::string& name) {
  vexa::rec_lock lock(mutex_);
  const auto found = images_by_name_.find(name);
  const vexa::refc_obj<image_ref> image = found == images_by_name_.end() ? vexa::refc_obj<image_ref>() : found->second;
  post_each(name, [&] { return new QtFrameChanged(image); });
}

void frame_registry::post_present(const std::string& name, uint32_t dirty_mask, const dirty_region& dirty_rects,
                                  vexa_abi::image_frame_presented* completion) {
  post_each(name, [&] {
    return new QtPresentTiled(dirty_mask, dirty_rects,
                              vexa_abi::refc_obj<vexa_abi::image_frame_presented>(completion));
  });
}

void frame_registry::post_cursor(const std::string& name, const vexa::refc_obj<mouse_ref>& cursor) {
  post_each(name, [&] { return new QtPresentMouse(cursor); });
}

void frame_registry::post_im_changed(const std::string& name) {
  if (kind_ == frame_registry_kind::single_view) return;
  post_each(name, [] { return new QtImChanged; });
}

qml_video_tiled_frame* frame_registry::own_frame(vexa_abi::image_frame_ifc* frame) {
  vexa::rec_lock lock(mutex_);
  const auto found = live_frames_.find(frame);
  return found == live_frames_.end() ? nullptr : found->second;
}

vexa_abi::refc_obj<vexa_abi::image_frame_ifc> frame_registry::frame(const std::string& name) {
  vexa::rec_lock lock(mutex_);
  const auto found = frames_by_name_.find(name);
  return found == frames_by_name_.end() ? vexa_abi::refc_obj<vexa_abi::image_frame_ifc>() : found->second;
}

void frame_registry::frame_born(qml_video_tiled_frame* frame) {
  vexa::rec_lock lock(mutex_);
  live_frames_.emplace(frame, frame);
}

void frame_registry::frame_gone(qml_video_tiled_frame* frame) {
  vexa::rec_lock lock(mutex_);
  live_frames_.erase(frame);
}
