#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"

namespace vexa {

// A program download as its list of parts: parts the cache already holds
// come as their MD5 only, the others with their bytes. save() assembles the
// whole, checks it against the SHA-512 digest that came with the list and
// keeps the newly received parts in the cache folder for the next download.
//
// Cache files are named "file_cache_v2_" and the part's MD5 in lowercase
// hex; a part being written is "tmp_<pid>_<thread>" until it is complete.
// Every step logs on the channel "File part cache".
struct construct_signed_parts {
  struct chunk {
    // The raw MD5 (16 bytes) of a cached part; empty when data holds it.
    std::string md5;
    netbuf data;
    // Used for the whole but not kept in (or taken out of) the cache.
    bool no_cache = false;
  };

  std::vector<chunk> chunks;
  // The expected SHA-512 (64 raw bytes) of the whole file.
  std::string digest;
  // 1: digest is the whole's SHA-512; any other value is not checked.
  int32_t signature_type = 0;

  // Fills out with the whole file and updates the cache. 0: out is the
  // file; 1: a cached part does not match its MD5 (it stays in the cache);
  // 2: the whole does not match digest; 3: no parts or any other failure.
  // Nothing reaches the cache before the whole has been checked.
  int save(const std::string& folder, netbuf& out) const;

  // Creates the folder (0700) and, when it holds more than max_files cache
  // files, removes the oldest max_files / 2 of them. Failures of the
  // listing's removals and time queries throw vexa::exception.
  static void prepare_cache(const std::string& folder, int max_files);
  // Adds the raw MD5 of every cached part to md5s; a folder that cannot
  // be opened adds none.
  static void get_my_md5(const std::string& folder, std::set<std::string>& md5s);
  // Asks the server for the signed part list: "use_signed_format" = "3".
  static void set_signed_format_query(std::map<std::string, std::string>& query);
};

}  // namespace vexa
