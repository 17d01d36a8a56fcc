#include "vskr_x11/whiteboard.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/threads/time.h"
#include "platform_x11/main_loop.h"
#include "platform_x11/whiteboard_window.h"
#include "vskr/sharing/whiteboard_driver_common.h"

namespace vskr::x11 {
namespace {

const vexa::errlog g_log("whiteboard");

constexpr uint8_t k_clear = 0x40;
constexpr auto k_timer_interval = std::chrono::milliseconds(500);
// A pointer picture is a small mark; anything larger is refused before it
// is decoded.
constexpr int32_t k_picture_max_side = 512;
constexpr int32_t k_cross_arm = 10;

std::string frame_text(const vexa_abi::Rect& frame) {
  return "{{" + std::to_string(frame.x) + ", " + std::to_string(frame.y) + "}, {" + std::to_string(frame.width) +
         ", " + std::to_string(frame.height) + "}}";
}

// The drawing model on the main loop's display. Lives on the main loop:
// every call, its window's input and its timer come there, and its last
// reference is dropped there.
class whiteboard_impl final : public whiteboard_driver_common {
public:
  explicit whiteboard_impl(uint8_t kind) : whiteboard_driver_common(kind), local_(kind == 1) {}
  ~whiteboard_impl() override { close_window(); }

  // Strokes age on the monotonic clock: setting the wall clock neither
  // wipes the board nor keeps strokes forever.
  int64_t now() override { return vexa::relative_time() / 1000; }

  void set_pointer(const vexa::refc_obj<whiteboard_pointer>& pointer) override {
    picture_ = platform_x11::argb_image{};
    // A picture that does not load leaves the cross.
    if (pointer && !pointer->file.empty()) platform_x11::load_png(pointer->file, k_picture_max_side, picture_);
  }

  // The overlay covers the rectangle being shared, the one the viewer's
  // coordinates count from; the primary monitor until one is known.
  void set_screen_rect(const vexa_abi::Rect& screen) override {
    const std::optional<vexa_abi::Rect> next =
        screen.width > 0 && screen.height > 0 ? std::optional(screen) : std::nullopt;
    if (next == frame_) return;
    frame_ = next;
    if (window_) {
      const bool timed = timer_ != 0;
      close_window();
      open_window();
      if (timed) start_timer();
    }
  }

protected:
  void begin_draw() override {
    if (!window_) return;
    if (local_) {
      window_->set_colour(0, 0, 1);
    } else {
      window_->set_colour(1, 0, 0);
    }
  }

  void end_draw() override {
    if (window_) window_->show();
  }

  void clear() override {
    if (window_) window_->clear();
  }

  void draw_pointer(const vexa_abi::Point& p) override {
    if (!window_) return;
    if (picture_.pixels.empty()) {
      draw_segment({p.x - k_cross_arm, p.y}, {p.x + k_cross_arm, p.y});
      draw_segment({p.x, p.y - k_cross_arm}, {p.x, p.y + k_cross_arm});
      return;
    }
    // The pointer record carries no hot spot: the picture's corner is it.
    window_->picture(p, picture_);
  }

  void draw_segment(const vexa_abi::Point& from, const vexa_abi::Point& to) override {
    if (window_) window_->line(from, to);
  }

  void close_window() override {
    if (!window_) return;
    g_log.log("closing window");
    if (timer_ != 0) platform_x11::main_loop::get().cancel_timer(timer_);
    timer_ = 0;
    window_.reset();
  }

  void open_window() override {
    if (window_) return;
    g_log.log("creating window");
    Display* display = platform_x11::main_loop::get().display();
    if (!display) {
      g_log.log("no display for the whiteboard window");
      return;
    }
    const vexa_abi::Rect frame = frame_.value_or(platform_x11::primary_monitor(display));
    platform_x11::whiteboard_window::handlers handlers;
    if (local_) {
      // Posted, not called: Escape closes the window whose event is being
      // handled.
      handlers.pointer = [this](uint8_t buttons, int32_t x, int32_t y) { post_input(buttons, {x, y}); };
      handlers.escape = [this] { post_input(k_clear, {0, 0}); };
    }
    window_ = std::make_unique<platform_x11::whiteboard_window>(frame, local_, std::move(handlers));
    vexa::fmt line("created window \"%1%\" (%2%) (err:%3% )");
    line.add(frame_text(frame)).add(std::to_string(window_->id())).add("0");
    g_log.log(line.str());
    // A new window starts blank: everything still shown is drawn again.
    redraw_all();
    request_redraw();
  }

  void start_timer() override {
    if (!window_ || timer_ != 0) return;
    // Cancelled on the loop before the window or this object goes, so the
    // tick never outlives them.
    timer_ = platform_x11::main_loop::get().add_timer(k_timer_interval, [this] { expire(); });
  }

private:
  void post_input(uint8_t mask, const vexa_abi::Point& position) {
    platform_x11::main_loop::get().post([self = vexa::refc_obj<whiteboard_impl>(this), mask, position]() mutable {
      self->pointer_event(mask, position);
      self.reset();
    });
  }

  const bool local_;
  std::optional<vexa_abi::Rect> frame_;
  platform_x11::argb_image picture_;
  std::unique_ptr<platform_x11::whiteboard_window> window_;
  uint64_t timer_ = 0;
};

// What the encoder holds: every call goes to the model on the main loop,
// in order and without waiting, and the model's last reference ends there.
class whiteboard_ref final : public whiteboard_driver {
public:
  explicit whiteboard_ref(uint8_t kind) : impl_(new whiteboard_impl(kind)) {}

  ~whiteboard_ref() override {
    platform_x11::main_loop::get().post([impl = std::move(impl_)]() mutable {
      impl->pointer_event(k_clear, {0, 0});
      impl.reset();
    });
  }

  void reset() override {}
  void set_pointer(const vexa::refc_obj<whiteboard_pointer>& pointer) override {
    forward([pointer](whiteboard_impl& impl) { impl.set_pointer(pointer); });
  }
  void set_screen_rect(const vexa_abi::Rect& screen) override {
    forward([screen](whiteboard_impl& impl) { impl.set_screen_rect(screen); });
  }
  void set_mode(uint8_t bits) override {
    forward([bits](whiteboard_impl& impl) { impl.set_mode(bits); });
  }
  void pointer_event(uint8_t mask, const vexa_abi::Point& position) override {
    forward([mask, position](whiteboard_impl& impl) { impl.pointer_event(mask, position); });
  }
  void set_timeout(int32_t seconds) override {
    forward([seconds](whiteboard_impl& impl) { impl.set_timeout(seconds); });
  }
  void clear_at_end() override {}
  bool supported() override { return true; }
  void request_redraw() override {
    forward([](whiteboard_impl& impl) { impl.request_redraw(); });
  }
  int64_t now() override { return impl_->now(); }

private:
  template <class Work>
  void forward(Work work) {
    platform_x11::main_loop::get().post([impl = impl_, work]() mutable {
      work(*impl);
      impl.reset();
    });
  }

  vexa::refc_obj<whiteboard_impl> impl_;
};

}  // namespace

vexa::refc_obj<whiteboard_driver> create_x11_whiteboard(uint8_t kind) {
  return vexa::refc_obj<whiteboard_driver>(new whiteboard_ref(kind));
}

}  // namespace vskr::x11
