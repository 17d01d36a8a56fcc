#pragma once

#include <cstdint>
#include <functional>
#include <string>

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

private:
  host_frames::registry registry_;
  report_function report_;
  size_t reported_ = 0;
  // The frame written last and its present count then.
  vexa_abi::refc_obj<host_frames::frame> written_;
  int written_presents_ = 0;

  // The newest frame with an owner, or none.
  vexa_abi::refc_obj<host_frames::frame> shown();
};

}  // namespace headless_frame
