#pragma once

#include <QEvent>
#include <QObject>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/core/refc.h"
#include "base/threads/locks.h"
#include "common/plugin-host/image_frame_abi.h"
#include "common/plugin-host/input_event_abi.h"
#include "common/plugin-host/plugin_abi.h"
#include "qml_lumvar/app/posted_events.h"
#include "qml_lumvar/video/dirty_region.h"
#include "qml_lumvar/video/image_ref.h"

class qml_video_tiled_frame;

namespace lumvar_qml::counters {
// Live video output items ("qml_video_count"); the items count themselves.
extern std::atomic<int32_t> qml_video;
}  // namespace lumvar_qml::counters

// What the registry posts to a view on the GUI thread. Each event holds its
// own references and drops them when Qt destroys it; it is made on the
// posting thread, so its destructor first takes the posts' publication
// (Qt may discard it unexecuted).

// A new cursor image of the view's frame.
class QtPresentMouse final : public QEvent {
public:
  static constexpr QEvent::Type k_type = static_cast<QEvent::Type>(1001);
  explicit QtPresentMouse(vexa::refc_obj<mouse_ref> cursor) : QEvent(k_type), cursor_(std::move(cursor)) {}
  ~QtPresentMouse() override { lumvar_qml::take_posts(); }
  const vexa::refc_obj<mouse_ref>& cursor() const { return cursor_; }

private:
  vexa::refc_obj<mouse_ref> cursor_;
};

// A present: the strips and the rectangles written since the frame's last
// present, and the plug-in's completion (may be empty), which the view may
// swap out for the one it holds, so that the older one leaves with the
// event.
class QtPresentTiled final : public QEvent {
public:
  static constexpr QEvent::Type k_type = static_cast<QEvent::Type>(1002);
  QtPresentTiled(uint32_t dirty_mask, dirty_region dirty_rects,
                 vexa_abi::refc_obj<vexa_abi::image_frame_presented> completion)
      : QEvent(k_type),
        dirty_mask_(dirty_mask),
        dirty_rects_(std::move(dirty_rects)),
        completion_(std::move(completion)) {}
  ~QtPresentTiled() override { lumvar_qml::take_posts(); }
  uint32_t dirty_mask() const { return dirty_mask_; }
  const dirty_region& dirty_rects() const { return dirty_rects_; }
  vexa_abi::refc_obj<vexa_abi::image_frame_presented>& completion() { return completion_; }

private:
  uint32_t dirty_mask_;
  dirty_region dirty_rects_;
  vexa_abi::refc_obj<vexa_abi::image_frame_presented> completion_;
};

// The name's image changed: a new frame (image set) or an unregistered one
// (empty).
class QtFrameChanged final : public QEvent {
public:
  static constexpr QEvent::Type k_type = static_cast<QEvent::Type>(1003);
  explicit QtFrameChanged(vexa::refc_obj<image_ref> image) : QEvent(k_type), image_(std::move(image)) {}
  ~QtFrameChanged() override { lumvar_qml::take_posts(); }
  const vexa::refc_obj<image_ref>& image() const { return image_; }

private:
  vexa::refc_obj<image_ref> image_;
};

// The frame's input-method state changed.
class QtImChanged final : public QEvent {
public:
  static constexpr QEvent::Type k_type = static_cast<QEvent::Type>(1006);
  QtImChanged() : QEvent(k_type) {}
  ~QtImChanged() override { lumvar_qml::take_posts(); }
};

// Which of the two frame implementations a registry serves. The shared
// frames keep track of the views that show a frame or have its focus and
// tell its owner; in the single-view frames each view tells the owner
// itself, owners' images are tiled at the older texture limit, and the
// input-method notice goes nowhere.
enum class frame_registry_kind { shared_frames, single_view };

// The meeting point of plug-ins' frames and the GUI's views: frames, images
// and input owners by name, the views that watch each name and those that
// show it or have the focus for it. One lives for the whole process
// (image_ref_startup makes it); tests may make their own.
//
// Views are QObjects on the GUI thread; the registry holds no reference to
// them, so a view detaches from its name before it dies. Events reach a view
// through Qt's queue, published (lumvar_qml::post_published), so a view's
// event() calls lumvar_qml::take_posts() before it looks at one; they are
// posted while the registry's mutex is held, so a view that detached is
// never posted to. The owner's shown and focus
// operations are called after the mutex is released.
class frame_registry {
public:
  explicit frame_registry(frame_registry_kind kind = frame_registry_kind::shared_frames) : kind_(kind) {}
  frame_registry(const frame_registry&) = delete;
  frame_registry& operator=(const frame_registry&) = delete;
  // Only tests end a registry; its frames must be gone by then.
  ~frame_registry() = default;

  // The process-wide registry, of the kind image_ref_startup selected;
  // null until it made one.
  static frame_registry* instance();
  // Makes the process-wide registry of kind on the first call; later calls
  // answer the same one, whatever kind they ask.
  static frame_registry& make_instance(frame_registry_kind kind = frame_registry_kind::shared_frames);
  // The process-wide registry when it is of kind, else null.
  static frame_registry* instance_of(frame_registry_kind kind);

  frame_registry_kind kind() const { return kind_; }

  // The hook behind "frame_alloc_api": allocates on instance() (null
  // without one). name is a string of the plug-in interface, size points to
  // width and height, owner is a vexa_abi::input_event_ifc or null.
  static vexa_abi::image_frame_ifc* allocate_hook(const xapi_in<std::string>* name_t, const void* name,
                                                  const int32_t* size, void* owner);

  // A new frame registered under name, its image tiled for an owner when
  // one is given; the watchers of name get its image. The result carries
  // no reference for the caller. Null, with a log line, for a side outside
  // 1..image_ref::k_max_side, when memory runs out, or when name already
  // has a frame (the registered one stays).
  vexa_abi::image_frame_ifc* allocate(const std::string& name, int32_t width, int32_t height,
                                      vexa_abi::input_event_ifc* owner);

  // --- The views' side; GUI thread.

  // Adds view to name's watchers (once per call) and returns name's image,
  // empty when no frame has the name.
  vexa::refc_obj<image_ref> attach_view(const std::string& name, QObject* view);
  // Takes every entry of view off name's watchers, and view out of name's
  // showing and focus sets, telling the owner when a set becomes empty.
  void detach_view(const std::string& name, QObject* view);
  // Enters view into (on) or takes it out of name's showing set; when the
  // set goes from empty to one view or back, name's owner is told (its
  // shown operation). The single-view registry keeps no sets: nothing
  // happens.
  void set_showing(const std::string& name, QObject* view, bool on);
  // The same for the focus set and the owner's focus operation.
  void set_focused(const std::string& name, QObject* view, bool on);
  // The input owner registered for name, or empty.
  vexa_abi::refc_obj<vexa_abi::input_event_ifc> owner(const std::string& name);
  // How many views show name.
  size_t showing_count(const std::string& name);

  // --- The frames' side; any thread.

  // Takes name off the maps (if frame is the one registered) and tells its
  // watchers their image is gone.
  void unregister(const std::string& name, const qml_video_tiled_frame* frame);
  // Posts a present of dirty_mask and dirty_rects with completion to each
  // watcher of name.
  void post_present(const std::string& name, uint32_t dirty_mask, const dirty_region& dirty_rects,
                    vexa_abi::image_frame_presented* completion);
  void post_cursor(const std::string& name, const vexa::refc_obj<mouse_ref>& cursor);
  // Nothing in the single-view registry, whose views do not act on it.
  void post_im_changed(const std::string& name);
  // frame when it is a live frame of this registry, else null; no cast of
  // a foreign frame happens.
  qml_video_tiled_frame* own_frame(vexa_abi::image_frame_ifc* frame);
  // A reference to the frame registered under name, or empty.
  vexa_abi::refc_obj<vexa_abi::image_frame_ifc> frame(const std::string& name);

  // Frames enter and leave the set of live frames (their constructor and
  // destructor).
  void frame_born(qml_video_tiled_frame* frame);
  void frame_gone(qml_video_tiled_frame* frame);

private:
  // A transition of a showing or focus set, told to the owner.
  struct notice {
    vexa_abi::refc_obj<vexa_abi::input_event_ifc> owner;
    bool on = false;
  };
  using view_sets = std::map<std::string, std::set<QObject*>>;

  static bool change_set(view_sets& sets, const std::string& name, QObject* view, bool on);
  void tell(const char* what, const std::string& name, const notice& n, bool focus);
  // Posts QtFrameChanged with name's current image to every watcher.
  void notify_changed(const std::string& name);
  template <class Make>
  void post_each(const std::string& name, Make make);

  const frame_registry_kind kind_;
  vexa::rec_mutex mutex_;
  std::map<std::string, std::vector<QObject*>> views_by_name_;
  std::map<std::string, vexa::refc_obj<image_ref>> images_by_name_;
  std::map<std::string, vexa_abi::refc_obj<vexa_abi::input_event_ifc>> owners_by_name_;
  std::map<std::string, vexa_abi::refc_obj<vexa_abi::image_frame_ifc>> frames_by_name_;
  view_sets showing_by_name_;
  view_sets focused_by_name_;
  // Keyed by the interface pointer that plug-ins hand back.
  std::map<const vexa_abi::image_frame_ifc*, qml_video_tiled_frame*> live_frames_;
};

// Selects the frame implementation by the fix flags, makes the registry of
// that kind, installs the frame allocation hook and registers the two
// counters and, for the shared frames, the video QML types. Called once,
// before any page is loaded.
void image_ref_startup();

// Puts the frame registered under name on the system clipboard as an
// image; false (clipboard untouched) when no frame has the name. GUI thread.
bool image_ref_to_clipboard(const std::string& name);
