#include "platform_x11/whiteboard_window.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/core/exception.h"
#include "platform_x11/main_loop.h"
// After the other headers, whose names its macros would take.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

namespace platform_x11 {
namespace {

constexpr unsigned int k_line_width = 3;
// The window's alpha where a compositor blends it.
constexpr double k_window_alpha = 0.9;

// Where a channel's bits sit in a pixel, from the visual's mask.
unsigned long channel(double value, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  const unsigned long range = mask >> shift;
  const double clamped = std::clamp(value, 0.0, 1.0);
  return (static_cast<unsigned long>(clamped * double(range) + 0.5) << shift) & mask;
}

uint8_t buttons_of(unsigned int state) {
  uint8_t buttons = 0;
  if (state & Button1Mask) buttons |= 1;
  if (state & Button2Mask) buttons |= 2;
  if (state & Button3Mask) buttons |= 4;
  return buttons;
}

unsigned int button_mask(unsigned int button) {
  switch (button) {
    case Button1: return Button1Mask;
    case Button2: return Button2Mask;
    case Button3: return Button3Mask;
    default: return 0;
  }
}

// An image of the window's depth that XDestroyImage frees with its pixels.
XImage* make_image(Display* display, Visual* visual, int depth, int32_t width, int32_t height) {
  XImage* image = XCreateImage(display, visual, static_cast<unsigned int>(depth), ZPixmap, 0, nullptr,
                               static_cast<unsigned int>(width), static_cast<unsigned int>(height), 32, 0);
  if (!image) return nullptr;
  image->data = static_cast<char*>(std::calloc(static_cast<size_t>(image->bytes_per_line), size_t(height)));
  if (!image->data) {
    XDestroyImage(image);
    return nullptr;
  }
  return image;
}

}  // namespace

vexa_abi::Rect primary_monitor(Display* display) {
  const Window root = DefaultRootWindow(display);
  const int screen = DefaultScreen(display);
  vexa_abi::Rect whole{0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)};
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base) || !XRRQueryVersion(display, &major, &minor) ||
      (major == 1 && minor < 5)) {
    return whole;
  }
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
  if (!monitors) return whole;
  if (count > 0) {
    const XRRMonitorInfo* chosen = &monitors[0];
    for (int i = 0; i < count; ++i) {
      if (monitors[i].primary) chosen = &monitors[i];
    }
    whole = vexa_abi::Rect{chosen->x, chosen->y, chosen->width, chosen->height};
  }
  XRRFreeMonitors(monitors);
  return whole;
}

bool compositor_running(Display* display) {
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  return XGetSelectionOwner(display, XInternAtom(display, name.c_str(), False)) != 0;
}

class whiteboard_window::impl {
public:
  impl(const vexa_abi::Rect& frame, bool local, handlers on_input);
  ~impl();
  impl(const impl&) = delete;
  impl& operator=(const impl&) = delete;

  x_window id() const { return window_; }
  void set_colour(double red, double green, double blue);
  void clear();
  void line(const vexa_abi::Point& from, const vexa_abi::Point& to);
  void picture(const vexa_abi::Point& at, const argb_image& image);
  void show();

private:
  void on_event(const XEvent& event);
  void paint();
  unsigned long pixel(double red, double green, double blue, double alpha) const;

  Display* const display_;
  const bool local_;
  const int32_t width_;
  const int32_t height_;
  handlers handlers_;
  bool composited_ = false;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  Colormap colormap_ = 0;
  Window window_ = 0;
  Window input_ = 0;
  Pixmap colour_ = 0;
  Pixmap mask_ = 0;
  GC colour_gc_ = nullptr;
  GC mask_gc_ = nullptr;
};

whiteboard_window::impl::impl(const vexa_abi::Rect& frame, bool local, handlers on_input)
    : display_(main_loop::get().display()),
      local_(local),
      width_(std::max(frame.width, 1)),
      height_(std::max(frame.height, 1)),
      handlers_(std::move(on_input)) {
  if (!display_) throw vexa::exception::function("whiteboard_window");
  const int screen = DefaultScreen(display_);
  const Window root = RootWindow(display_, screen);

  visual_ = DefaultVisual(display_, screen);
  depth_ = DefaultDepth(display_, screen);
  colormap_ = DefaultColormap(display_, screen);
  XVisualInfo argb{};
  if (compositor_running(display_) && XMatchVisualInfo(display_, screen, 32, TrueColor, &argb)) {
    composited_ = true;
    visual_ = argb.visual;
    depth_ = 32;
    colormap_ = XCreateColormap(display_, root, visual_, AllocNone);
  }

  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixmap = 0;
  attributes.border_pixel = 0;
  attributes.colormap = colormap_;
  attributes.event_mask = ExposureMask;
  window_ = XCreateWindow(display_, root, frame.x, frame.y, unsigned(width_), unsigned(height_), 0, depth_,
                          InputOutput, visual_, CWOverrideRedirect | CWBackPixmap | CWBorderPixel | CWColormap | CWEventMask,
                          &attributes);
  XStoreName(display_, window_, "whiteboard");
  if (composited_) {
    const unsigned long opacity = static_cast<unsigned long>(k_window_alpha * 0xFFFFFFFFu);
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_WINDOW_OPACITY", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&opacity), 1);
  }

  colour_ = XCreatePixmap(display_, window_, unsigned(width_), unsigned(height_), unsigned(depth_));
  mask_ = XCreatePixmap(display_, window_, unsigned(width_), unsigned(height_), 1);
  colour_gc_ = XCreateGC(display_, colour_, 0, nullptr);
  mask_gc_ = XCreateGC(display_, mask_, 0, nullptr);
  for (GC gc : {colour_gc_, mask_gc_}) XSetLineAttributes(display_, gc, k_line_width, LineSolid, CapRound, JoinRound);
  clear();
  XShapeCombineMask(display_, window_, ShapeBounding, 0, 0, mask_, ShapeSet);
  if (!local_) {
    // No input region at all: every click goes to what lies below.
    XShapeCombineRectangles(display_, window_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  }
  main_loop::get().watch_window(window_, [this](const XEvent& event) { on_event(event); });
  XMapRaised(display_, window_);

  if (local_) {
    attributes.event_mask = ButtonPressMask | ButtonReleaseMask | ButtonMotionMask | KeyPressMask;
    input_ = XCreateWindow(display_, root, frame.x, frame.y, unsigned(width_), unsigned(height_), 0, 0, InputOnly,
                           CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    main_loop::get().watch_window(input_, [this](const XEvent& event) { on_event(event); });
    XMapRaised(display_, input_);
    XSetInputFocus(display_, input_, RevertToPointerRoot, CurrentTime);
  }
  XFlush(display_);
}

whiteboard_window::impl::~impl() {
  if (input_) {
    main_loop::get().unwatch_window(input_);
    XDestroyWindow(display_, input_);
  }
  main_loop::get().unwatch_window(window_);
  XDestroyWindow(display_, window_);
  XFreeGC(display_, colour_gc_);
  XFreeGC(display_, mask_gc_);
  XFreePixmap(display_, colour_);
  XFreePixmap(display_, mask_);
  if (composited_) XFreeColormap(display_, colormap_);
  XFlush(display_);
}

unsigned long whiteboard_window::impl::pixel(double red, double green, double blue, double alpha) const {
  // A compositor reads premultiplied colours; the alpha bits are those
  // outside the colour masks.
  const double scale = composited_ ? alpha : 1.0;
  unsigned long value = channel(red * scale, visual_->red_mask) | channel(green * scale, visual_->green_mask) |
                        channel(blue * scale, visual_->blue_mask);
  if (composited_) {
    const unsigned long alpha_mask = 0xFFFFFFFFul & ~(visual_->red_mask | visual_->green_mask | visual_->blue_mask);
    value |= channel(alpha, alpha_mask);
  }
  return value;
}

void whiteboard_window::impl::set_colour(double red, double green, double blue) {
  XSetForeground(display_, colour_gc_, pixel(red, green, blue, 1.0));
}

void whiteboard_window::impl::clear() {
  const bool veil = local_ && composited_;
  XGCValues saved{};
  XGetGCValues(display_, colour_gc_, GCForeground, &saved);
  XSetForeground(display_, colour_gc_, veil ? pixel(0.01, 0, 0, 0.1) : 0);
  XFillRectangle(display_, colour_, colour_gc_, 0, 0, unsigned(width_), unsigned(height_));
  XSetForeground(display_, colour_gc_, saved.foreground);
  XSetForeground(display_, mask_gc_, veil ? 1 : 0);
  XFillRectangle(display_, mask_, mask_gc_, 0, 0, unsigned(width_), unsigned(height_));
  XSetForeground(display_, mask_gc_, 1);
}

void whiteboard_window::impl::line(const vexa_abi::Point& from, const vexa_abi::Point& to) {
  XDrawLine(display_, colour_, colour_gc_, from.x, from.y, to.x, to.y);
  XDrawLine(display_, mask_, mask_gc_, from.x, from.y, to.x, to.y);
}

void whiteboard_window::impl::picture(const vexa_abi::Point& at, const argb_image& image) {
  XImage* colour = make_image(display_, visual_, depth_, image.width, image.height);
  XImage* mask = make_image(display_, visual_, 1, image.width, image.height);
  if (colour && mask) {
    for (int32_t y = 0; y < image.height; ++y) {
      for (int32_t x = 0; x < image.width; ++x) {
        const uint32_t argb = image.pixels[size_t(y) * size_t(image.width) + size_t(x)];
        const double alpha = double(argb >> 24) / 255.0;
        XPutPixel(colour, x, y,
                  pixel(double((argb >> 16) & 0xFF) / 255.0, double((argb >> 8) & 0xFF) / 255.0,
                        double(argb & 0xFF) / 255.0, alpha));
        XPutPixel(mask, x, y, composited_ ? (alpha > 0 ? 1 : 0) : (alpha >= 0.5 ? 1 : 0));
      }
    }
    XPutImage(display_, colour_, colour_gc_, colour, 0, 0, at.x, at.y, unsigned(image.width), unsigned(image.height));
    XPutImage(display_, mask_, mask_gc_, mask, 0, 0, at.x, at.y, unsigned(image.width), unsigned(image.height));
  }
  if (colour) XDestroyImage(colour);
  if (mask) XDestroyImage(mask);
}

void whiteboard_window::impl::show() {
  XShapeCombineMask(display_, window_, ShapeBounding, 0, 0, mask_, ShapeSet);
  paint();
  XFlush(display_);
}

void whiteboard_window::impl::paint() {
  XCopyArea(display_, colour_, window_, colour_gc_, 0, 0, unsigned(width_), unsigned(height_), 0, 0);
}

void whiteboard_window::impl::on_event(const XEvent& event) {
  switch (event.type) {
    case Expose:
      if (event.xexpose.count == 0) paint();
      return;
    case ButtonPress:
    case ButtonRelease: {
      const unsigned int mask = button_mask(event.xbutton.button);
      // The wheel is no drawing button.
      if (mask == 0 || !handlers_.pointer) return;
      // The state is the one before the event: add the pressed button, drop
      // the released one.
      const unsigned int state = event.type == ButtonPress ? event.xbutton.state | mask : event.xbutton.state & ~mask;
      handlers_.pointer(buttons_of(state), event.xbutton.x, event.xbutton.y);
      return;
    }
    case MotionNotify:
      if (handlers_.pointer) handlers_.pointer(buttons_of(event.xmotion.state), event.xmotion.x, event.xmotion.y);
      return;
    case KeyPress: {
      XKeyEvent key = event.xkey;
      if (XLookupKeysym(&key, 0) == XK_Escape && handlers_.escape) handlers_.escape();
      return;
    }
    default: return;
  }
}

whiteboard_window::whiteboard_window(const vexa_abi::Rect& frame, bool local, handlers on_input)
    : impl_(std::make_unique<impl>(frame, local, std::move(on_input))) {}
whiteboard_window::~whiteboard_window() = default;
x_window whiteboard_window::id() const { return impl_->id(); }
void whiteboard_window::set_colour(double red, double green, double blue) { impl_->set_colour(red, green, blue); }
void whiteboard_window::clear() { impl_->clear(); }
void whiteboard_window::line(const vexa_abi::Point& from, const vexa_abi::Point& to) { impl_->line(from, to); }
void whiteboard_window::picture(const vexa_abi::Point& at, const argb_image& image) { impl_->picture(at, image); }
void whiteboard_window::show() { impl_->show(); }

}  // namespace platform_x11
