#pragma once

#include <cstddef>
#include <string>

namespace vexa {

// A text for names that a call builds and needs only while it runs, such
// as the paths one settings lookup asks for: one of the thread's own
// buffers, whose room stays from one use to the next, so that building a
// name allocates nothing once the buffer has grown. Uses nest (a lookup
// names its key, the store below it names the key's file): each nested use
// takes the thread's next buffer, and one nested deeper than the thread
// has buffers gets a text of its own, so no use ever sees its text change
// under it. Starts empty.
class scratch_text {
public:
  scratch_text() {
    // A name built while the thread's buffers are being destroyed (by a
    // destructor that runs after them at thread or process exit) gets a
    // text of its own.
    if (slots_gone_) {
      text_ = &nested_;
      return;
    }
    slots& own = thread_slots();
    if (own.used < k_slots) {
      text_ = &own.texts[own.used++];
      text_->clear();
    } else {
      text_ = &nested_;
    }
  }
  ~scratch_text() {
    if (text_ == &nested_) return;
    // A rare long name does not keep its room for the thread's lifetime.
    if (text_->capacity() > k_kept_room) std::string().swap(*text_);
    --thread_slots().used;
  }
  scratch_text(const scratch_text&) = delete;
  scratch_text& operator=(const scratch_text&) = delete;

  std::string& text() { return *text_; }

private:
  static constexpr size_t k_slots = 4;
  static constexpr size_t k_kept_room = 1024;

  // Taken and given back in stack order, as the uses nest.
  struct slots {
    std::string texts[k_slots];
    size_t used = 0;
    ~slots() { slots_gone_ = true; }
  };
  static inline thread_local bool slots_gone_ = false;

  static slots& thread_slots() {
    thread_local slots own;
    return own;
  }

  std::string* text_;
  std::string nested_;
};

}  // namespace vexa
