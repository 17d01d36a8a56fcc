#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The update package on Linux: the launcher (tools/update_stub) with an
// install tree appended, as an LZMA-alone packed minitar, then a trailer of
// the packed size (64 bits, little-endian) and the 8 bytes "QLUPDATE".
//
// The minitar is the program's own form (the folder name, the file count,
// then each file's name, size and bytes; numbers 32-bit little-endian) with
// an empty folder name. A program binary of a test build is larger than the
// program's own readers take, so the package has its writer and reader
// here, capped by the format's 32-bit sizes and k_max_files_size.
// Failures throw vexa::exception.

namespace update_package {

using file_list = std::vector<std::pair<std::string, std::string>>;

// The most the packed files may unpack to.
inline constexpr uint64_t k_max_files_size = 2ull << 30;

// Where the launcher starts the unpacked program, below its folder.
inline constexpr char k_program[] = "Quor Lumvar.app/Contents/MacOS/quorlumvar";

// stub followed by the packed files and the trailer.
std::string write(const std::string& stub, const file_list& files);

// The files of a package (the launcher's own bytes), in archive order. A
// package without the trailer, with a packed part that does not unpack, or
// with a name that is empty, absolute, "." or holds ".." or a NUL byte is
// refused, and so are files that unpack to more than max_whole bytes.
file_list read(const std::string& package, uint64_t max_whole = k_max_files_size);

// Writes files below folder, which must exist: sub-folders 0700, files
// 0700 (the tree holds programs), never through a link or over an entry
// that exists.
void unpack(const std::string& folder, const file_list& files);

}  // namespace update_package
