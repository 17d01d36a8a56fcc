#pragma once

#include <exception>
#include <memory>
#include <sstream>
#include <string>

namespace vexa {

// The one exception type of the system. Its description is the text given
// at construction followed by whatever was written to its stream.
//
// A default-constructed exception starts with ":", so every exception made
// by the factories below has a description that begins with a colon.
class exception : public std::exception {
public:
  exception();
  explicit exception(const char* text);
  explicit exception(std::string text);

  // A copy takes the other's whole description and has no stream of its own.
  exception(const exception& other);
  exception& operator=(const exception& other);
  exception(exception&& other) noexcept;
  exception& operator=(exception&& other) noexcept;
  ~exception() override;

  // The message stream, created on first use.
  std::ostream& stream();

  // Folds the stream into the text and returns the whole description.
  const std::string& description() const;
  const char* what() const noexcept override;

  // "Error in '<name>'": the way an operation of the library reports failure.
  static exception function(const char* name);
  // "Error in <file base name>:<line>:<function>".
  static exception fileline(const char* file, int line, const char* function);
  // "Error from '<call>' (called in '<function>'): <errno text>", where the
  // errno text is the current errno, ", " and its strerror text.
  static exception system_error(const char* function, const char* call);
  static exception system_error(const char* function, const char* call, const std::string& errno_text);
  // As system_error, with "[<context>] " before the errno text.
  static exception system_error_context(const char* function, const char* call, const std::string& context);

private:
  void fold() const;

  mutable std::string text_;
  mutable std::unique_ptr<std::stringstream> stream_;
};

// The strerror text of err, or an empty text when there is none.
std::string safe_strerror(int err);
// safe_strerror of the current errno.
std::string system_error_string();

}  // namespace vexa
