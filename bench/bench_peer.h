#pragma once

#include <benchmark/benchmark.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace bench {

// Names, for each row of ours, the row it is measured against, its peer;
// scripts/bench prints each such row as a multiple of its peer. Rows are
// named as registered, with the capture name where there is one
// ("string_append_10", "BM_TarGzipSocat/one_large"); the peer's instance
// with the same place among its family's arguments is meant, or its only
// one. The pairs go into the run's context as "peer <row>": "<peer>", so
// that they reach the JSON output and head the console's. For a
// namespace-scope constant beside the registrations, or a call before the
// rows run where they are registered at run time.
inline bool name_peers(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  for (const auto& [row, peer] : pairs) benchmark::AddCustomContext(std::string("peer ") + row, peer);
  return true;
}

}  // namespace bench
