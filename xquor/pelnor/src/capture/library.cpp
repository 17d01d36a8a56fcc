#include "capture/library.h"

namespace Pelnor::library {

vexa::executor& executor() {
  static vexa::executor installed;
  return installed;
}

}  // namespace Pelnor::library
