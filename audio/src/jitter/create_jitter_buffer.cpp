#include "kinds.h"

namespace brenlo {

vexa::refc_obj<i_audio_jitter_buffer> create_jitter_buffer(uint32_t kind) {
  switch (kind) {
    case jitter_adaptive:
      return create_adaptive_buffer();
    case jitter_speex:
      return create_speex_kind_buffer();
    default:
      return create_order_buffer();
  }
}

}  // namespace brenlo
