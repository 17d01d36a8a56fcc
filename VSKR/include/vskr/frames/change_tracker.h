#pragma once

#include <array>
#include <cstdint>
#include <list>

#include "base/core/geometry.h"
#include "vskr/frames/region.h"

namespace vskr {

// What a capture driver reports about the screen: areas whose pixels
// changed, and areas whose pixels moved.
class change_tracker_i {
public:
  virtual ~change_tracker_i();
  virtual void add_changed(const Region& region) = 0;
  // The pixels of region came from their position minus offset.
  virtual void add_copied(const Region& region, const vexa_abi::Point& offset) = 0;
};

// What the encoder wrote in one update; the tracker reads the first four
// and fills completed.
struct update_record {
  Region copied_sent;      // sent as CopyRect
  Region lossless_sent;    // sent with lossless pixels
  Region backbuffer_sent;  // drawn losslessly into the viewer's back buffer
  Region lossy_sent;       // sent as JPEG
  Region completed;        // back-buffer areas that became complete
};

// The changes to send in one update.
struct changes_record {
  Region refresh;  // sent lossy before and still for 1.2 s since: send it lossless
  Region changed;
  Region copied;   // the destination of the copy; its source is copied moved by -delta
  vexa_abi::Point delta;
};

// The changed, copied and still-to-refresh areas of a screen, as the
// encoder sees them from one update to the next. One thread at a time.
class change_tracker : public change_tracker_i {
public:
  change_tracker();
  change_tracker(const change_tracker&) = delete;
  change_tracker& operator=(const change_tracker&) = delete;

  void add_changed(const Region& region) override;
  // Chains a copy that reads from the current copy's destination into it;
  // otherwise the smaller of the two copies becomes a change.
  void add_copied(const Region& region, const vexa_abi::Point& offset) override;

  // Fills out with the changes inside clip, the changed area coarsened when
  // it has many boxes. Reads the relative clock. True when out is not all
  // empty.
  bool take_changes(const Region& clip, changes_record& out);
  // Forgets what the update sent and returns all it drew.
  Region mark_sent(update_record& update);
  // Empties every area and the pending back-buffer areas.
  void reset();

  // When off, copies are counted as changes.
  void set_copy_enabled(bool on) { copy_enabled_ = on; }

  const Region& changed() const { return changed_; }
  const Region& copied() const { return copied_; }
  const vexa_abi::Point& delta() const { return delta_; }
  const Region& refresh() const { return refresh_; }

private:
  void forget_old_history(int64_t now);

  // A lossy area sent while drawing into the back buffer, waiting until all
  // of it has been drawn again losslessly.
  struct pending {
    Region area;
    Region done;
  };

  Region changed_;
  Region copied_;
  vexa_abi::Point delta_;
  Region refresh_;
  bool copy_enabled_ = true;
  int64_t last_time_ = 0;
  // The changes of the last 1.2 s, one slot per 200 ms.
  std::array<Region, 6> history_;
  std::list<pending> pending_;
};

}  // namespace vskr
