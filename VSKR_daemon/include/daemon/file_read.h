#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace daemon_impl {

// Reads the regular file at path whole into content when it holds at most
// limit bytes; status gets what fstat says of the file read. With
// follow_links false a link in the path's last place is refused. False
// when the file cannot be opened or read, is no regular file or is longer.
bool read_regular_file(const std::string& path, size_t limit, bool follow_links, std::string& content,
                       struct stat& status);

}  // namespace daemon_impl
