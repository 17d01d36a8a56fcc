#include "platform_x11/capture_image.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>

#include "base/core/exception.h"
#include "base/log/errlog.h"
// Last: Xlib's macros would take names of the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace platform_x11 {
namespace {

const vexa::errlog g_log("x11_capture");

// The pixel layout that the capture hands on unchanged.
bool plain_layout(const XVisualInfo& info) {
  return info.c_class == TrueColor && info.depth >= 24 && info.red_mask == 0xFF0000 && info.green_mask == 0xFF00 &&
         info.blue_mask == 0xFF;
}

void copy_rows(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
  for (int y = 0; y < height; ++y)
    std::memcpy(dst + ptrdiff_t(y) * dst_stride, src + ptrdiff_t(y) * src_stride, size_t(width) * 4);
}

}  // namespace

screen_reader::screen_reader(display& connection, bool use_shm) : connection_(connection) {
  Display* d = connection_.get();
  XVisualInfo wanted{};
  wanted.visualid = XVisualIDFromVisual(DefaultVisual(d, DefaultScreen(d)));
  int count = 0;
  XVisualInfo* info = XGetVisualInfo(d, VisualIDMask, &wanted, &count);
  const bool usable = info && count > 0 && plain_layout(info[0]) && ImageByteOrder(d) == LSBFirst;
  if (info) {
    visual_ = info[0].visual;
    depth_ = info[0].depth;
    XFree(info);
  }
  if (!usable) throw vexa::exception::system_error("screen_reader", "XGetVisualInfo");
  if (use_shm && connection_.has_extension("MIT-SHM") && XShmQueryExtension(d)) {
    const Screen* screen = DefaultScreenOfDisplay(d);
    if (!attach(size_t(WidthOfScreen(screen)) * size_t(HeightOfScreen(screen)) * 4))
      g_log.log("shared memory refused, reading with XGetImage");
  }
}

screen_reader::~screen_reader() { detach(); }

vexa_abi::Rect screen_reader::screen() const {
  const Screen* s = DefaultScreenOfDisplay(connection_.get());
  return vexa_abi::Rect{0, 0, WidthOfScreen(s), HeightOfScreen(s)};
}

bool screen_reader::attach(size_t bytes) {
  detach();
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  XShmSegmentInfo info{};
  info.shmid = id;
  info.shmaddr = static_cast<char*>(address);
  info.readOnly = False;
  error_trap trap(connection_.get());
  const bool attached = XShmAttach(connection_.get(), &info) && trap.sync() == 0;
  // Marked for removal at once: the segment goes with the last detach,
  // also when this process dies.
  shmctl(id, IPC_RMID, nullptr);
  if (!attached) {
    shmdt(address);
    return false;
  }
  segment_ = info.shmseg;
  shm_id_ = id;
  address_ = info.shmaddr;
  segment_bytes_ = bytes;
  return true;
}

void screen_reader::detach() {
  if (!address_) return;
  if (!connection_.lost()) {
    XShmSegmentInfo info{};
    info.shmseg = segment_;
    info.shmid = shm_id_;
    info.shmaddr = address_;
    error_trap trap(connection_.get());
    XShmDetach(connection_.get(), &info);
    trap.sync();
  }
  shmdt(address_);
  address_ = nullptr;
  segment_ = 0;
  shm_id_ = -1;
  segment_bytes_ = 0;
}

bool screen_reader::read(const vexa_abi::Rect& area, uint8_t* dst, int dst_stride) {
  if (area.width <= 0 || area.height <= 0) return true;
  if (connection_.lost()) return false;
  if (shared()) {
    // A screen that grew needs a larger segment; without one the read
    // goes through the socket.
    const size_t bytes = size_t(area.width) * size_t(area.height) * 4;
    if (bytes <= segment_bytes_ || attach(bytes)) return read_shared(area, dst, dst_stride);
  }
  return read_plain(area, dst, dst_stride);
}

bool screen_reader::read_shared(const vexa_abi::Rect& area, uint8_t* dst, int dst_stride) {
  Display* d = connection_.get();
  XShmSegmentInfo info{};
  info.shmseg = segment_;
  info.shmid = shm_id_;
  info.shmaddr = address_;
  // A header of the area's own size over the segment: the server writes
  // the area's rows packed from the segment's start.
  XImage* image = XShmCreateImage(d, static_cast<Visual*>(visual_), unsigned(depth_), ZPixmap, address_, &info,
                                  unsigned(area.width), unsigned(area.height));
  if (!image) return false;
  bool ok = image->bits_per_pixel == 32;
  if (ok) {
    error_trap trap(d);
    ok = XShmGetImage(d, DefaultRootWindow(d), image, area.x, area.y, AllPlanes) && trap.sync() == 0;
  }
  if (ok)
    copy_rows(reinterpret_cast<const uint8_t*>(image->data), image->bytes_per_line, dst, dst_stride, area.width,
              area.height);
  XDestroyImage(image);
  return ok;
}

bool screen_reader::read_plain(const vexa_abi::Rect& area, uint8_t* dst, int dst_stride) {
  Display* d = connection_.get();
  error_trap trap(d);
  XImage* image = XGetImage(d, DefaultRootWindow(d), area.x, area.y, unsigned(area.width), unsigned(area.height),
                            AllPlanes, ZPixmap);
  const bool ok = image && trap.sync() == 0 && image->bits_per_pixel == 32;
  if (ok)
    copy_rows(reinterpret_cast<const uint8_t*>(image->data), image->bytes_per_line, dst, dst_stride, area.width,
              area.height);
  if (image) XDestroyImage(image);
  return ok;
}

}  // namespace platform_x11
