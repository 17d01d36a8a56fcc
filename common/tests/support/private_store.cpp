// Linked into every test program of the session core and the plug-in host:
// the settings they write without an origin land in the user's stored
// preferences, so the configuration store's roots point into a folder of
// the program's own for its whole run. Tests that set roots of their own
// put theirs above these for as long as they need them.

#include <gtest/gtest.h>

#include <memory>

#include "testing/config_roots.h"
#include "testing/support.h"

namespace {

class private_store : public ::testing::Environment {
public:
  void SetUp() override {
    folder_ = std::make_unique<vexa_testing::temp_folder>();
    // Never freed: a bundle's pool work may still read a setting as the
    // program ends, after the folder went.
    new vexa_testing::config_roots(folder_->file("user"), folder_->file("machine"));
  }
  void TearDown() override { folder_.reset(); }

private:
  std::unique_ptr<vexa_testing::temp_folder> folder_;
};

[[maybe_unused]] ::testing::Environment* const g_private_store =
    ::testing::AddGlobalTestEnvironment(new private_store);

}  // namespace
