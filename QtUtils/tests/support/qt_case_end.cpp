// Linked into every test program of the Qt utilities: a case ends with
// what it handed to deleteLater deleted.

#include "case_end_drain.h"

namespace {

[[maybe_unused]] const bool g_case_end_drain = qt_testing::add_case_end_drain();

}  // namespace
