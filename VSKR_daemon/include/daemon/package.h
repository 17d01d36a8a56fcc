#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace daemon_impl {

// The most a package description may hold.
constexpr size_t k_max_package_file = 51200;

// Reads the package description at path and checks its form: "files" a
// non-empty array, "commands" a non-empty object, "signature" a non-empty
// string. The signature itself is not checked. Throws line_error (86 for a
// missing, unreadable or over-long file, 93 for no JSON, 101, 105, 110).
quorjson::element read_package(const std::string& path);
// The parsing and form checks of read_package over a description's text.
quorjson::element parse_package(const std::string& text);

// The package's id: the 32 lowercase hex digits of MD5 over the decoded
// signature bytes. Throws line_error 67 (no signature) or 73 (not Base64).
std::string package_id(const quorjson::element& document);

// The checks of a package: the document's signature under the key it asks
// for (the development key only where the machine's "launch\daemon_service"
// setting is "development" too), and the digest of a file.
class verify {
public:
  virtual ~verify() = default;
  // Returns when content matches the Base64 SHA-512 hash; throws line_error
  // 38 (not Base64) or 45 (another digest).
  virtual void verify_file(const std::string& content, const std::string& hash) const;
  // Returns when the signature verifies; throws "Package signature is
  // invalid." otherwise.
  virtual void verify_package(const quorjson::element& document) const;
  static const verify& get();
};

// A command of a package as its description states it.
struct command_spec {
  std::string binary;
  std::vector<std::string> args;
  std::map<std::string, std::string> options;
  // Present only when "options_allow" was read.
  std::optional<std::set<std::string>> allowed;
};

// Parses a command description into its parts. False when "binary" is
// missing or empty (the outputs may then be partly filled); "args" and
// "options" of another type leave their outputs as they were.
bool parse_command_spec(const quorjson::element& value, command_spec& out);

}  // namespace daemon_impl
