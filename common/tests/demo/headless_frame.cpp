/*
 * Works on the newest allocated frame that has an input owner, found anew through shown() for each
 * operation. poll() announces allocations and turns that frame into a picture file, while feed()
 * checks a text line completely before turning it into mouse or key events for the frame's owner.
 * pixel_watch runs its own loop beside them and shares only the screen's shown(). Both poll() and
 * the watch detect a change by comparing the frame's identity together with its present count.
 */
#include "headless_frame.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "x11_testing/x_servers.h"

namespace headless_frame {

namespace {

// Qt's mouse event types and left button, as the GUI's input item hands
// them on.
constexpr int32_t k_press = 2;
constexpr int32_t k_release = 3;
constexpr int32_t k_move = 5;
constexpr int32_t k_left_button = 1;

// A number of the line: decimal, or hexadecimal after "0x"; at most 32 bits.
bool read_number(const std::string& text, int64_t& value) {
  // Ten characters just fit "0xFFFFFFFF", and ten decimal digits cannot overflow the 64-bit
  // conversion below.
  if (text.empty() || text.size() > 10) return false;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  // Signs fail here too, so an accepted value is never negative. A bare "0x" is not taken as
  // hexadecimal and fails on its "x".
  if (digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos) return false;
  value = std::stoll(digits, nullptr, hex ? 16 : 10);
  // Ten decimal digits can still exceed 32 bits: 4294967296 gets this far and is refused.
  return value <= 0xFFFFFFFFll;
}

void write_picture(host_frames::frame& frame, const std::string& path) {
  const uint64_t size = frame.size();
  x11_testing::x_image image;
  image.width = vexa_abi::frame_width(size);
  image.height = vexa_abi::frame_height(size);
  image.pixels.resize(static_cast<size_t>(image.width) * image.height);
  frame.read({0, 0, image.width, image.height}, reinterpret_cast<uint8_t*>(image.pixels.data()), image.width * 4);
  // The frame's fourth byte is not part of the picture.
  for (uint32_t& pixel : image.pixels) pixel &= 0xFFFFFF;
  const std::string part = path + ".part";
  {
    // The inner block closes the stream before the rename, and the flush brings a failed write to
    // light while the old picture is still in place.
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << x11_testing::write_xwd(image);
    if (!out.flush()) throw vexa::exception("the frame's picture was not written to " + part);
  }
  if (std::rename(part.c_str(), path.c_str()) != 0) throw vexa::exception("the frame's picture was not put at " + path);
}

}  // namespace

screen::screen(report_function report) : report_(std::move(report)) {}

// Searches from the latest allocation backwards, so a newer frame without an owner does not hide
// an older one that has one.
vexa_abi::refc_obj<host_frames::frame> screen::shown() {
  const std::vector<host_frames::allocation> made = registry_.allocations();
  for (auto at = made.rbegin(); at != made.rend(); ++at) {
    if (at->with_owner) return at->made;
  }
  return {};
}

void screen::poll(const std::string& image_path) {
  const std::vector<host_frames::allocation> made = registry_.allocations();
  for (; reported_ < made.size(); ++reported_) {
    const host_frames::allocation& a = made[reported_];
    if (a.with_owner) report_("frame " + a.name + " " + std::to_string(a.width) + "x" + std::to_string(a.height));
  }
  const vexa_abi::refc_obj<host_frames::frame> frame = shown();
  if (image_path.empty() || !frame) return;
  // The count is read before the pixels are copied: a present during the copy makes the next poll
  // write again.
  const int presents = frame->presents();
  if (frame.raw() == written_.raw() && presents == written_presents_) return;
  if (presents == 0) return;
  write_picture(*frame.get(), image_path);
  // Reached only when the write succeeded, so a poll that threw is tried again. Keeping the
  // reference also stops a new frame from reusing this one's address and passing for it.
  written_ = frame;
  written_presents_ = presents;
}

bool screen::feed(const std::string& line) {
  std::istringstream words(line);
  std::string verb;
  std::vector<int64_t> numbers;
  words >> verb;
  for (std::string word; words >> word;) {
    int64_t value = 0;
    if (!read_number(word, value)) throw vexa::exception("not a number in the input line: " + line);
    numbers.push_back(value);
  }
  const bool pointer = verb == "move" || verb == "click";
  // Malformed lines throw even while no frame exists, so they never wait for one.
  if (!(pointer && numbers.size() == 2) && !(verb == "key" && numbers.size() == 1)) {
    throw vexa::exception("not an input line: " + line);
  }
  const vexa_abi::refc_obj<host_frames::frame> frame = shown();
  vexa_abi::refc_obj<vexa_abi::input_event_ifc> owner;
  if (frame) owner = frame->owner();
  // No event has been sent yet, so the caller can offer the same line again.
  if (!owner) return false;
  if (pointer) {
    const vexa_abi::Point at{static_cast<int32_t>(numbers[0]), static_cast<int32_t>(numbers[1])};
    owner->qt_mouse_event(k_move, &at, 0);
    if (verb == "click") {
      owner->qt_mouse_event(k_press, &at, k_left_button);
      // Qt's release carries the buttons still down.
      owner->qt_mouse_event(k_release, &at, 0);
    }
  } else {
    // A keysym (method 0), down then up.
    const auto keysym = static_cast<int32_t>(numbers[0]);
    owner->key_event(keysym, 1);
    owner->key_event(keysym, 0);
  }
  report_("input " + line);
  return true;
}

// The thread starts inside the initializer list and reads the other members at once, so thread_
// must stay the last member declared.
pixel_watch::pixel_watch(screen& watched, std::vector<vexa_abi::Point> points, screen::report_function report)
    : watched_(watched), points_(std::move(points)), report_(std::move(report)), thread_([this] { run(); }) {}

pixel_watch::~pixel_watch() {
  stop_ = true;
  thread_.join();
}

void pixel_watch::run() {
  vexa_abi::refc_obj<host_frames::frame> seen;
  int seen_presents = 0;
  while (!stop_) {
    const vexa_abi::refc_obj<host_frames::frame> frame = watched_.shown();
    const int presents = frame ? frame->presents() : 0;
    // A count of 0 also stands for no frame, so the frame is not null past this check.
    if (presents == 0 || (frame.raw() == seen.raw() && presents == seen_presents)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // Taken before the pixels are read, so reading and formatting do not add to the reported time.
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    seen = frame;
    seen_presents = presents;
    const uint64_t size = frame->size();
    const int32_t width = vexa_abi::frame_width(size);
    const int32_t height = vexa_abi::frame_height(size);
    std::string line = "pixels " + std::to_string(now.count());
    for (const vexa_abi::Point& p : points_) {
      if (p.x < 0 || p.y < 0 || p.x >= width || p.y >= height) {
        line += " -";
        continue;
      }
      // Exactly a space, six digits and the terminator; the mask keeps the value to six digits.
      char word[8];
      std::snprintf(word, sizeof word, " %06x", frame->pixel(p.x, p.y) & 0xFFFFFF);
      line += word;
    }
    // Called on the watch's thread, so the report function must tolerate calls from other threads
    // meanwhile. Several presents between two looks yield one line.
    report_(line);
  }
}

}  // namespace headless_frame
