#pragma once

#include <string>

// The few places where the library asks the operating system directly:
// dynamic libraries, the host name, the platform word and the OS version.
// Synchronous; no state beyond the objects themselves.

namespace xstd {

// Owns one handle of the dynamic loader. Not copyable.
class auto_lib {
public:
  // Loads the library at path (null: the program itself) with every symbol
  // resolved at once and made globally visible. With change_dir the
  // library's folder is the current folder while it loads (plug-ins that
  // open files beside themselves from their initialisers need that), and
  // the previous one is current again afterwards, also after a failure.
  // Other threads that use relative paths meanwhile see the library's
  // folder. A failure is logged on "dlopen" and throws "auto_lib".
  auto_lib(const char* path, bool change_dir);
  ~auto_lib();
  auto_lib(const auto_lib&) = delete;
  auto_lib& operator=(const auto_lib&) = delete;

  // For looking symbols up (dlsym).
  void* handle() const { return handle_; }

private:
  void* handle_ = nullptr;
};

// The machine's name split at its first ".": host is the part before it
// and domain the rest (empty when there is no "."). Throws "get_hostname"
// when the system does not give the name.
void get_hostname(std::string& host, std::string& domain);
// host + "." + domain, or host alone when domain is empty.
std::string get_hostname();
// The split of get_hostname for a given name.
void split_hostname(const std::string& name, std::string& host, std::string& domain);

}  // namespace xstd

namespace vexa {

// "linux".
std::string platform();

// The system's version from VERSION_ID of os-release under root ("" for
// the real root): major and minor are written, the patch number is
// returned; pieces that are missing count as 0, and so does everything when
// the file or the field is missing. The file read is root + "/etc/os-release"
// and, when the fix flag for the symlink path is on and that cannot be
// read, root + "/usr/lib/os-release".
int os_version_osx(int& major, int& minor, const std::string& root = "");
// "0x" and ((major & 0xFF) << 16 | (minor & 0xFF) << 8 | (patch & 0xFF)) in
// lowercase hex without leading zeros: 12.4.0 gives "0xc0400".
std::string os_version_osx(const std::string& root = "");

}  // namespace vexa
