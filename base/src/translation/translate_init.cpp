#include "base/translation/translate_init.h"

namespace vexa {

void init_translate() {}

}  // namespace vexa
