/*
 * Turns the equal-format case, for which create_transform throws, into an empty reference and
 * passes other valid pairs on.
 */
#include "converter.h"

#include "base/core/exception.h"

namespace brenlo {

vexa::refc_obj<i_audio_transform> converter_for(const audio_format& source, const audio_format& target) {
  if (!source.valid() || !target.valid()) throw vexa::exception("unsupported_transform");
  if (source == target) return {};
  return create_transform(source, target);
}

}  // namespace brenlo
