#pragma once

#include <cstddef>
#include <cstdint>

// The desktop plug-in's information record for the host: its description,
// its permissions ("features") and its user settings, as one json value in
// the binary packet form. The host publishes it under
// "settings.schema.desktop".

namespace desktop {

// The record is always this long: the build text inside it has a fixed
// length, cut or padded with blanks.
inline constexpr int32_t k_schema_size = 3500;
inline constexpr size_t k_build_text_length = 88;

// Sets size to the record's length and returns its first byte; the bytes
// live as long as the process. Throws vexa::exception ("settings_schema")
// when the record does not come out at its fixed length.
const char* settings_schema(int32_t* size);

}  // namespace desktop
