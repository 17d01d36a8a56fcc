#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vexa {

// A non-owning view of bytes. The viewed bytes must outlive the view.
class string_ref {
public:
  constexpr string_ref() noexcept = default;
  constexpr string_ref(const char* data, uint64_t size) noexcept : data_(data), size_(size) {}
  string_ref(const char* text) noexcept : data_(text), size_(text ? std::strlen(text) : 0) {}
  string_ref(const std::string& text) noexcept : data_(text.data()), size_(text.size()) {}
  constexpr string_ref(std::string_view text) noexcept : data_(text.data()), size_(text.size()) {}

  constexpr const char* data() const noexcept { return data_; }
  constexpr uint64_t size() const noexcept { return size_; }
  constexpr bool empty() const noexcept { return size_ == 0; }
  constexpr std::string_view view() const noexcept { return {data_, static_cast<size_t>(size_)}; }
  std::string str() const { return std::string(view()); }

  friend bool operator==(const string_ref& a, const string_ref& b) noexcept {
    return a.view() == b.view();
  }

private:
  const char* data_ = "";
  uint64_t size_ = 0;
};

// A view of a text that is followed by a NUL byte, so data() can be handed
// to C functions that take a file name.
class cstring_ref {
public:
  cstring_ref(const char* text) noexcept : data_(text ? text : ""), size_(std::strlen(data_)) {}
  cstring_ref(const std::string& text) noexcept : data_(text.c_str()), size_(text.size()) {}

  const char* data() const noexcept { return data_; }
  const char* c_str() const noexcept { return data_; }
  uint64_t size() const noexcept { return size_; }
  std::string_view view() const noexcept { return {data_, static_cast<size_t>(size_)}; }
  operator string_ref() const noexcept { return {data_, size_}; }

  friend bool operator==(const cstring_ref& a, const cstring_ref& b) noexcept {
    return a.view() == b.view();
  }

private:
  const char* data_;
  uint64_t size_;
};

}  // namespace vexa
