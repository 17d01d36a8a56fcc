/*
 * Answers whether the cameras may be used, from one of three sources: the device nodes, a file in
 * a virtual camera folder, or values a test has set. The first two look afresh on each call and
 * keep no result. Answers to an ask go through answer_later, which runs the callback on its own
 * thread.
 */
#include "camera/camera_permission.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace quor::camera {

namespace {

// Answers from a thread of its own once the asker has gone on, as a
// system prompt does.
void answer_later(std::function<void(bool)> answer, bool value) {
  std::thread([answer = std::move(answer), value] { answer(value); }).detach();
}

class node_permission : public camera_permission {
public:
  explicit node_permission(std::string root) : root_(std::move(root)) {}
  int status() override {
    // With no node the answer is 3, and a missing root counts the same, as the error code overload
    // then yields no entries.
    bool any = false, denied_all = true;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root_, error)) {
      if (entry.path().filename().string().rfind("video", 0) != 0) continue;
      any = true;
      // Opened for reading and writing without blocking, as the V4L2 host opens a camera.
      const int fd = ::open(entry.path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
        return 3;
      }
      // Another error is no denial: one node failing with EACCES and one with EBUSY give 3.
      if (errno != EACCES && errno != EPERM) denied_all = false;
    }
    return !any || !denied_all ? 3 : 2;
  }
  void ask(std::function<void(bool)> answer) override { answer_later(std::move(answer), status() == 3); }

private:
  std::string root_;
};

class folder_permission : public camera_permission {
public:
  explicit folder_permission(std::string folder) : file_(std::move(folder) + "/permission") {}
  int status() override { return read().first; }
  void ask(std::function<void(bool)> answer) override { answer_later(std::move(answer), read().second); }

private:
  std::pair<int, bool> read() {
    std::ifstream in(file_);
    int status = 3, answer = 1;
    if (!(in >> status)) return {3, true};
    // Without a second number the answer follows the status: "2" answers no, "3" yes, while "0 1"
    // is undecided with a yes to come.
    if (!(in >> answer)) answer = status == 3;
    return {status, answer != 0};
  }
  std::string file_;
};

}  // namespace

std::unique_ptr<camera_permission> make_node_permission(const std::string& root) {
  return std::make_unique<node_permission>(root);
}

std::unique_ptr<camera_permission> make_folder_permission(const std::string& folder) {
  return std::make_unique<folder_permission>(folder);
}

void fixed_permission::set(int status, bool answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
  answer_ = answer;
}

int fixed_permission::status() {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

void fixed_permission::ask(std::function<void(bool)> answer) {
  bool value;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_) {
      waiting_ = std::move(answer);
      return;
    }
    value = answer_;
  }
  answer_later(std::move(answer), value);
}

void fixed_permission::hold() {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ = true;
}

void fixed_permission::release() {
  std::function<void(bool)> waiting;
  bool value;
  {
    // The callback is taken out under the lock and answered outside it.
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    waiting = std::move(waiting_);
    // A moved-from std::function has no specified content, so it is cleared to keep a second
    // release from answering again.
    waiting_ = nullptr;
    // Read at release, so a set made while the ask was held decides the answer.
    value = answer_;
  }
  if (waiting) answer_later(std::move(waiting), value);
}

std::unique_ptr<camera_permission> make_system_permission() {
  const char* folder = std::getenv("QUOR_VIRTUAL_CAMERAS");
  // An unset or empty variable, or one that names no folder, falls through to the real nodes.
  if (folder && *folder && std::filesystem::is_directory(folder)) return make_folder_permission(folder);
  return make_node_permission("/dev");
}

}  // namespace quor::camera
