#pragma once

#include <string>
#include <vector>

#include "testing/support.h"

namespace update_testing {

// The records of an error report's compact file as "path size hex" lines,
// read by python's gzip after the "ZIP" mark; no lines when the file does
// not start with it.
inline std::vector<std::string> compact_file_records(const std::string& path) {
  const std::string script =
      "import gzip, struct, sys\n"
      "data = open(sys.stdin.readline().strip(), 'rb').read()\n"
      "if data[:3] != b'ZIP': sys.exit(0)\n"
      "body = gzip.decompress(data[3:])\n"
      "i = 0\n"
      "while i < len(body):\n"
      "    n, = struct.unpack_from('<I', body, i); p = body[i + 4:i + 4 + n].decode(); i += 4 + n\n"
      "    n, = struct.unpack_from('<I', body, i); c = body[i + 4:i + 4 + n]; i += 4 + n\n"
      "    print(p, n, c.hex())\n";
  return vexa_testing::python_lines(script, {path});
}

}  // namespace update_testing
