#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Keeping the shared desktop awake. While a capture driver lives, neither
// the display nor the system may go to sleep, and injected input counts as
// the user's activity so that the screen saver stays away.

namespace vskr::x11 {

// The platform's means of holding the display and the system awake. The
// power state calls it from the encoder's thread only.
class power_facility {
public:
  virtual ~power_facility() = default;

  // Takes an assertion of type ("NoDisplaySleepAssertion",
  // "PreventSystemSleep" or "UserIsActive") under name. Answers 0 and sets
  // id to what release_assertion takes back (0 when the platform has
  // nothing to hold for that type), or a non-zero error code, leaving id.
  virtual uint32_t create_assertion(const std::string& type, const std::string& name, uint32_t& id) = 0;
  // Ends the assertion taken under id; unknown ids are ignored.
  virtual void release_assertion(uint32_t id) = 0;
  // Counts as local user activity now. Answers 0 or an error code; may set
  // id to an assertion that release_assertion ends.
  virtual uint32_t declare_user_activity(const std::string& name, uint32_t& id) = 0;
};

// The X11 facility: display sleep and user activity assertions suspend the
// X screen saver on a connection of its own for as long as they are held,
// declared activity resets the screen saver's idle time, and the system
// sleep assertion is a logind sleep inhibitor where a system bus exists
// (nothing where none does). Never throws: without a display the display
// assertions fail with an error code.
std::unique_ptr<power_facility> make_x11_power_facility();

// What one capture driver holds for as long as it lives. The fix flag
// "2022-11-25 LIB-1301 power management" chooses between holding two
// plain assertions and holding three named ones plus declaring activity
// for injected input, the declaration at most every 290 s and a momentary
// assertion at most every second (on the relative clock). Failures are
// logged under "pwr" and otherwise ignored. Encoder thread only.
class x11_power_state {
public:
  explicit x11_power_state(std::unique_ptr<power_facility> facility = make_x11_power_facility());
  // Runs stop when start ran and stop did not.
  ~x11_power_state();
  x11_power_state(const x11_power_state&) = delete;
  x11_power_state& operator=(const x11_power_state&) = delete;

  // At the driver's construction, once the driver is otherwise set up:
  // takes the assertions (and, with the flag on, declares activity).
  void start();
  // For every injected mouse and key event; nothing with the flag off.
  void user_activity();
  // Releases everything held; for the driver's destruction.
  void stop();

private:
  void hold(uint32_t& id, const char* tag, const char* type, const char* name);
  void release(uint32_t& id);

  std::unique_ptr<power_facility> facility_;
  bool started_ = false;
  bool managed_ = false;  // the flag's state at start
  uint32_t sys_ = 0;
  uint32_t usr_ = 0;
  uint32_t dis_ = 0;
  int64_t activity_interval_ms_ = 290000;
  int64_t last_activity_ = 0;
  uint32_t activity_id_ = 0;
  int64_t momentary_interval_ms_ = 1000;
  int64_t last_momentary_ = 0;
  // The two assertions held while the flag is off.
  uint32_t plain_display_ = 0;
  uint32_t plain_user_ = 0;
};

}  // namespace vskr::x11
