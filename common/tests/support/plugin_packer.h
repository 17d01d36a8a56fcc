#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testing/file_sets.h"
#include "testing/signing_key.h"

// Plug-in packages made by tests, built with outside tools wherever one
// exists (xz for LZMA, openssl for digests and signatures), so that a
// fault of the host's readers is not mirrored by the writer.

namespace quor_lumvar_testing {

// One file of a package: its name inside the archive ("lib/x.so", leading
// or doubled "/" allowed) and the file on disk whose bytes it carries.
struct package_file {
  std::string name;
  std::string path;
};

using vexa_testing::lzma_alone;
using vexa_testing::minitar;

// A signed plug-in package: header lines ("signature" added, signed by key
// over the header, a NUL and the payload), a NUL, then the payload: the
// minitar of the files under folder, packed by lzma_alone (both from
// testing/file_sets.h). Reads the files when it is called.
std::string build_package(const std::map<std::string, std::string>& header, const std::vector<package_file>& files,
                          const vexa_testing::signing_key& key, const std::string& folder = "");

// While it lives, the host checks packages with these compact public keys
// (vexa_testing::signing_key::blob) in place of its built-in release and
// development keys. Create and drop it on the test's own thread while no
// package is being checked.
class plugin_keys {
public:
  plugin_keys(std::string release_blob, std::string development_blob);
  ~plugin_keys();
  plugin_keys(const plugin_keys&) = delete;
  plugin_keys& operator=(const plugin_keys&) = delete;

private:
  const plugin_keys* previous_;
  std::string release_;
  std::string development_;

  friend const std::string* current_plugin_key(bool development);
};

}  // namespace quor_lumvar_testing
