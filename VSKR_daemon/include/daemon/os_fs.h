#pragma once

#include <string>
#include <vector>

namespace daemon_impl {

// The daemon's file operations, behind one process-wide object, so that
// the service and the layout touch files through one place. Each is the
// base runtime's, whose exceptions pass through.
class os_fs {
public:
  virtual ~os_fs() = default;
  virtual bool file_exists(const std::string& path);
  // A regular file.
  virtual bool is_file(const std::string& path);
  // Creates or truncates the file and writes bytes.
  virtual void file_put(const std::string& path, const std::string& bytes);
  virtual void delete_file(const std::string& path);
  // The paths matching a shell pattern, without "." and "..".
  virtual std::vector<std::string> find_files(const std::string& pattern);
  // Copies; an executable source gives an executable target.
  virtual void copy_file(const std::string& from, const std::string& to);
  virtual void create_directory(const std::string& path);
  // Adds the execute bit of each class that may read it.
  virtual void set_executable(const std::string& path);
  // Any execute bit is set.
  virtual bool is_executable(const std::string& path);

  static os_fs& get();
};

// os_fs::get() forwarders.
bool file_exists(const std::string& path);
void file_put(const std::string& path, const std::string& bytes);
void delete_file(const std::string& path);
std::vector<std::string> find_files(const std::string& pattern);
void copy_file(const std::string& from, const std::string& to);
void set_executable(const std::string& path);

// Whether the daemon may run path: it exists, is a regular file and, while
// "2021-07-19 LIB-1191 start only executables" is on, is executable.
bool startable(const std::string& path);

}  // namespace daemon_impl
