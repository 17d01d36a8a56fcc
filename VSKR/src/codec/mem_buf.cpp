#include "vskr/codec/mem_buf.h"

#include <cstring>
#include <utility>

namespace vskr {

mem_buf::~mem_buf() { free(); }

void mem_buf::free() {
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
}

void mem_buf::resize(size_t n) {
  if (n > size_) {
    free();
    data_ = new uint8_t[n];
  }
  size_ = n;
}

void mem_buf::swap(mem_buf& other) noexcept {
  std::swap(size_, other.size_);
  std::swap(data_, other.data_);
}

void mem_buf::assign(const mem_buf& other) {
  if (this == &other) return;
  resize(other.size_);
  if (size_) std::memcpy(data_, other.data_, size_);
}

}  // namespace vskr
