#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/json/json.h"

namespace daemon_impl {

// The most a package's file, and all its files together, may hold.
constexpr uint64_t k_max_package_size = 52428800;

// One install request: a verified package description and the contents of
// its files, read into memory, until they are written to the package's
// folder under the installation's packages folder.
class package_installer {
public:
  virtual ~package_installer() = default;
  // The package folder exists and is not a regular file.
  virtual bool is_installed() const = 0;
  // Writes the files, runs the set-up commands and stores the description,
  // unless the package is installed already. On failure the folder is
  // removed again (while "2021-07-21 LIB-1191 fail on setup package" is
  // on) and the first error propagates: line_error 301, 325 or 330, or
  // "system" for a set-up program that cannot start, runs past 10 s or
  // (with that flag on) fails.
  virtual void write() = 0;
  virtual std::string directory() const = 0;
  virtual std::string id() const = 0;
  // Removes the package folder; line_error 357 when there is no id.
  virtual void uninstall() = 0;
};

// Reads and verifies the description at path and reads the files it lists.
// Throws the description's errors, "Package signature is invalid.", and
// line_error 230 (an item without src), 119 (a file that cannot be read,
// is over the limit or is a link), 125 (the files together over the limit),
// 38 or 45 (a file that its hash does not fix), "invalid file destination"
// (a destination that could leave the package folder) and "file is not
// signed" (an unhashed file that someone but root could have changed).
// Nothing is written.
std::unique_ptr<package_installer> open_package(const std::string& path);

// The stored description of an installed package, or null (an unsafe id,
// no such package, or no object stored).
quorjson::element installed_package_json(const std::string& package_id);
// The command description of an installed package, or null.
quorjson::element package_command(const std::string& package_id, const std::string& command_id);

}  // namespace daemon_impl
