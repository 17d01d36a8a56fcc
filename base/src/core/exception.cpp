#include "base/core/exception.h"

#include <cerrno>
#include <cstring>

namespace vexa {

exception::exception() : text_(":") {}
exception::exception(const char* text) : text_(text ? text : "") {}
exception::exception(std::string text) : text_(std::move(text)) {}

exception::exception(const exception& other) : std::exception(other), text_(other.description()) {}

exception& exception::operator=(const exception& other) {
  if (this != &other) {
    text_ = other.description();
    stream_.reset();
  }
  return *this;
}

exception::exception(exception&& other) noexcept
    : std::exception(other), text_(std::move(other.text_)), stream_(std::move(other.stream_)) {
  other.text_.clear();
}

exception& exception::operator=(exception&& other) noexcept {
  if (this != &other) {
    text_ = std::move(other.text_);
    stream_ = std::move(other.stream_);
    other.text_.clear();
  }
  return *this;
}

exception::~exception() = default;

std::ostream& exception::stream() {
  if (!stream_) stream_ = std::make_unique<std::stringstream>();
  return *stream_;
}

void exception::fold() const {
  if (stream_) {
    text_ += stream_->str();
    stream_.reset();
  }
}

const std::string& exception::description() const {
  fold();
  return text_;
}

const char* exception::what() const noexcept {
  try {
    return description().c_str();
  } catch (...) {
    // Folding can only fail on memory exhaustion; the text so far still stands.
    return text_.c_str();
  }
}

exception exception::function(const char* name) {
  exception e;
  e.stream() << "Error in '" << (name ? name : "") << "'";
  return e;
}

exception exception::fileline(const char* file, int line, const char* function) {
  std::string_view path = file ? file : "";
  if (auto pos = path.rfind('\\'); pos != std::string_view::npos) path.remove_prefix(pos + 1);
  if (auto pos = path.rfind('/'); pos != std::string_view::npos) path.remove_prefix(pos + 1);
  exception e;
  e.stream() << "Error in " << path << ":" << line << ":" << (function ? function : "");
  return e;
}

static std::string errno_text(int err) {
  return std::to_string(err) + ", " + safe_strerror(err);
}

exception exception::system_error(const char* function, const char* call) {
  return system_error(function, call, errno_text(errno));
}

exception exception::system_error(const char* function, const char* call, const std::string& text) {
  exception e;
  e.stream() << "Error from '" << (call ? call : "") << "'";
  if (function && *function) e.stream() << " (called in '" << function << "')";
  e.stream() << ": " << text;
  return e;
}

exception exception::system_error_context(const char* function, const char* call, const std::string& context) {
  const int err = errno;
  return system_error(function, call, "[" + context + "] " + errno_text(err));
}

std::string safe_strerror(int err) {
  char buffer[256];
  // The GNU form may return a static text instead of filling the buffer.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return text ? std::string(text) : std::string();
}

std::string system_error_string() {
  return safe_strerror(errno);
}

}  // namespace vexa
