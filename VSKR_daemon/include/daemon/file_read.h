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

// Move exactly size bytes, going on after interruptions and short
// transfers; false when the peer or the file ends first or a call fails.
bool read_all(int fd, char* data, size_t size);
bool write_all(int fd, const char* data, size_t size);

}  // namespace daemon_impl
