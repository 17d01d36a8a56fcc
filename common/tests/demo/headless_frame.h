#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host_frames.h"

// The screen of the session demo's client until the program has its GUI:
// the headless frame registry as the host's frame hook, the newest frame
// that carries a view's input written out as a picture, and the client's
// keys and clicks fed to that frame's input owner as the GUI's input item
// would feed them. Used from the demo's one main thread.

namespace headless_frame {

class screen {
public:
  using report_function = std::function<void(const std::string& line)>;

  // Installs the registry for the life of the object.
  explicit screen(report_function report);
  screen(const screen&) = delete;
  screen& operator=(const screen&) = delete;

  // Reports each new frame with an input owner as "frame NAME WIDTHxHEIGHT".
  // When image_path is not empty and the newest such frame presented since
  // the last call, writes the frame there as an X window dump, through a
  // file beside it that is renamed into place, so that a reader never sees
  // half a picture.
  void poll(const std::string& image_path);

  // Feeds one input line to the newest frame's owner and reports it as
  // "input LINE"; false when no frame has an owner yet (the line should
  // wait). Lines: "move X Y", "click X Y" (left button, at frame pixels),
  // "key KEYSYM" (pressed and released; decimal or 0x hexadecimal). Throws
  // vexa::exception for any other line.
  bool feed(const std::string& line);

  // The newest frame with an owner, or none; safe from any thread.
  vexa_abi::refc_obj<host_frames::frame> shown();

private:
  host_frames::registry registry_;
  report_function report_;
  size_t reported_ = 0;
  // The frame written last and its present count then.
  vexa_abi::refc_obj<host_frames::frame> written_;
  int written_presents_ = 0;
};

// Reports, from a thread of its own, the pixels at points of the screen's
// newest frame each time it was presented anew, as "pixels T RRGGBB ...": T
// is when the watch saw the present (within a millisecond of it), in
// microseconds of the machine's monotonic clock, which every process reads
// alike, so that a program on the sharing side can time when its change
// reached the frame. Stops with the object.
class pixel_watch {
public:
  pixel_watch(screen& watched, std::vector<vexa_abi::Point> points, screen::report_function report);
  ~pixel_watch();
  pixel_watch(const pixel_watch&) = delete;
  pixel_watch& operator=(const pixel_watch&) = delete;

private:
  void run();

  screen& watched_;
  const std::vector<vexa_abi::Point> points_;
  const screen::report_function report_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace headless_frame
