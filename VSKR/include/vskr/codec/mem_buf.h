#pragma once

#include <cstddef>
#include <cstdint>

namespace vskr {

// A plain heap byte buffer for cursor images, clipboard data, JPEG data and
// captured frames. Growing does not keep the content.
class mem_buf {
public:
  mem_buf() = default;
  mem_buf(const mem_buf&) = delete;
  mem_buf& operator=(const mem_buf&) = delete;
  virtual ~mem_buf();

  void free();
  // Above the current size the old memory is given back and n new bytes are
  // taken, content not kept; the size becomes n either way.
  void resize(size_t n);
  void swap(mem_buf& other) noexcept;
  // A copy of other's bytes.
  void assign(const mem_buf& other);

  size_t size() const { return size_; }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }

private:
  size_t size_ = 0;
  uint8_t* data_ = nullptr;
};

}  // namespace vskr
