#pragma once

#include <cstdint>
#include <span>

namespace product_flags {

// A module use: a source folder of the makers' repository and the kind of
// source there ("cpp", "script", "java", ...) that uses a flag.
struct module_use {
  const char* path;
  const char* kind;
};

// One row of the product flag table. Removed rows are always on and carry no
// tag and no module uses.
struct table_row {
  const char* description;
  const char* tag;  // null for untagged rows
  bool default_value;
  bool removed;
  uint16_t first_use;  // index of the row's first module use
  uint8_t use_count;
};

// The rows in declaration order: removed rows by ascending description, then
// tagged rows by ascending date, then untagged rows by ascending date.
std::span<const table_row> rows();
std::span<const module_use> module_uses();

inline std::span<const module_use> uses_of(const table_row& row) {
  return module_uses().subspan(row.first_use, row.use_count);
}

// Declares the table into a flag resolver before any compiled-code item is
// resolved, so the table decides tags and defaults. A row's module uses are
// queued just before its declaration, which attaches them to that row alone.
template <class Resolver>
void init_flags(Resolver* resolver) {
  for (const table_row& row : rows()) {
    if (row.removed) {
      resolver->declare_removed(row.description);
      continue;
    }
    for (const module_use& use : uses_of(row))
      resolver->add_module_use(use.path, use.kind);
    resolver->declare(true, row.tag, row.description, row.default_value);
  }
}

}  // namespace product_flags
