#pragma once

// The desktop optimisation while sharing (plain backgrounds). Every capture
// driver keeps one hold for its disable_background setting and one for its
// disable_effects setting; all holds of the process share one count. The
// first hold taken removes the backgrounds and the last one released puts
// them back, through the engine's hook vskr::x11::optimize_backgrounds
// (platform_hooks.h), so the calls strictly alternate within a process.

namespace vskr::x11 {

class optimisation_hold {
public:
  optimisation_hold() = default;
  // Releases the hold when it is held; what the restore throws is logged
  // under "mac_optimize" and dropped.
  ~optimisation_hold();
  optimisation_hold(const optimisation_hold&) = delete;
  optimisation_hold& operator=(const optimisation_hold&) = delete;

  // Nothing when already held. What the hook throws reaches the caller;
  // the hold is taken all the same.
  void take();
  // Nothing when not held. What the hook throws reaches the caller; the
  // hold is released all the same.
  void release();
  bool held() const { return held_; }

  // The holds held in this process.
  static int count();

private:
  bool held_ = false;
};

}  // namespace vskr::x11
