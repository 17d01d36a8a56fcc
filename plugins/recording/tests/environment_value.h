#pragma once

#include <cstdlib>
#include <optional>
#include <string>

// Sets, or with no value removes, a variable of the process environment
// for the object's life, then puts back what was there.
class environment_value {
public:
  environment_value(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    put(value);
  }
  ~environment_value() { put(saved_); }
  environment_value(const environment_value&) = delete;
  environment_value& operator=(const environment_value&) = delete;

private:
  void put(const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

  const char* name_;
  std::optional<std::string> saved_;
};
