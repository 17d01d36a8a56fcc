#pragma once

#include <cstdint>
#include <string>

#include "base/json/json.h"

// The sharing computer's screen sizes, reported to the peer, and changes of
// the local resolution that the peer may ask for. On X11 the manager
// reports the usable size of every RandR monitor and of one named monitor;
// it cannot list display modes or change them, and says so by throwing.
// Screens are named by their monitor's name atom as a decimal string, not
// by the capture driver's "monitor:" names.

namespace vskr::resolution {

class i_resolution_manager {
public:
  virtual ~i_resolution_manager() = default;

  // Called after a list of changes has been applied; nothing on X11.
  virtual void finish() {}
  // An array with one object per screen, primary first: "name", "w", "h";
  // empty without screens.
  virtual quorjson::element query_local() = 0;
  // Every screen with its modes; throws vexa::exception where the
  // platform cannot list them.
  virtual quorjson::element query_all() = 0;
  // "w" and "h" of the screen called name (nothing when none is), and "s"
  // = 100.
  virtual quorjson::element current_for(const std::string& name) = 0;
  // Applies one requested change (an entry of "local.resolutions"); throws
  // vexa::exception where the platform cannot change resolutions.
  virtual void change(const quorjson::element& request) = 0;
};

// The process-wide manager, made on first use and never destroyed; any
// thread. Each call reads the screens on the caller's thread.
i_resolution_manager& manager();

// Sets object's "w" and "h" members.
void resolution_to_json(quorjson::element& object, int32_t w, int32_t h);

}  // namespace vskr::resolution
