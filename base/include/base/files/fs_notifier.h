#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/core/refc.h"

namespace vexa {

// Receives the changes a fs_notifier_ex sees. Every operation runs on the
// notifier's watcher thread, one at a time; whatever it throws is swallowed.
// An operation must not drop the last reference to its notifier, whose end
// waits for that very thread.
class fs_notifier_cb : public refc_obj_class {
public:
  // Something in the watched folder changed (or below it, to the depth
  // given with it); path is the folder exactly as given to add_dir. Several
  // changes close together may come as one call.
  virtual void on_change(const std::string& path) = 0;
  // A folder given to add_dir is watched now: called once, at its first
  // successful registration.
  virtual void on_watch(const std::string& path);
  // A folder given to add_dir cannot be watched at the moment (missing, for
  // example); it is tried again at least every 5 seconds, and on_change
  // follows once it can be watched.
  virtual void on_watch_failed(const std::string& path);
};

class fs_watcher;

// Watches folders for changes on a thread of its own and tells the
// receiver which watched folder changed. A watched folder that disappears
// is retried until it is back; subfolders are followed to a chosen depth as
// they come and go.
class fs_notifier_ex : public refc_obj_class {
public:
  // interval: the longest wait of the watcher between two retries of
  // folders that are not watched yet, in ms; 0 or less for the default of
  // 300 seconds (5 seconds while any folder fails). Throws
  // vexa::exception::system_error when the system's watch facility or the
  // watcher's wake channel cannot be made, and "detach" when the thread
  // cannot start.
  fs_notifier_ex(refc_obj<fs_notifier_cb> receiver, int64_t interval);
  // Stops the watcher thread, waiting for it to leave its loop, and ends
  // every watch.
  ~fs_notifier_ex() override;

  // Starts watching path and its subfolders down to depth levels (0: the
  // folder alone; a negative depth counts as 0). Returns at once; the watch
  // is set up on the watcher thread. Call it from one thread at a time.
  // Throws vexa::exception::system_error when the watcher cannot be told.
  void add_dir(const std::string& path, int depth);

private:
  refc_obj<fs_notifier_cb> receiver;
  std::unique_ptr<fs_watcher> watcher;
};

}  // namespace vexa
