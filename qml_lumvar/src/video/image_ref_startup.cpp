/*
 * Chooses at startup which of two frame registries serves plug-ins and QML, and copies a named
 * frame to the clipboard. Seven flags together select the shared frames; if one is off, the
 * single-view registry is made instead. Both paths make their registry, install the same
 * allocation hook, register the QML types of their kind and publish the live-object counters. The
 * clipboard calls evaluate the flags again to look up the registry of the matching kind.
 */
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>

#include <algorithm>
#include <iterator>

#include "base/log/errlog.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_host.h"
#include "flags/item.h"
#include "qml_lumvar/startup/start_calls.h"
#include "qml_lumvar/video/declarative_video_output.h"
#include "qml_lumvar/video/frame_registry.h"

namespace lumvar_qml::counters {
std::atomic<int32_t> qml_video{0};
}  // namespace lumvar_qml::counters

namespace {

const flag::item g_single_buffer("2019-10-05 QUORLUMVAR-5378 show single frame buffer in multiple windows", false);
const flag::item g_change_focus_window("2018-11-26 QUORLUMVAR-5194 change focus window", false);
const flag::item g_ime_keyboard("2018-08-23 QUORLUMVAR-5110 win implement ime keyboard input", false);
const flag::item g_ime_mouse("2018-09-27 QUORLUMVAR-5153 update ime on mouse in,out", false);
const flag::item g_ime_request("2018-09-27 QUORLUMVAR-5153 update ime on ime request", false);
const flag::item g_hook_focus_window("2018-11-26 LIB-962 win hook focus window", false);
const flag::item g_cpp_hook("2018-12-05 QUORLUMVAR-5204 use cpp hook in decoder", false);

// The shared frames need every one of these; the older implementation runs
// otherwise.
bool shared_frames_selected() {
  const flag::item* const selection[] = {&g_single_buffer, &g_change_focus_window, &g_ime_keyboard, &g_ime_mouse,
                                         &g_ime_request,   &g_hook_focus_window,   &g_cpp_hook};
  return std::all_of(std::begin(selection), std::end(selection), [](const flag::item* f) { return f->enabled(); });
}

// A missing host is no error: the counters go on counting, only unpublished. The host gets
// addresses, which stay valid because both atomics have static storage.
void register_counters() {
  plugin_abi::init_ifc* host = plugin_abi::g_init_ifc;
  if (!host) return;
  host->register_counter("qml_video_count", &lumvar_qml::counters::qml_video);
  host->register_counter("qml_image_ref_count", &lumvar_qml::counters::qml_image_ref);
}

// False means no registry or no frame of that name, and the clipboard is then left as it was.
bool frame_to_clipboard(frame_registry* registry, const std::string& name) {
  if (!registry) return false;
  const vexa_abi::refc_obj<vexa_abi::image_frame_ifc> frame = registry->frame(name);
  if (!frame) return false;
  const uint64_t size = frame->size();
  // Format_RGB32 has four bytes a pixel, as the frame's rows do, so read can write straight into
  // the image. The stride is the image's own: 7680 bytes for a width of 1920.
  QImage image(vexa_abi::frame_width(size), vexa_abi::frame_height(size), QImage::Format_RGB32);
  frame->read({0, 0, image.width(), image.height()}, image.bits(), static_cast<int32_t>(image.bytesPerLine()));
  QGuiApplication::clipboard()->setImage(image, QClipboard::Clipboard);
  return true;
}

}  // namespace

void image_ref_startup() {
  if (shared_frames_selected()) {
    frame_registry::make_instance(frame_registry_kind::shared_frames);
    g_plugin_abi_impl_frame_alloc = &frame_registry::allocate_hook;
    register_video_qml_types();
    register_counters();
    return;
  }
  // The single-buffer flag on with another one off is an inconsistent set; it is logged, and
  // startup goes on with the single-view frames.
  if (g_single_buffer.enabled()) {
    static const vexa::errlog log("flags");
    log.log("possible flags error!!");
    log.log("not using QUORLUMVAR-5378 show single frame buffer in multiple windows");
  }
  image_ref_startup_deprecated();
}

// The single-view frames: plug-ins get the same frames through the same
// hook, on a registry that leaves the owner's notices to each view.
void image_ref_startup_deprecated() {
  frame_registry::make_instance(frame_registry_kind::single_view);
  g_plugin_abi_impl_frame_alloc = &frame_registry::allocate_hook;
  register_single_view_qml_types();
  register_counters();
}

bool image_ref_to_clipboard(const std::string& name) {
  // The flags must still read as they did at startup, or the lookup asks for a kind that was not
  // made.
  if (!shared_frames_selected()) return image_ref_to_clipboard_deprecated(name);
  return frame_to_clipboard(frame_registry::instance_of(frame_registry_kind::shared_frames), name);
}

bool image_ref_to_clipboard_deprecated(const std::string& name) {
  return frame_to_clipboard(frame_registry::instance_of(frame_registry_kind::single_view), name);
}
