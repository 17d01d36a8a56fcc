#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"

// What every fuzz program shares. Linking the support starts the runtime
// once before the first input, as a program starts it, with HOME,
// XDG_RUNTIME_DIR, TMPDIR and the configuration store's user and machine
// roots in a private folder of the run, and fix flags kept in memory: no
// input can reach the real home, /etc or the machine's flag store. Log
// lines are made but not written.

namespace fuzz_support {

// The run's private folder (no trailing "/"), removed when the program
// ends normally.
const std::string& private_folder();

// Empties the configuration store's two roots, so that what one input
// stored (grid settings, pinned keys) is not there for the next.
void clear_store();

// The input cut into the deliveries a byte stream brings: an input of odd
// size (or of none) in one delivery, one of even size in pieces of 1 to 64
// bytes whose lengths follow from the size, so that a mutation of one byte
// more or less switches between whole and split deliveries.
std::vector<netbuf> deliveries(const uint8_t* data, size_t size);

// The input cut into the whole messages a message socket delivers: each a
// two-byte length, low byte first, then that many bytes (fewer at the end).
std::vector<netbuf> length_prefixed_messages(const uint8_t* data, size_t size);

}  // namespace fuzz_support
