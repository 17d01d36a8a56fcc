#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace quor::camera {

// Whether this process may use the cameras, in the four answers of a
// camera authorization: 0 not decided yet, 1 restricted, 2 denied,
// 3 authorized (other values count as denied).
class camera_permission {
public:
  virtual ~camera_permission() = default;
  virtual int status() = 0;
  // Asks the user; answer runs once, on another thread, after ask returned.
  virtual void ask(std::function<void(bool)> answer) = 0;
};

// Device nodes "video*" under root: 3 when one opens read and write or
// none exists, 2 when every one refuses with EACCES or EPERM. There is no
// one to ask: an ask answers with the status.
std::unique_ptr<camera_permission> make_node_permission(const std::string& root);

// The file "permission" of a virtual camera folder: "<status>" or
// "<status> <answer to an ask, 0 or 1>"; a missing or unreadable file is 3.
std::unique_ptr<camera_permission> make_folder_permission(const std::string& folder);

// A status and an answer set by the test.
class fixed_permission : public camera_permission {
public:
  fixed_permission(int status, bool answer) : status_(status), answer_(answer) {}
  void set(int status, bool answer);
  int status() override;
  void ask(std::function<void(bool)> answer) override;
  // While held, an ask waits for release, as a user who has not answered.
  void hold();
  void release();

private:
  std::mutex mutex_;
  int status_;
  bool answer_;
  bool held_ = false;
  std::function<void(bool)> waiting_;
};

// The permission of this process's cameras: the folder's when
// QUOR_VIRTUAL_CAMERAS names one, else that of the nodes under /dev.
std::unique_ptr<camera_permission> make_system_permission();

}  // namespace quor::camera
