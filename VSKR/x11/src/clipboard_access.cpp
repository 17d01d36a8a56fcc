#include "vskr_x11/clipboard_access.h"

#include "platform_x11/clipboard_selection.h"

namespace vskr::x11 {
namespace {

platform_x11::clipboard_selection& selection() { return platform_x11::clipboard_selection::get(); }

// The viewer's side: the same view of the clipboard behind the engine's
// driver interface, used by its creator's thread.
class x11_driver_clip : public clipboard_driver_ifc {
public:
  void set_text(const std::string& text) override { access_.set_text(text); }
  bool get_text(std::string& text) override { return access_.read_if_changed(text); }

private:
  clipboard_access access_;
};

}  // namespace

clipboard_access::clipboard_access() : change_count_(selection().current().change_count) { tracker_.reset(); }

void clipboard_access::set_text(const std::string& text) {
  change_count_ = selection().set_text(text);
  tracker_.set(text);
}

void clipboard_access::reset() { tracker_.reset(); }

bool clipboard_access::read_if_changed(std::string& text) {
  platform_x11::clipboard_selection::snapshot now = selection().current();
  if (now.change_count == change_count_) return false;
  change_count_ = now.change_count;
  text = std::move(now.text);
  if (tracker_.same_as(text)) return false;
  tracker_.set(text);
  return true;
}

void clipboard_access::poll(desktop_frame& frame) { frame.clipboard_changed = read_if_changed(frame.clipboard_text); }

vexa::refc_obj<clipboard_driver_ifc> create_clipboard_driver() {
  return vexa::refc_obj<clipboard_driver_ifc>(new x11_driver_clip);
}

}  // namespace vskr::x11
